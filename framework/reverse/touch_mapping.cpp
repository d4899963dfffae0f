/*
 * Caches the main screen's frame for at most a second and maps a receiver's fractional touch
 * position onto it in root coordinates.
 */
#include "reverse/touch_mapping.h"

#include <algorithm>
#include <cmath>

namespace kx::reverse {

platform::Screen MainScreenArea::screen() {
  const auto now = std::chrono::steady_clock::now();
  // Reads again when never read, after invalidate(), or when the cached frame is over one second
  // old.
  if (!read_ || now - *read_ > std::chrono::seconds(1)) {
    auto screens = platform::screenSystem().screens();
    screen_ = screens.empty() ? platform::Screen{} : screens.front();
    read_ = now;
  }
  return screen_;
}

std::optional<KXPoint> MainScreenArea::pointAt(double fx, double fy) {
  if (!std::isfinite(fx) || !std::isfinite(fy)) return std::nullopt;
  const platform::Screen s = screen();
  if (s.width <= 0 || s.height <= 0) return KXPoint{0, 0};
  fx = std::clamp(fx, 0.0, 1.0);
  fy = std::clamp(fy, 0.0, 1.0);
  // Offsets by the screen's origin, e.g. fx 0.25 on a 1920-wide screen at x 0 gives x 480.
  return KXPoint{s.x + fx * s.width, s.y + fy * s.height};
}

}  // namespace kx::reverse
