#pragma once
// Drives one screen's capture window: the selection state machine (hover
// choice, drag, move and resize by eight handles, hand-over between screens),
// the annotation tools and undo, and the output side (grab, OK, save and the
// magnifier). Points and rectangles are global screen points (y up).
#include <QImage>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

#include "frame_grab/snip_amplifier.h"
#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_notification.h"
#include "frame_grab/snip_draw_path.h"
#include "frame_grab/snip_types.h"
#include "frame_grab/snip_view.h"
#include "frame_grab/snip_window.h"

class SnipWindowController : public QObject, public MouseEventProtocol {
 public:
  SnipWindowController();
  ~SnipWindowController() override;

  void setWindow(SnipWindow* window) { window_ = window; }
  SnipWindow* window() const { return window_; }

  QPointer<SnipView> snipView;
  QPointer<AmplifierView> amplifierView;
  QImage originImage;        // the screen's snapshot, device pixel ratio = scale
  QImage backgroundImageRef; // the magnifier's source (pixels, top-left origin)
  NSRect captureWindowRect;
  NSRect dragWindowRect;
  NSRect lastRect;
  NSPoint startPoint, endPoint;
  SnipDragDirection dragDirection = SnipDragNone;
  NSPoint rectBeginPoint, rectEndPoint;
  bool rectDrawing = false;
  std::vector<SnipDrawType> drawTypeArr;
  SnipDrawType drawType = SnipDrawTypeRect;
  bool IstxEdit = true;
  DrawPathInfoPtr drawPathInfo;
  bool IsFirstStart = false;
  SnipCaptureState captureState = SnipCaptureStateNone;
  SnipScreen screen;

  void setCaptureState(SnipCaptureState s);
  void clearContent();
  std::function<void()> getThrottleActionWithTimeInteval(double seconds, std::function<void()> action);
  void doSnapshot(const SnipScreen& screen);
  void captureAppScreen();
  void redrawView(const QImage* image);
  NSPoint dragPointCenter(SnipDragDirection d) const;
  SnipDragDirection dragDirectionFromPoint(const NSPoint& p) const;
  void setSelectToolClick();
  void resetDrawInfo();
  void setupToolClick();
  void startCaptureWithScreen(const SnipScreen& screen);
  void onNotifyMouseChange(const SnipUserInfo& info);
  void onNotifyUndoKeyDown();
  void onNotifyEnterKeyDown();
  void onToolClick(long tag);
  void onPickerClick(long tag);

  void mouseDown(const SnipMouseEvent& e) override;
  void mouseUp(const SnipMouseEvent& e) override;
  void mouseDragged(const SnipMouseEvent& e) override;
  void mouseMoved(const SnipMouseEvent& e) override;

  static std::optional<QColor> colorAtPixel(const QPoint& pixel, const QImage& image);
  void UpdateAmplifierView();
  void onOK();
  void saveCaptureImage();
  void undoDraw();
  void savePathViewToNSImage();

  // The grab rectangle in display coordinates (top-left origin, y down) and
  // the image of the selection as the view draws it (snapshot, annotations,
  // committed text boxes); never read back from the screen.
  NSRect grabRect() const;
  QImage grabImage();
  static QByteArray encodePng(const QImage& image);
  // One image/png item; one retry after clearing. False when the clipboard
  // could not be taken.
  static bool writePasteboard(const QByteArray& png);

  NSRect windowFrame() const { return window_ ? window_->frame() : NSRect(); }

  // The pointer left this screen's window. The window hears nothing more until
  // the pointer comes back, so its magnifier is hidden meanwhile and shown
  // again by the first mouse event back on this screen.
  void pointerLeftWindow();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateView();
  void updateAmplifier();
  void setCursorShape(const QCursor& c);
  void hideAmplifier();
  void amplifierFollowsPointerBack();
  void beginGrab(bool forSave);
  void finishGrab(bool forSave);

  QPointer<SnipWindow> window_;
  const QObject* filteredWindow_ = nullptr;  // identity only, never dereferenced
  std::function<void()> throttlImageAction_;
  std::function<void()> throttlAmplifierAction_;
  std::vector<uint64_t> observers_;
  bool amplifierAway_ = false;  // hidden only because the pointer is on another screen
};
