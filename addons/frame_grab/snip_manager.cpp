#include "frame_grab/snip_manager.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>

#include "frame_grab/qt_host.h"
#include "frame_grab/snip_comman.h"
#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_log.h"

SnipResultFunction SnipManager::g_callback = nullptr;

// The current virtual desktop changing (the root's _NET_CURRENT_DESKTOP) ends
// a session as a screen change does: the capture windows would cover a
// desktop the user has left.
class SnipManager::DesktopWatch : public QAbstractNativeEventFilter {
 public:
  explicit DesktopWatch(SnipManager* owner) : owner_(owner) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    conn_ = x11 ? x11->connection() : nullptr;
    if (!conn_) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const char name[] = "_NET_CURRENT_DESKTOP";
    if (auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, sizeof name - 1, name), nullptr)) {
      atom_ = r->atom;
      free(r);
    }
    // Property changes on the root, added to what Qt already listens to there.
    if (auto* a = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, root_), nullptr)) {
      uint32_t mask = a->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
      xcb_flush(conn_);
      free(a);
    }
    qApp->installNativeEventFilter(this);
  }
  ~DesktopWatch() override {
    if (conn_ && qApp) qApp->removeNativeEventFilter(this);
  }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || atom_ == XCB_ATOM_NONE) return false;
    auto* e = static_cast<xcb_generic_event_t*>(message);
    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
    if (p->window == root_ && p->atom == atom_) {
      // Not from inside Qt's event delivery: the session ends on the next turn.
      QPointer<SnipManager> owner(owner_);
      QTimer::singleShot(0, owner_, [owner] {
        if (owner) owner->screenChanged();
      });
    }
    return false;
  }

 private:
  SnipManager* owner_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t atom_ = XCB_ATOM_NONE;
};

SnipManager::SnipManager() {
  auto& nc = SnipNotificationCenter::defaultCenter();
  observers_.push_back(nc.addObserver(kNotifyExitCapture, this, [this](const SnipUserInfo& i) { onNotifyExitCapture(i); }));
  observers_.push_back(nc.addObserver(kNotifyEnterKeyDown, this, [this](const SnipUserInfo&) { onNotifyEnterKeyDown(); }));
  auto changed = [this] { screensMaybeChanged(); };
  if (qGuiApp) {
    screenConnections_.push_back(connect(qGuiApp, &QGuiApplication::screenAdded, this, changed));
    screenConnections_.push_back(connect(qGuiApp, &QGuiApplication::screenRemoved, this, changed));
    screenConnections_.push_back(connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, changed));
    for (QScreen* s : QGuiApplication::screens()) {
      screenConnections_.push_back(connect(s, &QScreen::geometryChanged, this, changed));
    }
    desktopWatch_ = new DesktopWatch(this);
  }
}

SnipManager::~SnipManager() {
  snipLog("manager dealloc");
  delete desktopWatch_;
  SnipNotificationCenter::defaultCenter().removeObserver(this);
  removeHotKey();
  if (isWorking) {
    // A session still running when its manager goes is ended without a report.
    isWorking = false;
    SnipDesktop::clearNotedMouseLocation();
    for (auto& c : windowControllerArray) {
      if (!c) continue;
      c->clearContent();
      if (c->window()) {
        c->window()->orderOut();
        c->window()->deleteLater();
      }
      c->deleteLater();
    }
    windowControllerArray.clear();
  }
}

void SnipManager::startCapture(SnipResultFunction callback) {
  g_callback = callback;
  startCapture();
}

void SnipManager::installHotKey() {
  if (hotKeyInstalled_ || !qApp) return;
  qApp->installEventFilter(this);
  hotKeyInstalled_ = true;
}

void SnipManager::removeHotKey() {
  if (!hotKeyInstalled_) return;
  if (qApp) qApp->removeEventFilter(this);
  hotKeyInstalled_ = false;
}

bool SnipManager::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+Z (the platform's Command+Z) is undo on every screen while the
  // session runs. The hot key is that one chord: with Shift, Alt or Meta
  // added it is another key and does nothing here. A hot key fires once per
  // press: the key's auto-repeat while it is held is swallowed, not undone.
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    auto* k = static_cast<QKeyEvent*>(event);
    Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier);
    if (k->key() == Qt::Key_Z && mods == Qt::ControlModifier && isWorking) {
      if (!k->isAutoRepeat()) SnipNotificationCenter::defaultCenter().post(kNotifyUndoKeyDown);
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void SnipManager::startCapture() {
  if (isWorking) return;
  snipLog("启动截屏");
  installHotKey();
  isWorking = true;
  enterHandled_ = false;
  SnipComman::sharedInstance().GetWindowList();
  sessionScreens_.clear();
  for (const SnipScreen& s : SnipDesktop::screens()) sessionScreens_.push_back(s.frame);
  for (const SnipScreen& s : SnipDesktop::screens()) {
    auto* c = new SnipWindowController;
    auto* w = new SnipWindow(s.frame);
    c->setWindow(w);
    auto* v = new SnipView(w, NSRect(0, 0, s.frame.w(), s.frame.h()));
    v->show();
    windowControllerArray.push_back(c);
    c->startCaptureWithScreen(s);
  }
  QtHost::wake();
}

void SnipManager::onNotifyEnterKeyDown() {
  // Return completes the capture once: on the screen that holds a selection,
  // else on the screen under the pointer where it is now (no mouse event
  // need have come in this session).
  if (!isWorking || enterHandled_) return;
  SnipWindowController* chosen = nullptr;
  for (auto& c : windowControllerArray) {
    if (c && c->captureState > SnipCaptureStateHover) {
      chosen = c;
      break;
    }
  }
  if (!chosen) {
    NSPoint m = SnipDesktop::pointerNow();
    for (auto& c : windowControllerArray) {
      if (c && NSPointInRect(m, c->windowFrame())) {
        chosen = c;
        break;
      }
    }
  }
  if (!chosen && !windowControllerArray.empty()) chosen = windowControllerArray.front();
  if (!chosen) return;
  enterHandled_ = true;
  chosen->onNotifyEnterKeyDown();
}

void SnipManager::clearController() {
  for (auto& c : windowControllerArray) {
    if (!c) continue;
    c->clearContent();
    if (c->window()) c->window()->deleteLater();
    c->deleteLater();
  }
  windowControllerArray.clear();
}

void SnipManager::setArrowCursor() {
  // A cursor belongs to a window here: the arrow goes on every capture
  // window still there (a mosaic cursor must not show while they go).
  for (auto& c : windowControllerArray) {
    if (c && c->window()) c->window()->setCursor(Qt::ArrowCursor);
  }
}

void SnipManager::tearDown() {
  removeHotKey();
  // The next session starts from the pointer's real position, not from the
  // last event of this one.
  SnipDesktop::clearNotedMouseLocation();
  isWorking = false;
  for (auto& c : windowControllerArray) {
    if (!c) continue;
    c->clearContent();
    if (c->window()) c->window()->orderOut();
  }
  clearController();
  QtHost::wake();
}

void SnipManager::endCapture(const QImage* image) {
  setArrowCursor();
  removeHotKey();
  if (!isWorking) return;
  tearDown();
  if (!image) snipLog("图片为空");
  snipLog("完成截屏");
  bool ok = image && !image->isNull();
  if (g_callback) {
    g_callback(ok);
  } else {
    SnipUserInfo info;
    if (ok) {
      info.hasImage = true;
      info.image = *image;
    }
    SnipNotificationCenter::defaultCenter().post(kNotifyCaptureEnd, info);
  }
}

void SnipManager::screensMaybeChanged() {
  std::vector<NSRect> now;
  for (const SnipScreen& s : SnipDesktop::screens()) now.push_back(s.frame);
  if (now != sessionScreens_) screenChanged();
}

void SnipManager::screenChanged() {
  if (isWorking) endCapture(nullptr);
}

void SnipManager::onNotifyExitCapture(const SnipUserInfo& info) {
  setArrowCursor();
  removeHotKey();
  if (!isWorking) return;
  tearDown();
  SnipNotificationCenter::defaultCenter().post(kNotifyCaptureEnd);
  if (info.hasSuccess) {
    if (info.success) snipLog("success");
    if (g_callback) g_callback(info.success);
  } else if (info.hasImage) {
    SaveImage(info.image);
    if (g_callback) g_callback(true);
  } else {
    if (g_callback) g_callback(false);
  }
}

QString SnipManager::defaultSaveName() {
  return QStringLiteral("图片") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
}

void SnipManager::SaveImage(const QImage& image) {
  snipLog(" SaveImage");
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("保存图片"), QDir::home().filePath(QStringLiteral("Pictures")));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setLabelText(QFileDialog::FileName, QStringLiteral("选择图片保存地址"));
  dialog->setNameFilters({QStringLiteral("PNG (*.png)"), QStringLiteral("* (*)")});
  dialog->setDefaultSuffix(QStringLiteral("png"));
  dialog->selectFile(defaultSaveName() + QStringLiteral(".png"));
  dialog->setObjectName(QStringLiteral("snipSaveDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
  QImage copy = image;
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [copy](const QString& path) {
    QByteArray png = SnipWindowController::encodePng(copy);
    QSaveFile file(path);
    if (png.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
      snipLog("save failed");
    }
  });
  dialog->open();
  // Nothing else holds the keyboard now: the dialog takes it, also without a
  // window manager to give it focus.
  dialog->raise();
  dialog->activateWindow();
  QtHost::wake();
}
