/*
 * Runs one screen's capture window. startCaptureWithScreen snapshots the screen and gives the
 * window a darkened copy as its background. It then makes the controller the window's mouse
 * delegate and event filter, and registers notification observers the first time only. Mouse
 * events move captureState from Hover, where the smallest known window under the pointer is
 * offered, through Pressed and Dragging to Selected, where drags move or resize the rectangle by
 * its handles. From there it goes to Annotating, where tool clicks pick a draw type and mouseUp
 * commits shapes or text boxes. drawTypeArr records every commit in order so undoDraw can remove
 * the latest one, and clearContent drops images and schedules the child views for deletion.
 */
#include "frame_grab/snip_window_controller.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "frame_grab/qt_host.h"
#include "frame_grab/snip_comman.h"
#include "frame_grab/snip_log.h"
#include "frame_grab/snip_notification.h"

namespace {
// Throttle interval for view redraws; getThrottleActionWithTimeInteval rounds it to a 20 ms
// single-shot timer.
constexpr double kThrottleSeconds = 0.02;
NSPoint pointer() { return SnipDesktop::mouseLocation(); }
// Pen and mosaic strokes collect every dragged point in pointArray; the other shapes keep just
// their begin point there and are drawn from start and end.
bool isPenLike(SnipDrawType t) { return t == SnipDrawTypePen || t == SnipDrawTypeMosaic; }
}  // namespace

SnipWindowController::SnipWindowController() = default;

SnipWindowController::~SnipWindowController() {
  snipLog("snip SnipWindowController dealloc");
  clearContent();
  // Observers were registered with this as owner, so removing by owner stops callbacks that
  // capture this.
  SnipNotificationCenter::defaultCenter().removeObserver(this);
  window_ = nullptr;
}

// All state changes in this file go through here, so the view's copy of the state never differs
// from the controller's.
void SnipWindowController::setCaptureState(SnipCaptureState s) {
  captureState = s;
  if (snipView) snipView->setCaptureState(s);
}

// Clears the path points and the view's shape list before scheduling deletion, and empties
// drawTypeArr last so undo finds nothing to remove afterwards.
void SnipWindowController::clearContent() {
  backgroundImageRef = QImage();
  originImage = QImage();
  if (drawPathInfo) {
    drawPathInfo->pointArray.clear();
    drawPathInfo.reset();
  }
  if (amplifierView) {
    amplifierView->hide();
    amplifierView->deleteLater();
    amplifierView = nullptr;
  }
  if (snipView) {
    if (snipView->pathView) {
      snipView->pathView->rectArray.clear();
      snipView->pathView->hide();
      snipView->pathView->deleteLater();
      snipView->pathView = nullptr;
    }
    for (auto& box : snipView->txArray) {
      if (box) box->deleteLater();
    }
    snipView->txArray.clear();
    // Deleted later: the view may be on the stack of the event that ended the capture.
    snipView->hide();
    snipView->deleteLater();
    snipView = nullptr;
  }
  drawTypeArr.clear();
}

// Returns a closure that runs action at most once per interval: the first call arms a timer, and
// later calls before it fires are dropped. Calls at 0, 5 and 15 ms with 0.02 s give one run at 20
// ms, which reads the members as they are then, so no update is lost. The busy flag is shared by
// all copies of the closure.
std::function<void()> SnipWindowController::getThrottleActionWithTimeInteval(double seconds,
                                                                            std::function<void()> action) {
  auto busy = std::make_shared<bool>(false);
  int ms = int(std::lround(seconds * 1000));
  return [this, busy, ms, action] {
    if (*busy) return;
    *busy = true;
    // The context object drops the step when the controller is gone.
    QTimer::singleShot(ms, this, [busy, action] {
      *busy = false;
      // The flag is cleared before the action, so the action may call the throttle again and arm a
      // new run.
      action();
    });
  };
}

// Falls back to a black image when the snapshot fails, so the window, view and magnifier always
// get an image of the screen's pixel size. A 1440x900 frame at scale 2 gives 2880x1800 pixels.
void SnipWindowController::doSnapshot(const SnipScreen& s) {
  backgroundImageRef = QImage();
  originImage = QImage();
  QImage grab = SnipDesktop::snapshot(s);
  // The logged y is flipped into top-left coordinates using the primary screen's height.
  snipLog("doSnapshot: {{%.0f, %.0f}, {%.0f, %.0f}}", s.frame.x(), SnipDesktop::primaryHeight() - (s.frame.y() + s.frame.h()),
          s.frame.w(), s.frame.h());
  if (grab.isNull()) {
    grab = QImage(int(s.frame.w() * s.scale), int(s.frame.h() * s.scale), QImage::Format_ARGB32_Premultiplied);
    grab.fill(Qt::black);
  }
  // With the ratio set, painters work in points, which is why the darkening fill below divides the
  // pixel size by scale and still covers the whole image.
  grab.setDevicePixelRatio(s.scale);
  backgroundImageRef = grab;
  // Both members hold the undarkened snapshot: the selection shows this image, while only the
  // window background gets the darkened copy.
  originImage = grab;
  QImage dark = grab.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    QPainter p(&dark);
    // SourceAtop paints only over existing pixels and keeps each pixel's alpha, so transparent
    // parts of a capture stay transparent.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(QRectF(0, 0, dark.width() / s.scale, dark.height() / s.scale), QColor(0, 0, 0, 153));
  }
  if (window_) window_->setBackgroundImage(dark);
}

// Order matters: the snapshot and state are set before the window is shown, and the window is
// framed before the view gets the same frame. The drawing info is created only once and then kept
// across captures until clearContent.
void SnipWindowController::startCaptureWithScreen(const SnipScreen& s) {
  screen = s;
  doSnapshot(s);
  setCaptureState(SnipCaptureStateHover);
  drawTypeArr.clear();
  if (window_) window_->setFrame(s.frame);
  captureWindowRect = NSRect();
  // Only a SnipView that is a direct child of the window is adopted.
  if (window_ && !snipView) snipView = window_->findChild<SnipView*>(QString(), Qt::FindDirectChildrenOnly);
  if (snipView) {
    snipView->txArray.clear();
    snipView->windowFrame = s.frame;
    snipView->setCaptureState(captureState);
  }
  if (window_) {
    window_->setMouseDelegate(this);
    // Removing before installing keeps exactly one installation of this filter however many
    // captures start on the same window.
    window_->removeEventFilter(this);
    window_->installEventFilter(this);
    filteredWindow_ = window_.data();
  }
  amplifierAway_ = false;
  if (snipView) snipView->setupTrackingArea(s.frame);
  // Reset so the first mouseMoved of this capture shows the magnifier once.
  IsFirstStart = false;
  if (!amplifierView && snipView) {
    amplifierView = new AmplifierView(snipView);
    amplifierView->hide();
  }
  auto& nc = SnipNotificationCenter::defaultCenter();
  // Observers are registered on the first start only; observers_ keeps their ids and stays
  // non-empty afterwards.
  if (observers_.empty()) {
    observers_.push_back(nc.addObserver(kNotifyMouseLocationChange, this,
                                        [this](const SnipUserInfo& i) { onNotifyMouseChange(i); }));
    observers_.push_back(nc.addObserver(kNotifyUndoKeyDown, this, [this](const SnipUserInfo&) { onNotifyUndoKeyDown(); }));
  }
  if (window_) window_->showWindow();
  if (!drawPathInfo) drawPathInfo = DrawPathInfo::initWith(rectBeginPoint, rectEndPoint, drawType);
}

// Hover pick: starts from the whole screen, then looks at each listed window under the pointer. A
// layer-0 entry wins at once; otherwise the smallest area wins, with ties keeping the earlier
// entry. On a 1440x900 screen, a pointer inside an 800x600 window and a 400x300 window on
// negative-free layers selects the 400x300 one.
void SnipWindowController::captureAppScreen() {
  setCursorShape(Qt::ArrowCursor);
  NSPoint m = pointer();
  captureWindowRect = screen.frame;
  double best = screen.frame.w() * screen.frame.h();
  for (const auto& e : SnipComman::sharedInstance().arrayRect) {
    if (e.layer < 0 || !NSPointInRect(m, e.rect)) continue;
    if (e.layer == 0) {
      captureWindowRect = e.rect;
      break;
    }
    double area = e.rect.w() * e.rect.h();
    if (best > area) {
      captureWindowRect = e.rect;
      best = area;
    }
  }
  // Off this screen, the post carries this as context so the other controllers react while
  // onNotifyMouseChange here ignores it.
  if (NSPointInRect(m, windowFrame())) {
    redrawView(&originImage);
  } else {
    redrawView(nullptr);
    SnipUserInfo info;
    info.context = this;
    SnipNotificationCenter::defaultCenter().post(kNotifyMouseLocationChange, info);
  }
}

// Clips the selection to this window. When nothing is left, the last drawn rectangle is reused if
// it has area; otherwise the selection stays empty.
void SnipWindowController::redrawView(const QImage* image) {
  NSRect clipped = NSIntersectionRect(captureWindowRect, windowFrame());
  if (NSIsEmptyRect(clipped)) {
    // Nothing of the selection is on this screen: the last selection stays.
    if (!NSIsEmptyRect(lastRect)) clipped = lastRect;
  }
  captureWindowRect = clipped;
  // Compares truncated values, so 10.2 and 10.9 count as the same edge and sub-point changes
  // trigger no redraw.
  auto same = [](const NSRect& a, const NSRect& b) {
    return long(a.x()) == long(b.x()) && long(a.y()) == long(b.y()) && long(a.w()) == long(b.w()) &&
           long(a.h()) == long(b.h());
  };
  // Only calls that pass an image skip an unchanged rectangle; calls with nullptr always go on.
  if (image && same(lastRect, captureWindowRect)) return;
  // With no image passed, a redraw still happens if the view already holds an image.
  bool hasImage = image || (snipView && !snipView->image.isNull());
  if (hasImage && captureWindowRect.w() > 1 && captureWindowRect.h() > 1) {
    // Built once and reused, so every call shares one busy flag and one pending run.
    if (!throttlImageAction_) {
      throttlImageAction_ = getThrottleActionWithTimeInteval(kThrottleSeconds, [this] { updateView(); });
    }
    throttlImageAction_();
  }
}

// Converts the selection to window-local coordinates: a window at (1440,0) and a selection at
// (1500,100,200,150) give (60,100,200,150). lastRect records what was drawn, for redrawView's
// comparisons.
void SnipWindowController::updateView() {
  if (!snipView) return;
  snipView->image = originImage;
  NSRect f = windowFrame();
  snipView->drawingRect = NSOffsetRect(captureWindowRect, -f.x(), -f.y());
  snipView->update();
  lastRect = captureWindowRect;
}

// Handle points of the selection; top handles use MaxY because y grows upward. Any other direction
// gives (0,0).
NSPoint SnipWindowController::dragPointCenter(SnipDragDirection d) const {
  const NSRect& r = captureWindowRect;
  switch (d) {
    case SnipDragTopLeft: return {NSMinX(r), NSMaxY(r)};
    case SnipDragTop: return {NSMidX(r), NSMaxY(r)};
    case SnipDragTopRight: return {NSMaxX(r), NSMaxY(r)};
    case SnipDragLeft: return {NSMinX(r), NSMidY(r)};
    case SnipDragRight: return {NSMaxX(r), NSMidY(r)};
    case SnipDragBottomLeft: return {NSMinX(r), NSMinY(r)};
    case SnipDragBottom: return {NSMidX(r), NSMinY(r)};
    case SnipDragBottomRight: return {NSMaxX(r), NSMinY(r)};
    default: return {0, 0};
  }
}

// A selection with a side of 16 or less is moved from anywhere inside, since the 8-point inset
// leaves nothing. Otherwise the inset interior moves it, and points outside an 8-point margin hit
// nothing. In the band between, the nearest of the eight handles within 64 wins. On a 1000x1000
// rectangle at the origin, (995,500) picks Right at distance 5, while (250,1000) is 250 from both
// TopLeft and Top and gets None.
SnipDragDirection SnipWindowController::dragDirectionFromPoint(const NSPoint& p) const {
  const NSRect& r = captureWindowRect;
  if ((r.w() <= 16 || r.h() <= 16) && NSPointInRect(p, r)) return SnipDragMove;
  if (NSPointInRect(p, NSInsetRect(r, 8, 8))) return SnipDragMove;
  if (!NSPointInRect(p, NSInsetRect(r, -8, -8))) return SnipDragNone;
  SnipDragDirection best = SnipDragNone;
  double bestD = 64;
  // The loop walks the enum from TopLeft to BottomRight, so those eight values must be contiguous.
  for (int i = SnipDragTopLeft; i <= SnipDragBottomRight; i++) {
    double d = SnipUtil::pointDistance(p, dragPointCenter(SnipDragDirection(i)));
    if (d < bestD) {
      bestD = d;
      best = SnipDragDirection(i);
    }
  }
  return best;
}

void SnipWindowController::setupToolClick() {
  IstxEdit = true;
  if (snipView && snipView->toolContainer) {
    QPointer<SnipWindowController> self(this);
    // The callback holds a weak pointer, so a tool click arriving after the controller is
    // destroyed does nothing.
    snipView->toolContainer->toolClick = [self](long tag) {
      if (self) self->onToolClick(tag);
    };
  }
}

void SnipWindowController::setSelectToolClick() {
  if (snipView && snipView->colorPicker) {
    QPointer<SnipWindowController> self(this);
    snipView->colorPicker->toolClick = [self](long tag) {
      if (self) self->onPickerClick(tag);
    };
  }
}

// Defaults equal the Normal size tag and the same colour value the Red tag sets in onPickerClick.
void SnipWindowController::resetDrawInfo() {
  if (!drawPathInfo) return;
  drawPathInfo->lineWidth = 3.0;
  drawPathInfo->color = NSColorHelper::colorFromInt(0xFB4100);
  drawPathInfo->fontSize = 18.0;
}

// The first tool click outside Annotating saves the path view before switching state. Exit, OK,
// Save, Text and Undo return early; the shape tools break to the shared tail, which sets up the
// draw path and resets the draw info. Unknown tags only repaint.
void SnipWindowController::onToolClick(long t) {
  if (!snipView) return;
  snipView->DisableTextField();
  snipView->UpdateColorSelect(t);
  if (captureState != SnipCaptureStateAnnotating) {
    savePathViewToNSImage();
    setCaptureState(SnipCaptureStateAnnotating);
  }
  // Any shape still in preview is dropped so it is not committed under the new tool.
  if (snipView->pathView) snipView->pathView->currentInfo.reset();
  setCursorShape(Qt::ArrowCursor);
  auto& nc = SnipNotificationCenter::defaultCenter();
  switch (t) {
    case SnipToolTagExit:
      drawType = SnipDrawTypeNone;
      nc.post(kNotifyExitCapture);
      return;
    case SnipToolTagOK:
      drawType = SnipDrawTypeNone;
      onOK();
      return;
    case SnipToolTagSave:
      drawType = SnipDrawTypeSave;
      saveCaptureImage();
      return;
    case SnipToolTagRect: drawType = SnipDrawTypeRect; break;
    case SnipToolTagEllipse: drawType = SnipDrawTypeEllipse; break;
    case SnipToolTagArrow: drawType = SnipDrawTypeArrow; break;
    case SnipToolTagLine: drawType = SnipDrawTypeLine; break;
    case SnipToolTagText:
      drawType = SnipDrawTypeText;
      resetDrawInfo();
      if (snipView) snipView->update();
      return;
    case SnipToolTagPen: drawType = SnipDrawTypePen; break;
    case SnipToolTagMosaic: drawType = SnipDrawTypeMosaic; break;
    case SnipToolTagUndo:
      drawType = SnipDrawTypeNone;
      snipView->setupDrawPath();
      resetDrawInfo();
      // The post reaches onNotifyUndoKeyDown through the observer registered at start, which calls
      // undoDraw.
      nc.post(kNotifyUndoKeyDown);
      if (snipView) snipView->update();
      return;
    default:
      if (snipView) snipView->update();
      return;
  }
  snipView->setupDrawPath();
  resetDrawInfo();
  snipView->update();
}

// Size tags set line width and font size together (1/12, 3/18, 6/24); colour tags change only the
// colour. The new values go into drawPathInfo, which later drags copy into the preview that
// mouseUp commits.
void SnipWindowController::onPickerClick(long t) {
  if (!drawPathInfo) return;
  switch (t) {
    case SnipPickerTagSmall: drawPathInfo->lineWidth = 1.0; drawPathInfo->fontSize = 12.0; break;
    case SnipPickerTagNormal: drawPathInfo->lineWidth = 3.0; drawPathInfo->fontSize = 18.0; break;
    case SnipPickerTagBig: drawPathInfo->lineWidth = 6.0; drawPathInfo->fontSize = 24.0; break;
    case SnipPickerTagRed: drawPathInfo->color = NSColorHelper::colorFromInt(0xFB4100); break;
    case SnipPickerTagBlue: drawPathInfo->color = NSColorHelper::colorFromInt(0x24C3FF); break;
    case SnipPickerTagGreen: drawPathInfo->color = NSColorHelper::colorFromInt(0x6DEC00); break;
    case SnipPickerTagYellow: drawPathInfo->color = NSColorHelper::colorFromInt(0xFFCF16); break;
    case SnipPickerTagWhite: drawPathInfo->color = NSColorHelper::colorFromInt(0xFFFFFF); break;
    case SnipPickerTagGray: drawPathInfo->color = NSColorHelper::colorFromInt(0xA4A8AB); break;
    default: break;
  }
}

// Deferred with a zero timer so it runs after the posting code returns, and the timer's context
// drops it if the controller is gone.
void SnipWindowController::onNotifyMouseChange(const SnipUserInfo& info) {
  if (info.context == this) return;
  if (captureState == SnipCaptureStateHover && window_ && window_->isVisible() && NSPointInRect(pointer(), windowFrame())) {
    QTimer::singleShot(0, this, [this] {
      if (window_) window_->showWindow();
      captureAppScreen();
    });
  }
}

void SnipWindowController::mouseDown(const SnipMouseEvent& e) {
  if (snipView) snipView->DisableTextField();
  // A double click with a degenerate selection (start and end share an x or a y) is ignored
  // entirely. Otherwise onOK runs and the press is still handled below.
  if (e.clickCount == 2 && captureState != SnipCaptureStateHover) {
    if (startPoint.x == endPoint.x || startPoint.y == endPoint.y) {
      snipLog("startpoint == endpoint");
      return;
    }
    onOK();
  }
  NSPoint m = pointer();
  // The first press in Hover fixes the start point and sets up the tool bar and its callbacks.
  if (captureState == SnipCaptureStateHover) {
    setCaptureState(SnipCaptureStatePressed);
    startPoint = m;
    if (snipView) snipView->setupTool();
    setupToolClick();
    setSelectToolClick();
  } else {
    hideAmplifier();
    if (captureState == SnipCaptureStateSelected) {
      startPoint = m;
      // The rectangle is normalised before the drag starts, and dragDirection then decides whether
      // following drags move it or resize it.
      captureWindowRect = SnipUtil::uniformRect(captureWindowRect);
      dragWindowRect = captureWindowRect;
      dragDirection = dragDirectionFromPoint(m);
    }
  }
  // A press inside the selection with a tool chosen starts a shape. For text only the begin point
  // is kept, because the box is created on release.
  if (captureState == SnipCaptureStateAnnotating) {
    if (NSPointInRect(m, captureWindowRect) && drawType != SnipDrawTypeNone) {
      rectBeginPoint = m;
      if (drawType != SnipDrawTypeText && drawPathInfo) {
        drawPathInfo->startPoint = rectBeginPoint;
        drawPathInfo->endPoint = rectBeginPoint;
        drawPathInfo->pointArray.clear();
        if (snipView && snipView->pathView) snipView->pathView->currentInfo.reset();
        if (!isPenLike(drawType)) drawPathInfo->pointArray.push_back(rectBeginPoint);
      }
      rectDrawing = true;
    }
  } else if (snipView) {
    // Outside Annotating the tool bar is hidden while the selection is being made or changed;
    // mouseUp shows it again.
    snipView->hideToolkit();
  }
}

void SnipWindowController::mouseDragged(const SnipMouseEvent&) {
  amplifierFollowsPointerBack();
  NSPoint m = pointer();
  switch (captureState) {
    case SnipCaptureStatePressed:
    case SnipCaptureStateDragging: {
      setCaptureState(SnipCaptureStateDragging);
      endPoint = m;
      // The union of two 1x1 rectangles spans both points in any drag direction: a start at
      // (100,200) and an end at (50,260) give (50,200,51,61). A drag flat in one axis leaves the
      // previous selection.
      NSRect u = NSUnionRect(NSRect(startPoint.x, startPoint.y, 1, 1), NSRect(endPoint.x, endPoint.y, 1, 1));
      if (u.w() > 1 && u.h() > 1) captureWindowRect = NSIntersectionRect(u, windowFrame());
      redrawView(&originImage);
      UpdateAmplifierView();
      break;
    }
    case SnipCaptureStateSelected: {
      if (dragDirection == SnipDragNone) return;
      if (amplifierView) {
        if (dragDirection == SnipDragMove) {
          hideAmplifier();
        } else {
          amplifierAway_ = false;
          amplifierView->show();
          UpdateAmplifierView();
        }
      }
      endPoint = m;
      // Deltas are per step, since startPoint becomes endPoint below. dragWindowRect is kept
      // unnormalised, so a handle dragged past the opposite edge keeps tracking, while
      // captureWindowRect gets the normalised copy.
      double dx = endPoint.x - startPoint.x, dy = endPoint.y - startPoint.y;
      NSRect R = dragWindowRect;
      switch (dragDirection) {
        // With y upward, top handles change only the height, and bottom handles move origin.y and
        // shrink the height by the same amount.
        case SnipDragTopLeft: R.origin.x += dx; R.size.width -= dx; R.size.height += dy; break;
        case SnipDragTop: R.size.height += dy; break;
        case SnipDragTopRight: R.size.width += dx; R.size.height += dy; break;
        case SnipDragLeft: R.origin.x += dx; R.size.width -= dx; break;
        case SnipDragRight: R.size.width += dx; break;
        case SnipDragBottomLeft: R.origin.x += dx; R.origin.y += dy; R.size.width -= dx; R.size.height -= dy; break;
        case SnipDragBottom: R.origin.y += dy; R.size.height -= dy; break;
        case SnipDragBottomRight: R.origin.y += dy; R.size.width += dx; R.size.height -= dy; break;
        case SnipDragMove: {
          NSRect prev = R;
          R = NSOffsetRect(R, dx, dy);
          NSRect f = windowFrame();
          // A move is clamped inside the window, and endPoint is set to the shift actually
          // applied. With the window spanning x 0..1440, a 100-wide rectangle at x 1300 moved by
          // 80 stops at 1340, and endPoint.x becomes startPoint.x plus 40, so the next step starts
          // from where the rectangle really is.
          if (!NSContainsRect(f, R)) {
            R.origin.x = std::max(R.x(), NSMinX(f));
            R.origin.y = std::max(R.y(), NSMinY(f));
            R.origin.x = std::min(R.x(), NSMaxX(f) - R.w());
            R.origin.y = std::min(R.y(), NSMaxY(f) - R.h());
            endPoint = {startPoint.x + R.x() - prev.x(), startPoint.y + R.y() - prev.y()};
          }
          break;
        }
        default: break;
      }
      dragWindowRect = R;
      // A collapsed side becomes 1 before normalising; since the selection only updates when both
      // sides exceed 1, it keeps its last usable size.
      if (long(R.w()) == 0) R.size.width = 1;
      if (long(R.h()) == 0) R.size.height = 1;
      NSRect S = SnipUtil::uniformRect(R);
      if (S.w() > 1 && S.h() > 1) captureWindowRect = S;
      startPoint = endPoint;
      if (snipView) snipView->showTip();
      redrawView(&originImage);
      break;
    }
    case SnipCaptureStateAnnotating: {
      hideAmplifier();
      // The shared drawPathInfo object itself becomes the preview, so the path view redraws each
      // point as it is added.
      if (rectDrawing && drawType != SnipDrawTypeNone && drawPathInfo) {
        rectEndPoint = m;
        drawPathInfo->endPoint = rectEndPoint;
        drawPathInfo->drawType = drawType;
        if (isPenLike(drawType)) drawPathInfo->pointArray.push_back(m);
        if (snipView && snipView->pathView) {
          snipView->pathView->currentInfo = drawPathInfo;
          snipView->pathView->setNeedsDisplay();
        }
      }
      break;
    }
    default:
      break;
  }
}

void SnipWindowController::mouseUp(const SnipMouseEvent&) {
  NSPoint m = pointer();
  // After becoming Selected the code falls through to the minimum size and tool bar steps at the
  // end.
  if (captureState == SnipCaptureStatePressed || captureState == SnipCaptureStateDragging) {
    setCaptureState(SnipCaptureStateSelected);
    if (snipView) snipView->update();
  }
  if (captureState == SnipCaptureStateAnnotating) {
    // The release only counts if the press began a shape inside the selection.
    if (!rectDrawing) return;
    DrawPathView* pv = snipView ? snipView->pathView.data() : nullptr;
    if (drawType == SnipDrawTypeText) {
      // IstxEdit alternates: a release inside the selection opens a new box at the release point,
      // unless the press hit an existing box. The next release only clears the preview and sets
      // the flag again.
      if (IstxEdit) {
        if (!NSPointInRect(m, captureWindowRect)) return;
        rectDrawing = false;
        rectEndPoint = m;
        IstxEdit = false;
        NSRect f = windowFrame();
        NSPoint begin{rectBeginPoint.x - f.x(), rectBeginPoint.y - f.y()};
        if (!snipView || snipView->PointInTextView(begin)) return;
        snipView->DisableTextField();
        NSPoint at{rectEndPoint.x - f.x(), rectEndPoint.y - f.y()};
        // Without a set colour the box text is black; without drawing info the font size is 18.
        QColor c = drawPathInfo && drawPathInfo->color ? *drawPathInfo->color : QColor(Qt::black);
        snipView->NewTextField(at, drawPathInfo ? drawPathInfo->fontSize : 18, c);
        drawTypeArr.push_back(SnipDrawTypeText);
      } else {
        if (pv) pv->currentInfo.reset();
        IstxEdit = true;
      }
      return;
    }
    if (drawType == SnipDrawTypeNone) return;
    // A release outside the selection with no preview commits nothing.
    if (!NSPointInRect(m, captureWindowRect) && !(pv && pv->currentInfo)) {
      IstxEdit = true;
      return;
    }
    if (snipView) snipView->DisableTextField();
    rectDrawing = false;
    rectEndPoint = m;
    auto rec = DrawPathInfo::initWith(rectBeginPoint, rectEndPoint, drawType);
    // Pen-like records copy the collected points; width and colour come from the preview and fall
    // back to zero width and no colour when there is none.
    if (isPenLike(drawType) && drawPathInfo) rec->pointArray = drawPathInfo->pointArray;
    if (pv && pv->currentInfo) {
      rec->lineWidth = pv->currentInfo->lineWidth;
      rec->color = pv->currentInfo->color;
    } else {
      rec->lineWidth = 0;
      rec->color.reset();
    }
    if (pv) {
      pv->currentInfo.reset();
      pv->rectArray.push_back(rec);
      pv->setNeedsDisplay();
    }
    if (snipView) snipView->update();
    // Each commit is logged in order for undoDraw, text boxes included at 681.
    drawTypeArr.push_back(drawType);
    IstxEdit = true;
    return;
  }
  // A click without a drag still leaves a 3x3 selection.
  if (captureWindowRect.w() < 3) captureWindowRect.size.width = 3;
  if (captureWindowRect.h() < 3) captureWindowRect.size.height = 3;
  hideAmplifier();
  // The selection is fixed now: the view takes it at once rather than up to a
  // throttle interval later, so the tool bar and a quick first tool use see it.
  if (!originImage.isNull()) updateView();
  if (snipView) {
    snipView->showToolkit();
    snipView->hideTip();
    snipView->update();
  }
}

// In Hover every move reruns the window pick. The magnifier is shown by the first move of a
// capture only, and the mosaic tool's cursor follows the line width 1, 6 or 3 while inside the
// selection.
void SnipWindowController::mouseMoved(const SnipMouseEvent&) {
  amplifierFollowsPointerBack();
  if (captureState == SnipCaptureStateHover) captureAppScreen();
  UpdateAmplifierView();
  if (amplifierView && amplifierView->isHidden() && !IsFirstStart) {
    amplifierView->show();
    IsFirstStart = true;
  }
  if (drawType == SnipDrawTypeMosaic && snipView) {
    double w = drawPathInfo ? drawPathInfo->lineWidth : 3;
    if (NSPointInRect(pointer(), captureWindowRect)) {
      if (w == 1) setCursorShape(snipView->cursorSmall);
      else if (w == 6) setCursorShape(snipView->cursorBig);
      else if (w == 3) setCursorShape(snipView->cursorNormal);
      else setCursorShape(Qt::ArrowCursor);
    } else {
      setCursorShape(Qt::ArrowCursor);
    }
  } else {
    setCursorShape(Qt::ArrowCursor);
  }
}

// Clearing the away flag keeps amplifierFollowsPointerBack from showing a magnifier that was
// hidden on purpose.
void SnipWindowController::hideAmplifier() {
  amplifierAway_ = false;
  if (amplifierView) amplifierView->hide();
}

void SnipWindowController::pointerLeftWindow() {
  if (!amplifierView || amplifierView->isHidden()) return;
  // A leave without the pointer off this screen (a grab, a window above) changes nothing.
  if (NSPointInRect(SnipDesktop::pointerNow(), windowFrame())) return;
  amplifierView->hide();
  amplifierAway_ = true;
}

// Shows the magnifier again only if pointerLeftWindow hid it and the pointer is back on this
// screen.
void SnipWindowController::amplifierFollowsPointerBack() {
  if (!amplifierAway_ || !amplifierView || !NSPointInRect(pointer(), windowFrame())) return;
  amplifierAway_ = false;
  amplifierView->show();
}

bool SnipWindowController::eventFilter(QObject* watched, QEvent* event) {
  // Compared as plain objects: a window being destroyed still sends events
  // from its QWidget destructor, when it is no longer a SnipWindow to cast to.
  if (event->type() == QEvent::Leave && watched == filteredWindow_) pointerLeftWindow();
  // Leave events only trigger the magnifier check; all events then continue to the window as the
  // base filter decides.
  return QObject::eventFilter(watched, event);
}

// The cursor is set on the window, so it applies over the view and its children; without a window
// nothing changes.
void SnipWindowController::setCursorShape(const QCursor& c) {
  if (window_) window_->setCursor(c);
}

void SnipWindowController::onNotifyUndoKeyDown() {
  if (!snipView) return;
  // Undo is ignored while the view reports a text field in edit.
  if (snipView->IsEditTextField()) return;
  snipLog("正常undo流程");
  undoDraw();
}

// drawTypeArr lists commits, and their count is compared with what still exists. With entries
// [Rect, Text, Rect, Text], one box left and two shapes, the top Text finds 2 texts for 1 box and
// is dropped. The Rect below matches 2 shapes and removes the last one, leaving [Rect, Text].
void SnipWindowController::undoDraw() {
  if (!snipView) return;
  DrawPathView* pv = snipView->pathView;
  if (drawTypeArr.empty()) return;
  // Entries whose box or shape is already gone (an empty box discarded at
  // commit) are dropped on the way, so one undo always removes one thing.
  while (!drawTypeArr.empty()) {
    SnipDrawType top = drawTypeArr.back();
    if (top == SnipDrawTypeText) {
      // Counted before popping, so the count includes the entry being undone.
      size_t texts = std::count(drawTypeArr.begin(), drawTypeArr.end(), SnipDrawTypeText);
      drawTypeArr.pop_back();
      if (texts > snipView->txArray.size()) continue;
      if (!snipView->txArray.empty()) snipView->removeTextView(snipView->txArray.back());
      break;
    }
    size_t shapes = drawTypeArr.size() - std::count(drawTypeArr.begin(), drawTypeArr.end(), SnipDrawTypeText);
    size_t have = pv ? pv->rectArray.size() : 0;
    drawTypeArr.pop_back();
    if (shapes > have) continue;
    snipView->DisableTextField();
    if (pv) {
      pv->currentInfo.reset();
      if (!pv->rectArray.empty()) pv->rectArray.pop_back();
    }
    break;
  }
  snipLog("undo: %zu boxes, %zu shapes, %zu entries", snipView->txArray.size(), pv ? pv->rectArray.size() : size_t(0),
          drawTypeArr.size());
  if (pv) {
    pv->currentInfo.reset();
    pv->setNeedsDisplay();
  }
  // After an undo no tool is active until one is chosen again.
  drawType = SnipDrawTypeNone;
}

void SnipWindowController::onNotifyEnterKeyDown() { onOK(); }

