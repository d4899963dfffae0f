#pragma once
// One capture session over every screen: a window, a controller and a view
// per screen, Ctrl+Z as undo while the session runs, the endings and their
// result, and the save dialog.
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

#include "frame_grab/snip_notification.h"
#include "frame_grab/snip_window_controller.h"

using SnipResultFunction = void (*)(bool ok);

class SnipManager : public QObject {
 public:
  SnipManager();
  ~SnipManager() override;

  bool isWorking = false;
  std::vector<QPointer<SnipWindowController>> windowControllerArray;

  void startCapture(SnipResultFunction callback);
  void startCapture();
  void endCapture(const QImage* image);
  void TerminationCapture() { endCapture(nullptr); }
  void screenChanged();
  // From Qt's screen signals: ends the session only when the screens' frames
  // differ from those it started on (Qt also signals while it settles).
  void screensMaybeChanged();
  void onNotifyExitCapture(const SnipUserInfo& info);
  void onNotifyEnterKeyDown();
  void clearController();
  // The non-blocking save dialog; the file is written atomically on accept.
  static void SaveImage(const QImage& image);
  static QString defaultSaveName();

  static SnipResultFunction g_callback;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setArrowCursor();
  void tearDown();
  void installHotKey();
  void removeHotKey();
  bool hotKeyInstalled_ = false;
  std::vector<NSRect> sessionScreens_;
  bool enterHandled_ = false;
  std::vector<uint64_t> observers_;
  std::vector<QMetaObject::Connection> screenConnections_;
  class DesktopWatch;
  DesktopWatch* desktopWatch_ = nullptr;
};
