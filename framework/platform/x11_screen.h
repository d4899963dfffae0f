#pragma once
// The X11 backend of the screen layer: RandR monitors as screens, pictures
// grabbed through MIT-SHM (one shared segment per grabber, reused for every
// picture) and converted to planar 4:2:0 with libyuv.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/screen.h"

struct xcb_connection_t;

namespace kx::platform {

// Grabs rectangles of the root window. Not thread-safe: one grabber per thread.
class X11ScreenGrabber {
 public:
  // Connects to the display (the environment's DISPLAY when empty).
  static Result<std::unique_ptr<X11ScreenGrabber>> open(const std::string& displayName = {});
  ~X11ScreenGrabber();

  // The picture as 32-bit B, G, R, X pixels; valid until the next grab.
  struct Picture {
    const uint8_t* pixels = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
  };
  Result<Picture> grab(int x, int y, int width, int height);
  // Draws the pointer's current image into the last grabbed picture.
  void drawCursor(int originX, int originY);
  bool usesSharedMemory() const { return shmAddr_ != nullptr; }

 private:
  X11ScreenGrabber() = default;
  bool ensureSegment(size_t bytes);
  void releaseSegment();

  xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
  uint32_t shmSeg_ = 0;
  uint8_t* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
  std::vector<uint8_t> fallback_;
  Picture last_;
};

// Converts B, G, R, X pixels to planar 4:2:0, scaling to the frame's size.
// The scratch buffer is reused between calls by the same caller.
void convertBGRXToI420(const uint8_t* pixels, int stride, int width, int height, VideoFrame& out,
                       std::vector<uint8_t>& scratch);

// RandR monitors in the screen order (primary first). Errors when the display
// cannot be opened.
Result<std::vector<Screen>> x11Screens(const std::string& displayName = {});

class X11ScreenInput final : public ScreenInput {
 public:
  X11ScreenInput(std::string displayName, uint32_t displayId);
  ~X11ScreenInput() override;

  uint32_t displayId() const override { return displayId_; }
  void setMinFrameDuration(double seconds) override;
  double minFrameDuration() const override { return minFrameDuration_.load(); }
  void setScaleFactor(double factor) override;
  double scaleFactor() const override { return scaleFactor_.load(); }
  void setCapturesCursor(bool on) override { capturesCursor_ = on; }
  void setCapturesMouseClicks(bool on) override { capturesMouseClicks_ = on; }
  void setSampleHandler(SerialQueue* queue, SampleHandler handler) override;
  bool startRunning() override;
  void stopRunning() override;

 private:
  void run();

  std::string displayName_;
  uint32_t displayId_;
  std::atomic<double> minFrameDuration_{1.0 / 30};
  std::atomic<double> scaleFactor_{1.0};
  std::atomic<bool> capturesCursor_{true};
  std::atomic<bool> capturesMouseClicks_{false};
  LatestFrameDelivery delivery_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

class X11ScreenSystem final : public ScreenSystem {
 public:
  explicit X11ScreenSystem(std::string displayName = {}) : displayName_(std::move(displayName)) {}
  std::vector<Screen> screens() override;
  std::unique_ptr<ScreenInput> makeScreenInput(uint32_t displayId) override;

 private:
  std::string displayName_;
};

}  // namespace kx::platform
