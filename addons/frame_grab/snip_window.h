#pragma once
// A full-screen capture window: frameless, above every window, without
// shadow, not movable, painted with the screen's darkened snapshot. Its mouse
// events go to its weak mouse delegate; a right press and Esc end the capture,
// Return completes it. It holds the keyboard while shown and releases it on
// every way out (hide, close, destruction).
#include <QImage>
#include <QPointer>
#include <QWidget>

#include "frame_grab/snip_geometry.h"

struct SnipMouseEvent {
  int clickCount = 1;
};

class MouseEventProtocol {
 public:
  virtual ~MouseEventProtocol() = default;
  virtual void mouseDown(const SnipMouseEvent& e) = 0;
  virtual void mouseUp(const SnipMouseEvent& e) = 0;
  virtual void mouseDragged(const SnipMouseEvent& e) = 0;
  virtual void mouseMoved(const SnipMouseEvent& e) = 0;
};

class SnipWindow : public QWidget {
 public:
  explicit SnipWindow(const NSRect& frame);
  ~SnipWindow() override;

  // The delegate is a QObject that implements MouseEventProtocol; held weakly.
  void setMouseDelegate(QObject* delegate);
  void setFrame(const NSRect& frame);
  NSRect frame() const { return frame_; }
  void setBackgroundImage(const QImage& darkened) { background_ = darkened; update(); }
  void showWindow();   // to the front, key, keyboard held
  void orderOut();     // hidden, keyboard released
  bool holdsKeyboard() const { return grabbed_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  MouseEventProtocol* delegate() const;
  void note(QMouseEvent* e);
  void press(QMouseEvent* e, int clickCount);
  void grabKeyboardNow();
  void releaseKeyboardNow();

  NSRect frame_;
  QImage background_;
  QPointer<QObject> delegate_;
  bool grabbed_ = false;
};
