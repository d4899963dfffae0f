#pragma once
// KXWindowCapture: the recorder's timer-driven capture of one window or of
// the last screen. The recorder's capture timer calls the two actions on the
// main thread; shots, conversion to planar 4:2:0 and encoding run on the
// recorder's video queue.
//
// Window capture runs a loop of its own on the video queue (one shot at most
// every 33 ms, whatever the timer's rate) for as long as the window gives
// images; a window that gives none (closed, unmapped) ends the loop and
// posts "KXRECWindowGetEmptyDataNotification" once, until it gives an image
// again. The pointer's image (from the window server) is drawn into a window
// picture while it lies wholly inside the window.
//
// While the cast is suspended both kinds of capture repeat the first picture
// taken after suspension; resuming releases it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/run_loop.h"
#include "platform/video_frame.h"
#include "platform/window_server.h"
#include "recorder/KXX264Encoder.h"

namespace kx {

// A planar 4:2:0 picture that owns its planes. They live in a video frame,
// so the picture reaches either encoder as it is, without another copy.
class KXI420Buffer {
 public:
  KXI420Buffer(int width, int height);
  int width() const { return frame_->width(); }
  int height() const { return frame_->height(); }
  uint8_t* y() { return frame_->dataY(); }
  uint8_t* u() { return frame_->dataU(); }
  uint8_t* v() { return frame_->dataV(); }
  int strideY() const { return frame_->strideY(); }
  int strideC() const { return frame_->strideU(); }
  KXI420Picture picture() const;
  // The picture as a frame the encoders take; it stays valid after the buffer goes.
  std::shared_ptr<platform::VideoFrame> frame() const { return frame_; }

 private:
  std::shared_ptr<platform::VideoFrame> frame_;
};

// Scales a B, G, R, A image to width ÷ scale × height ÷ scale, each side
// limited to the maximum on its own, and converts it to 4:2:0. None when the
// result would be empty.
std::unique_ptr<KXI420Buffer> pixelBufferFromCGImage(const platform::BGRAImage& image, double scale, double maxWidth,
                                                     double maxHeight);
// The same for window images, which are refused (with a log line) when less
// than 2 pixels wide or high.
std::unique_ptr<KXI420Buffer> pixelBufferFromCGImage2(const platform::BGRAImage& image, double scale, double maxWidth,
                                                      double maxHeight);

// What the capture reads of its recorder, and where its pictures go.
class KXWindowCaptureHost {
 public:
  virtual ~KXWindowCaptureHost() = default;
  virtual bool recording() const = 0;
  virtual bool suspended() const = 0;
  // > 0: the window with that number; < 0: the last screen. Read at every
  // window shot, so a change from one window to another is followed at once.
  virtual int64_t recScreenId() const = 0;
  virtual double maxOutputWidth() const = 0;
  virtual double maxOutputHeight() const = 0;
  // Frame of the last screen of the screen list; none without screens.
  virtual std::optional<platform::WindowRect> lastScreenFrame() const = 0;
  // Backing scale factor of the screen whose pictures are taken (1 on X11).
  virtual double backingScaleFactor() const { return 1.0; }
  // Encodes one picture with the selected encoder; called on the video queue.
  virtual void encodePicture(const std::shared_ptr<const platform::VideoFrame>& picture) = 0;
};

class KXWindowCapture {
 public:
  static constexpr const char* kEmptyDataNotification = "KXRECWindowGetEmptyDataNotification";

  // minShotInterval: shortest time between two window shots (0.033 s).
  KXWindowCapture(KXWindowCaptureHost& host, std::shared_ptr<platform::WindowServer> server,
                  double minShotInterval = 0.033);
  ~KXWindowCapture();
  KXWindowCapture(const KXWindowCapture&) = delete;
  KXWindowCapture& operator=(const KXWindowCapture&) = delete;

  // The video queue of the current recording (made anew per start).
  void setScreenCaptureQueue(SerialQueue* queue);

  // Timer actions (main thread).
  void scheduledScreenCapture();
  void scheduledScreenCaptureWindowShot();

  bool isOverlapCursorToRecScreenWindow() const { return true; }
  // Whether the pointer's image lies wholly inside the captured window's image.
  static bool isOverlapVirtualCursorToRecScreenWindow(const platform::CursorImage& cursor,
                                                      const platform::WindowRect& window);

  // After the recorder has cleared `recording`: waits for the shot in flight
  // and releases the frozen pictures.
  void stop();

  bool recordingWindowShotCycle() const { return cycle_.load(); }
  int64_t notDateScreenId() const { return notDateScreenId_.load(); }
  // Pictures handed to the encoder since this object was made (for tests).
  uint64_t picturesEncoded() const { return encoded_.load(); }

 private:
  void windowShotLoop();
  void encode(const platform::BGRAImage& image, bool window);

  KXWindowCaptureHost& host_;
  std::shared_ptr<platform::WindowServer> server_;
  double minShotInterval_;
  SerialQueue* queue_ = nullptr;
  std::atomic<bool> cycle_{false};
  // A last-screen shot waits on the video queue: a tick that finds one skips,
  // so slow shots never pile up behind each other.
  std::atomic<bool> screenShotPending_{false};
  uint64_t sequence_ = 0;  // video queue only
  std::atomic<int64_t> notDateScreenId_{0};
  std::atomic<uint64_t> encoded_{0};
  // Frozen pictures while suspended; used on the video queue only, released
  // by stop after the queue is idle.
  std::shared_ptr<platform::BGRAImage> lastImageRef_;
  std::shared_ptr<platform::BGRAImage> lastScreenImageRef_;
};

}  // namespace kx

using kx::KXWindowCapture;
