#pragma once
// A capture session on the offscreen platform's two screens (primary
// 1000 x 700 at the origin, second 800 x 600 to its right: global frame
// (1000, 100, 800, 600)), with snapshots whose every pixel has its own colour,
// and helpers that drive a controller as its window would.
#include <QtTest/QTest>

#include "frame_grab/snip_comman.h"
#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_manager.h"

// The colour of pixel (x, y) of screen `screen` in the test snapshots.
inline QRgb uniqueColour(int screen, int x, int y) {
  uint32_t v = uint32_t(y) * 1000 + uint32_t(x);
  return qRgb(int((v >> 16) & 0x0F) | (screen << 4), int((v >> 8) & 0xFF), int(v & 0xFF));
}

struct SessionFixture {
  SnipManager manager;
  static inline int calls = 0;
  static inline bool last = false;
  static void result(bool ok) {
    calls++;
    last = ok;
  }

  SessionFixture() {
    calls = 0;
    SnipDesktop::setSnapshotSource([](const SnipScreen& s) {
      int index = s.frame.x() == 0 ? 0 : 1;
      QImage img(int(s.frame.w()), int(s.frame.h()), QImage::Format_ARGB32);
      for (int y = 0; y < img.height(); y++) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); x++) line[x] = uniqueColour(index, x, y);
      }
      return img;
    });
    SnipDesktop::noteMouseLocation({500, 350});
    manager.startCapture(&SessionFixture::result);
    settle();
  }
  ~SessionFixture() {
    manager.TerminationCapture();
    SnipManager::g_callback = nullptr;
    SnipComman::sharedInstance().arrayRect.clear();
    SnipDesktop::setSnapshotSource(nullptr);
    SnipDesktop::clearNotedMouseLocation();
    settle();
  }
  static void settle(int ms = 30) { QTest::qWait(ms); }

  SnipWindowController* c(int i) { return manager.windowControllerArray.at(size_t(i)); }
  void move(int i, NSPoint p) {
    SnipDesktop::noteMouseLocation(p);
    c(i)->mouseMoved({1});
  }
  void down(int i, NSPoint p, int clicks = 1) {
    SnipDesktop::noteMouseLocation(p);
    c(i)->mouseDown({clicks});
  }
  void drag(int i, NSPoint p) {
    SnipDesktop::noteMouseLocation(p);
    c(i)->mouseDragged({1});
  }
  void up(int i, NSPoint p) {
    SnipDesktop::noteMouseLocation(p);
    c(i)->mouseUp({1});
  }
  // A selection on screen i dragged from a to b, then released.
  void select(int i, NSPoint a, NSPoint b) {
    move(i, a);
    down(i, a);
    drag(i, {(a.x + b.x) / 2, (a.y + b.y) / 2});
    drag(i, b);
    up(i, b);
    settle();
  }
  void tool(int i, long tag) { c(i)->onToolClick(tag); }
};
