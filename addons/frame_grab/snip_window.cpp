#include "frame_grab/snip_window.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>

#include "frame_grab/qt_host.h"
#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_log.h"
#include "frame_grab/snip_notification.h"
#include "frame_grab/snip_types.h"

SnipWindow::SnipWindow(const NSRect& frame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  // The tool bar's tips show whether or not this window is the active one:
  // no window manager activates a window that bypasses it, and the host's
  // own windows may hold the focus.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setFrame(frame);
}

SnipWindow::~SnipWindow() {
  releaseKeyboardNow();
  snipLog("snip window dealloc");
}

void SnipWindow::setMouseDelegate(QObject* d) { delegate_ = d; }

MouseEventProtocol* SnipWindow::delegate() const { return dynamic_cast<MouseEventProtocol*>(delegate_.data()); }

void SnipWindow::setFrame(const NSRect& frame) {
  frame_ = frame;
  QPointF topLeft = SnipDesktop::toQtGlobal(NSPoint{frame.x(), frame.y() + frame.h()});
  setGeometry(QRect(topLeft.toPoint(), QSize(int(frame.w()), int(frame.h()))));
}

namespace {
// The offscreen platform has no keyboard grab and no stacking to change.
bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }
}  // namespace

void SnipWindow::showWindow() {
  show();
  if (onX11()) raise();
  activateWindow();
  grabKeyboardNow();
  // The server refuses a grab until the window is viewable: try again once
  // the window system has mapped it.
  QTimer::singleShot(30, this, [this] {
    if (isVisible()) grabKeyboardNow();
  });
  QtHost::wake();
}

void SnipWindow::orderOut() {
  releaseKeyboardNow();
  hide();
}

void SnipWindow::grabKeyboardNow() {
  if (!onX11()) return;
  if (QWindow* w = windowHandle()) grabbed_ = w->setKeyboardGrabEnabled(true);
}

void SnipWindow::releaseKeyboardNow() {
  if (!grabbed_) return;
  if (QWindow* w = windowHandle()) w->setKeyboardGrabEnabled(false);
  grabbed_ = false;
}

void SnipWindow::hideEvent(QHideEvent* e) {
  releaseKeyboardNow();
  QWidget::hideEvent(e);
}

void SnipWindow::closeEvent(QCloseEvent* e) {
  releaseKeyboardNow();
  QWidget::closeEvent(e);
}

void SnipWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (background_.isNull()) {
    p.fillRect(rect(), QColor(0, 0, 0, 153));
  } else {
    p.drawImage(QRectF(rect()), background_);
  }
}

void SnipWindow::note(QMouseEvent* e) { SnipDesktop::noteMouseLocation(SnipDesktop::fromQtGlobal(e->globalPosition())); }

void SnipWindow::mousePressEvent(QMouseEvent* e) { press(e, 1); }

// Qt reports the second press of a double click here instead of as a press.
void SnipWindow::mouseDoubleClickEvent(QMouseEvent* e) { press(e, 2); }

void SnipWindow::press(QMouseEvent* e, int clickCount) {
  note(e);
  if (e->button() == Qt::RightButton) {
    snipLog("ErightMouseDown");
    SnipNotificationCenter::defaultCenter().post(kNotifyExitCapture);
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  if (auto* d = delegate()) d->mouseDown({clickCount});
}

void SnipWindow::mouseReleaseEvent(QMouseEvent* e) {
  note(e);
  if (e->button() != Qt::LeftButton) return;
  if (auto* d = delegate()) d->mouseUp({1});
}

void SnipWindow::mouseMoveEvent(QMouseEvent* e) {
  note(e);
  if (auto* d = delegate()) {
    if (e->buttons() & Qt::LeftButton) {
      d->mouseDragged({1});
    } else {
      d->mouseMoved({1});
    }
  }
}

void SnipWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    snipLog("kVK_Escape has been pressed");
    SnipNotificationCenter::defaultCenter().post(kNotifyExitCapture);
  } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    snipLog("kVK_Return has been pressed");
    SnipNotificationCenter::defaultCenter().post(kNotifyEnterKeyDown);
  }
  QWidget::keyPressEvent(e);
}
