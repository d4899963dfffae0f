#pragma once
// Screens and screen capture, as the recorder expects them of the platform:
// a list of screens with the main screen first, and a screen input that
// delivers pictures of one display at a bounded rate on a serial queue.
// The X11 backend (x11_screen.cpp) serves the process; tests swap in fakes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/run_loop.h"
#include "platform/video_frame.h"

namespace kx::platform {

struct Screen {
  uint32_t displayId = 0;
  // Frame in points; on X11 a point is a pixel (backing scale factor 1).
  double x = 0, y = 0, width = 0, height = 0;
  double backingScaleFactor = 1;
  std::string name;
  double pixelWidth() const { return width * backingScaleFactor; }
  double pixelHeight() const { return height * backingScaleFactor; }
};

// The capture session together with its screen input of one display.
class ScreenInput {
 public:
  using SampleHandler = std::function<void(std::shared_ptr<const VideoFrame>)>;
  virtual ~ScreenInput() = default;

  virtual uint32_t displayId() const = 0;
  // Shortest time between two pictures (1/fps).
  virtual void setMinFrameDuration(double seconds) = 0;
  virtual double minFrameDuration() const = 0;
  // Pictures come out at the display's pixel size times this factor.
  virtual void setScaleFactor(double factor) = 0;
  virtual double scaleFactor() const = 0;
  virtual void setCapturesCursor(bool on) = 0;
  virtual void setCapturesMouseClicks(bool on) = 0;
  // Pictures are handed to the handler on the queue. A picture that comes while
  // the previous one is still being handled is discarded, never queued, so a
  // slow consumer sees fresh pictures instead of a growing backlog.
  virtual void setSampleHandler(SerialQueue* queue, SampleHandler handler) = 0;
  virtual bool startRunning() = 0;
  // Returns once no further picture will be handed over.
  virtual void stopRunning() = 0;
};

class ScreenSystem {
 public:
  virtual ~ScreenSystem() = default;
  // Every screen, the main screen first (it holds the menu bar; on X11 the
  // RandR primary monitor, else the first one).
  virtual std::vector<Screen> screens() = 0;
  virtual std::unique_ptr<ScreenInput> makeScreenInput(uint32_t displayId) = 0;
};

// The process's screen system: the X11 one unless a test replaced it.
ScreenSystem& screenSystem();
void setScreenSystemForTesting(std::shared_ptr<ScreenSystem> system);

// Hands pictures to a queue, discarding those that arrive while one is in flight.
class LatestFrameDelivery {
 public:
  void set(SerialQueue* queue, ScreenInput::SampleHandler handler);
  // True when the picture was handed over, false when it was discarded.
  bool deliver(std::shared_ptr<const VideoFrame> frame);
  // Stops handing over and waits until the picture in flight has been handled.
  void close();
  void reopen() { closed_ = false; }

 private:
  SerialQueue* queue_ = nullptr;
  ScreenInput::SampleHandler handler_;
  std::shared_ptr<std::atomic<bool>> inFlight_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> closed_{true};  // until the source starts
};

}  // namespace kx::platform
