#pragma once
// When the screen input takes its next picture. Two aims pull apart: a change
// should reach the encoder at once (a fixed grid of slots keeps the phase of
// the first picture, so a cast's latency settles at one of two values by
// chance), and the picture rate must hold the frame rate the cast asked for.
//
// A changed screen is taken as soon as half a period has passed since the
// last picture and a picture's worth of credit is there. Credit comes at the
// frame rate and is kept up to a small burst, so changes that come a little
// early or late against the period are taken at once, while over any stretch
// of time at most rate × time + burst (+ 1, the first picture) are taken.
// A change that comes early while the credit is low waits for it, at most by
// how much it came early. An unchanged screen
// is taken at most once per still interval: it shows nothing new, and each
// picture of it costs a capture, a conversion and an encode.
//
// Plain arithmetic on the caller's clock (seconds), so tests drive it in
// virtual time.
namespace kx::platform {

class CapturePacer {
 public:
  // Credit kept at most, in pictures.
  static constexpr double kBurst = 2.0;

  CapturePacer(double period, double stillInterval);

  void setPeriod(double period);
  double period() const { return period_; }
  double stillInterval() const { return stillInterval_; }

  // The earliest time a picture may be taken, for a screen that has changed
  // since the last picture or not.
  double due(bool changed) const;
  // A picture was taken at now.
  void took(double now);

 private:
  double creditAt(double t) const;

  double period_;
  double stillInterval_;
  double last_ = -1e18;   // time of the last picture
  double credit_ = kBurst;  // credit right after the last picture
};

}  // namespace kx::platform
