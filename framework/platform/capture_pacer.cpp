#include "platform/capture_pacer.h"

#include <algorithm>
#include <cmath>

namespace kx::platform {

CapturePacer::CapturePacer(double period, double stillInterval)
    : period_(period > 0 && std::isfinite(period) ? period : 1.0 / 30),
      stillInterval_(stillInterval > 0 && std::isfinite(stillInterval) ? stillInterval : 1.0) {}

void CapturePacer::setPeriod(double period) {
  if (period > 0 && std::isfinite(period)) period_ = period;
}

double CapturePacer::creditAt(double t) const {
  if (last_ < -1e17) return kBurst;
  return std::min(kBurst, credit_ + std::max(0.0, t - last_) / period_);
}

double CapturePacer::due(bool changed) const {
  if (last_ < -1e17) return -1e18;  // the first picture at once
  const double spacing = changed ? period_ / 2 : std::max(stillInterval_, period_ / 2);
  // When the credit reaches one picture.
  const double refilled = last_ + std::max(0.0, 1.0 - credit_) * period_;
  return std::max(last_ + spacing, refilled);
}

void CapturePacer::took(double now) {
  // The first picture is free: a screen changing at the frame rate from the
  // start would otherwise spend the burst on its first two pictures and keep
  // no credit for a change that comes a little early.
  credit_ = last_ < -1e17 ? kBurst : std::max(0.0, creditAt(now) - 1.0);
  last_ = now;
}

}  // namespace kx::platform
