#include "frame_grab/qt_host.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QClipboard>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
int g_argc = 1;
char g_arg0[] = "node";
char* g_argv[] = {g_arg0, nullptr};
QApplication* g_app = nullptr;
bool g_ownApp = false;
std::function<void()> g_wake;
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> h;
  return h;
}

bool wantsXcb() {
  const char* p = std::getenv("QT_QPA_PLATFORM");
  return !p || !*p || std::strncmp(p, "xcb", 3) == 0;
}
}  // namespace

namespace {
// A connection to $DISPLAY, or null when none can be made.
xcb_connection_t* connectToDisplay() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return nullptr;
  xcb_connection_t* c = xcb_connect(d, nullptr);
  if (c && xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return c;
}
}  // namespace

bool QtHost::displayReachable() {
  if (!wantsXcb()) return false;
  xcb_connection_t* c = connectToDisplay();
  if (c) xcb_disconnect(c);
  return c != nullptr;
}

bool QtHost::ensure() {
  if (qApp) {
    if (!g_app) g_app = qobject_cast<QApplication*>(qApp);
    return g_app != nullptr;
  }
  // The probe stays connected until Qt's own connection is made: an X server
  // resets when its last client leaves (unless started with -noreset), and a
  // connection that arrives during the reset is refused, which Qt's xcb
  // plug-in answers by aborting the whole process.
  xcb_connection_t* probe = nullptr;
  if (wantsXcb()) {
    probe = connectToDisplay();
    if (!probe) return false;
  }
  // The platform is read from the environment; xcb is the default here.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 0);
  g_app = new QApplication(g_argc, g_argv);
  g_ownApp = true;
  QApplication::setQuitOnLastWindowClosed(false);
  if (probe) xcb_disconnect(probe);
  return true;
}

bool QtHost::available() { return g_app != nullptr || qobject_cast<QApplication*>(qApp) != nullptr; }

bool QtHost::hasLiveWindows() {
  if (!available()) return false;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) return true;
  }
  return false;
}

bool QtHost::ownsClipboard() {
  if (!available()) return false;
  QClipboard* c = QGuiApplication::clipboard();
  return c && c->ownsClipboard();
}

void QtHost::wake() {
  if (g_wake) g_wake();
}

void QtHost::setWakeHandler(std::function<void()> handler) { g_wake = std::move(handler); }

void QtHost::pumpOnce() {
  if (!available()) return;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void QtHost::addShutdownHook(std::function<void()> hook) { hooks().push_back(std::move(hook)); }

void QtHost::shutdown() {
  auto h = std::move(hooks());
  hooks().clear();
  for (auto& f : h) f();
  if (g_app && g_ownApp) {
    pumpOnce();
    // Deleting the application hands an owned clipboard to the clipboard
    // manager when one runs (Qt's xcb clipboard does this on destruction).
    delete g_app;
  }
  g_app = nullptr;
  g_ownApp = false;
}
