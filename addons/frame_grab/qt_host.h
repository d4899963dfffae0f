#pragma once
// Qt inside a host that owns the thread's event loop (Node's libuv loop).
//
// The QApplication is made lazily, on the first thread that asks (the host's
// main thread), and its event loop is never exec()'d: the host's loop pumps it
// (see node_qt_pump.h) while something needs Qt's events. Without a reachable
// display no QApplication is made at all, since Qt's xcb plug-in would abort
// the process; a later start then reports false.
#include <functional>

class QtHost {
 public:
  // True when a QApplication exists or could be made now.
  static bool ensure();
  static bool available();
  // Whether the platform can show windows to a user (false: offscreen tests).
  static bool displayReachable();

  // What keeps the pump running: shown windows or dialogs (which also keep the
  // host alive) and clipboard ownership (which does not).
  static bool hasLiveWindows();
  static bool ownsClipboard();

  // Something that needs pumping appeared; the pump restarts if it stopped.
  static void wake();
  static void setWakeHandler(std::function<void()> handler);

  // Runs Qt's pending events once: posted events, timers, window system
  // events and deferred deletions.
  static void pumpOnce();

  // Ends what runs (the shutdown hooks), hands the clipboard to a clipboard
  // manager and deletes the QApplication. Only at host teardown.
  static void shutdown();
  static void addShutdownHook(std::function<void()> hook);
};
