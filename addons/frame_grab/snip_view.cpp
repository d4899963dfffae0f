/*
 * Draws the capture window's content and manages its child widgets. The content is the snapshot
 * inside the selection, plus its border and handles. The children are the tool bar, the colour
 * picker, the size tip, the drawing view, the mosaic layer and the text boxes. The controller sets
 * state, image, drawingRect and windowFrame, then calls the setup methods, which create each child
 * only while its QPointer is null. After that it calls the show and hide methods as the state
 * changes. Geometry is kept as y-up NSRect values and goes through toQt and setFrameOf before it
 * reaches any widget. snipPixellate turns the selection's crop of the snapshot into the mosaic
 * layer's image.
 */
#include "frame_grab/snip_view.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "frame_grab/snip_comman.h"
#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_log.h"

// Runs two passes. The first fills each square cell with the per-channel average of its pixels.
// The second applies a 3 x 3 blur over the cell image. Cells at the right and bottom edges are cut
// short, and n counts only their real pixels.
QImage snipPixellate(const QImage& source, double cellPoints) {
  if (source.isNull()) return {};
  QImage src = source.convertToFormat(QImage::Format_ARGB32);
  const int w = src.width(), h = src.height();
  // The cell size is converted from points to pixels. For example, 8 points at ratio 2 gives
  // 16-pixel cells, and the result is never below 1.
  const int cell = std::max(1, int(std::lround(cellPoints * source.devicePixelRatio())));
  QImage cells(w, h, QImage::Format_ARGB32);
  for (int cy = 0; cy < h; cy += cell) {
    for (int cx = 0; cx < w; cx += cell) {
      const int ex = std::min(w, cx + cell), ey = std::min(h, cy + cell);
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int y = cy; y < ey; y++) {
        const QRgb* line = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        for (int x = cx; x < ex; x++) {
          r += qRed(line[x]); g += qGreen(line[x]); b += qBlue(line[x]); a += qAlpha(line[x]);
          n++;
        }
      }
      // n is at least 1, because each loop runs only while cx < w and cy < h. The averages
      // truncate.
      QRgb v = qRgba(int(r / n), int(g / n), int(b / n), int(a / n));
      for (int y = cy; y < ey; y++) {
        QRgb* line = reinterpret_cast<QRgb*>(cells.scanLine(y));
        std::fill(line + cx, line + ex, v);
      }
    }
  }
  // Blur of radius 1: a 3 x 3 binomial kernel, edges clamped.
  QImage out(w, h, QImage::Format_ARGB32);
  // The outer product of 1, 2, 1 with itself sums to 16, and adding 8 rounds to the nearest value.
  // A uniform 3 x 3 patch keeps its value, since (16v + 8) / 16 = v. A pixel whose left column is
  // red 0 and whose other six neighbours are 160 gives (12·160 + 8) / 16 = 120.
  static const int k[3] = {1, 2, 1};
  for (int y = 0; y < h; y++) {
    QRgb* o = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < w; x++) {
      int r = 0, g = 0, b = 0, a = 0;
      for (int dy = -1; dy <= 1; dy++) {
        // Clamping repeats the edge rows and columns, so border pixels still sum to a weight of
        // 16.
        const QRgb* line = reinterpret_cast<const QRgb*>(cells.constScanLine(std::clamp(y + dy, 0, h - 1)));
        for (int dx = -1; dx <= 1; dx++) {
          QRgb v = line[std::clamp(x + dx, 0, w - 1)];
          int f = k[dy + 1] * k[dx + 1];
          r += f * qRed(v); g += f * qGreen(v); b += f * qBlue(v); a += f * qAlpha(v);
        }
      }
      o[x] = qRgba((r + 8) / 16, (g + 8) / 16, (b + 8) / 16, (a + 8) / 16);
    }
  }
  // The result keeps the source's ratio, so it paints at the same point size as the crop.
  out.setDevicePixelRatio(source.devicePixelRatio());
  return out;
}

// The view fills its window from the origin. Mouse tracking delivers moves even when no button is
// held.
SnipView::SnipView(QWidget* parent, const NSRect& b) : QWidget(parent) {
  setGeometry(0, 0, int(b.w()), int(b.h()));
  setMouseTracking(true);
}

// Deleting a QPointer that Qt has already cleared deletes null, which does nothing.
SnipView::~SnipView() {
  delete pathView;
  delete shapeLayer;
  removeToolsView();
  txArray.clear();
}

// The drawing view gets the same state, because what it paints depends on it.
void SnipView::setCaptureState(SnipCaptureState s) {
  state = s;
  if (pathView) pathView->setCaptureState(s);
}

void SnipView::setupTrackingArea(const NSRect&) {
  // Each cursor's hot spot is set at (hot, hot). If the image resource is missing, the plain arrow
  // cursor is used.
  auto cursor = [](const char* name, int hot) {
    QImage img = SnipComman::sharedInstance().getImageFromResource(name);
    return img.isNull() ? QCursor(Qt::ArrowCursor) : QCursor(QPixmap::fromImage(img), hot, hot);
  };
  cursorSmall = cursor("mosaic_cursor_small.png", 4);
  cursorNormal = cursor("mosaic_cursor_normal.png", 8);
  cursorBig = cursor("mosaic_cursor_big.png", 12);
}

// Each child is created only once, and the tool bar and picker start hidden. Calling this again
// leaves existing children untouched.
void SnipView::setupTool() {
  if (!toolContainer) {
    toolContainer = new ToolContainer(this);
    hideToolkit();
  }
  if (!colorPicker) {
    colorPicker = new ColorPicker(this);
    colorPicker->hide();
  }
  if (!tipView) {
    tipView = new SimpleLabelView(this);
    hideTip();
  }
}

// Frames the drawing view on the selection clipped to the view. A second call does nothing.
void SnipView::setupDrawPath() {
  if (pathView) return;
  NSRect r = NSIntersectionRect(drawingRect, bounds());
  pathView = new DrawPathView(this, r, windowFrame);
  pathView->setCaptureState(state);
  pathView->show();
  update();
}

void SnipView::setMosicaLayer(const NSRect&) {
  // If a drawing view already exists (for example from setupDrawPath), this returns without
  // creating any mosaic layer.
  if (pathView) return;
  snipLog("setupDrawPathView");
  NSRect r = NSIntersectionRect(drawingRect, bounds());
  if (!shapeLayer) {
    shapeLayer = new MosaicLayer(this);
    setFrameOf(shapeLayer, r);
    if (!image.isNull()) {
      const double s = image.devicePixelRatio();
      QRectF q = toQt(r);
      // The y-down point rect is scaled into snapshot pixels. For example, (10, 20, 100, 50) at
      // ratio 2 becomes (20, 40, 200, 100), and toAlignedRect rounds outward. The crop keeps the
      // ratio, so the cells come out 8 points wide.
      QImage crop = image.copy(QRectF(q.x() * s, q.y() * s, q.width() * s, q.height() * s).toAlignedRect());
      crop.setDevicePixelRatio(s);
      shapeLayer->setImage(snipPixellate(crop));
    }
    shapeLayer->show();
  }
  pathView = new DrawPathView(this, r, windowFrame);
  pathView->setCaptureState(state);
  // The drawing view gets the layer so that its mosaic strokes can mask it.
  pathView->shapeLayer = shapeLayer;
  pathView->show();
}

void SnipView::removeToolsView() {
  delete toolContainer;
  delete colorPicker;
  delete tipView;
}

NSRect SnipView::toolkitFrame(const NSRect& r) {
  // The bar's right edge lines up with the selection's right edge, but the bar never starts left
  // of 0. A right edge at 400 gives x 0, and one at 800 gives 294. With more than 94 points below
  // the selection (r.y is its bottom), the bar hangs 10 points under it. Otherwise the bar sits 10
  // points inside it.
  double x = std::max(506.0, r.x() + r.w()) - 506;
  double y = (r.y() - 94 > 0) ? r.y() - 52 : r.y() + 10;
  return NSRect(x, y, 506, 42);
}

NSRect SnipView::colorSelectFrame(const NSRect& r) {
  NSRect bar = toolkitFrame(r);
  // The picker shares the bar's left edge. Below the selection, it sits 6 points under the bar, at
  // r.y - 94. Inside the selection, it sits 6 points above the bar, at r.y + 58.
  double p = (r.y() - 94 > 0) ? r.y() - 94 : r.y() + 58;
  return NSRect(bar.x(), p, 280, 36);
}

void SnipView::showToolkit() {
  if (!toolContainer) return;
  NSRect r = NSIntersectionRect(drawingRect, bounds());
  NSRect bar = toolkitFrame(r);
  // The frames are placed only on first show or when the selection moves. Placing also resets the
  // picker's default frame, which UpdateColorSelect offsets from.
  if (!(frameOf(toolContainer) == bar) || !toolContainer->property("placed").toBool()) {
    setFrameOf(toolContainer, bar);
    toolContainer->setProperty("placed", true);
    ColorSelectDefaultRect = colorSelectFrame(r);
    if (colorPicker) setFrameOf(colorPicker, ColorSelectDefaultRect);
  }
  if (toolContainer->isHidden()) toolContainer->show();
  toolContainer->raise();
  toolContainer->setButtonToolTips();
}

void SnipView::hideToolkit() {
  if (!toolContainer) return;
  toolContainer->hide();
  toolContainer->update();
}

void SnipView::UpdateColorSelect(long tag) {
  if (!colorPicker) return;
  NSRect b = ColorSelectDefaultRect;
  colorPicker->ShowTextTools(false);
  double dx = -1, w = b.w();
  // dx puts the picker under the chosen tool's button, matching the bar's layout (line at 94,
  // arrow at 136). The mosaic tool narrows the picker to 118, and text mode swaps in the size
  // labels. Any other tag, such as undo, save, ok or exit, keeps dx at -1 and hides the picker.
  switch (tag) {
    case SnipToolTagRect: dx = 0; break;
    case SnipToolTagEllipse: dx = 52; break;
    case SnipToolTagArrow: dx = 136; break;
    case SnipToolTagLine: dx = 94; break;
    case SnipToolTagText: dx = 225; colorPicker->ShowTextTools(true); break;
    case SnipToolTagPen: dx = 178; break;
    case SnipToolTagMosaic: dx = 220; w = 118; break;
    default: break;
  }
  if (dx < 0) {
    hideColorSelect();
    return;
  }
  // Each tool switch reopens the picker with its default selection.
  colorPicker->ResetSelectStauts();
  setFrameOf(colorPicker, NSRect(b.x() + dx, b.y(), w, b.h()));
  showColorSelect();
}

void SnipView::showColorSelect() {
  if (!colorPicker) return;
  colorPicker->show();
  colorPicker->raise();
  colorPicker->update();
}

void SnipView::hideColorSelect() {
  if (!colorPicker) return;
  colorPicker->hide();
}

// The sizes are truncated, so 300.7 x 200 shows as 300X200.
QString SnipView::tipText(const NSRect& r) { return QString::asprintf("%dX%d", int(r.w()), int(r.h())); }

NSRect SnipView::tipFrame(const NSPoint& m, const NSRect& w) {
  // The tip goes at the mouse unless it would cross the window's right or top edge, in which case
  // it flips left by 100 or down by 26. It is then clamped to the window's origin. For example,
  // with a window of (0, 0, 1440, 900) and the mouse at (1400, 880), the tip frame is (1300, 854,
  // 100, 25).
  double x = (w.x() + w.w() - 100 < m.x) ? m.x - 100 : m.x;
  double y = (w.y() + w.h() - 26 < m.y) ? m.y - 26 : m.y;
  x = std::max(x, w.x());
  y = std::max(y, w.y());
  return NSRect(x, y, 100, 25);
}

void SnipView::showTip() {
  if (!tipView) return;
  NSRect w = windowFrame.value_or(NSRect());
  NSRect r = NSIntersectionRect(drawingRect, bounds());
  tipView->setText(tipText(r));
  NSRect f = tipFrame(SnipDesktop::mouseLocation(), w);
  // The global frame is shifted into view coordinates. Without a window frame, the tip gets an
  // empty frame.
  NSRect local = windowFrame ? NSOffsetRect(f, -w.x(), -w.y()) : NSRect();
  setFrameOf(tipView, local);
  tipView->show();
  tipView->raise();
}

void SnipView::hideTip() {
  if (tipView) tipView->hide();
}

// Returns a 10 x 10 handle centred on a corner or edge midpoint. The indices follow
// SnipDragDirection's order, so 0 is the top left (y + h in y-up) and 7 is the bottom right.
NSRect SnipView::pointRect(int i, const NSRect& r) {
  NSPoint c;
  switch (i) {
    case 0: c = {r.x(), r.y() + r.h()}; break;
    case 1: c = {r.x() + r.w() / 2, r.y() + r.h()}; break;
    case 2: c = {r.x() + r.w(), r.y() + r.h()}; break;
    case 3: c = {r.x(), r.y() + r.h() / 2}; break;
    case 4: c = {r.x() + r.w(), r.y() + r.h() / 2}; break;
    case 5: c = {r.x(), r.y()}; break;
    case 6: c = {r.x() + r.w() / 2, r.y()}; break;
    case 7: c = {r.x() + r.w(), r.y()}; break;
    default: break;
  }
  return NSRect(c.x - 5, c.y - 5, 10, 10);
}

void SnipView::paintEvent(QPaintEvent*) {
  if (image.isNull()) return;
  QPainter p(this);
  NSRect r = NSIntersectionRect(drawingRect, bounds());
  QRectF q = toQt(r);
  const double s = image.devicePixelRatio();
  // Only the selection's part of the snapshot is drawn. The source rect is scaled by the ratio
  // into pixels.
  p.drawImage(q, image, QRectF(q.x() * s, q.y() * s, q.width() * s, q.height() * s));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(NSColorHelper::colorFromInt(kBORDER_LINE_COLOR), kBORDER_LINE_WIDTH));
  p.setBrush(Qt::NoBrush);
  p.drawRect(q);
  if (state == SnipCaptureStateSelected) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (int i = 0; i < 8; i++) p.drawEllipse(toQt(pointRect(i, r)));
  }
}

void SnipView::NewTextField(const NSPoint& pt, double fontSize, const QColor& color) {
  snipLog("NewTextField point {%f, %f}", pt.x, pt.y);
  // Only font sizes 12, 18 and 24 make a box. Any other size creates nothing.
  if (fontSize != 12 && fontSize != 18 && fontSize != 24) return;
  QFont font;
  font.setPixelSize(int(fontSize));
  auto* box = new NSTextView_Snip(this);
  box->vfont = font;
  box->setFont(font);
  box->setTextColor(color);
  QPalette pal = box->palette();
  pal.setColor(QPalette::Text, color);
  box->setPalette(pal);
  box->setEditable(true);
  box->isDrawBorder = true;
  // In y-up coordinates, a 28-point-high box with pt as its top left has its bottom at pt.y - 28.
  setFrameOf(box, NSRect(pt.x, pt.y - 28, 120, 28));
  box->show();
  box->raise();
  txArray.push_back(box);
  box->setFocus(Qt::OtherFocusReason);
  snipLog("NewTextField end");
}

// The point is tested against each box's frame in view coordinates. Boxes already deleted read
// null and are skipped.
bool SnipView::PointInTextView(const NSPoint& p) const {
  snipLog(" %f,%f", p.x, p.y);
  for (const auto& box : txArray) {
    if (box && NSPointInRect(p, frameOf(box))) return true;
  }
  return false;
}

// The pointer is removed from the list first. deleteLater defers destruction to the event loop, so
// a box can safely ask for its own removal.
void SnipView::removeTextView(NSTextView_Snip* box) {
  txArray.erase(std::remove(txArray.begin(), txArray.end(), QPointer<NSTextView_Snip>(box)), txArray.end());
  if (box) {
    box->hide();
    box->deleteLater();
  }
}

// Commits every box: the cursor moves to the end, and the box stops being editable and loses its
// border. Boxes holding only spaces are collected first and removed after the loop, because
// removeTextView erases from txArray. The final pass drops pointers to boxes deleted elsewhere.
void SnipView::DisableTextField() {
  std::vector<NSTextView_Snip*> discard;
  for (const auto& box : txArray) {
    if (!box) continue;
    QTextCursor c = box->textCursor();
    c.movePosition(QTextCursor::End);
    box->setTextCursor(c);
    box->setEditable(false);
    box->isDrawBorder = false;
    box->clearFocus();
    box->update();
    if (box->toPlainText().remove(QChar(' ')).isEmpty()) discard.push_back(box);
  }
  for (auto* b : discard) removeTextView(b);
  txArray.erase(std::remove(txArray.begin(), txArray.end(), QPointer<NSTextView_Snip>()), txArray.end());
}

// Returns true while any box is still editable, that is, before DisableTextField runs.
bool SnipView::IsEditTextField() {
  for (const auto& box : txArray) {
    // Typing is not recorded for undo, so the box's undo changes nothing; the
    // answer still keeps the controller from undoing a shape.
    if (box && box->isEditable()) return true;
  }
  return false;
}
