#pragma once
// Where a touch lands: receivers give positions as fractions of the picture
// they show, which is the rectangle the screen recorder captures (the main
// screen, which need not sit at the root's origin). The rectangle is read
// again at most once a second, since reading it opens a display connection.
#include <chrono>
#include <optional>

#include "platform/screen.h"
#include "reverse/KXEventSimulator.h"

namespace kx::reverse {

class MainScreenArea {
 public:
  // The main screen's frame; all zero when there is no screen.
  platform::Screen screen();
  // The next screen() reads the screens again (a new connection).
  void invalidate() { read_.reset(); }

  // The point of fractions (fx, fy) of the screen, each clamped to 0…1;
  // none when either is not a finite number. With no screen every point is
  // (0, 0).
  std::optional<KXPoint> pointAt(double fx, double fy);

 private:
  std::optional<std::chrono::steady_clock::time_point> read_;
  platform::Screen screen_;
};

}  // namespace kx::reverse
