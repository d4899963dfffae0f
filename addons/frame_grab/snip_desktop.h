#pragma once
// The desktop as the capture tool sees it: the screens with their frames in
// global points (y up, primary screen at the origin), the pointer, and the
// screen snapshot. The snapshot sits behind a replaceable source so that tests
// on the offscreen platform hand in a known image; on xcb it is Qt's grab of
// the screen.
#include <QImage>

#include <functional>
#include <vector>

#include "frame_grab/snip_geometry.h"

class QScreen;

struct SnipScreen {
  NSRect frame;        // global points
  double scale = 1.0;  // pixels per point
  QScreen* qscreen = nullptr;
  bool operator==(const SnipScreen& o) const { return qscreen == o.qscreen; }
};

class SnipDesktop {
 public:
  using SnapshotSource = std::function<QImage(const SnipScreen&)>;

  // In the order of the system's screen list.
  static std::vector<SnipScreen> screens();
  // Height of the primary screen (the one whose frame starts at 0,0); the
  // first screen's when none does.
  static double primaryHeight();
  static NSPoint mouseLocation();
  // Where the pointer is now, asked of the window system (never the noted one).
  static NSPoint pointerNow();
  // Windows report every mouse event's position here, so steps that read "the
  // pointer" see the position of the event being handled.
  static void noteMouseLocation(const NSPoint& p);
  static void clearNotedMouseLocation();
  // The screen under the pointer (first whose frame contains it), if any.
  static bool currentScreenForMouseLocation(SnipScreen* out);

  static QImage snapshot(const SnipScreen& screen);
  static void setSnapshotSource(SnapshotSource source);  // empty: Qt's grab

  // Qt global (y down, logical pixels) <-> global points.
  static NSPoint fromQtGlobal(const QPointF& p);
  static QPointF toQtGlobal(const NSPoint& p);
};
