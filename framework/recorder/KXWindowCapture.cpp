/*
 * Turns window and last-screen images from the window server into planar 4:2:0 frames and hands
 * them to the host's encoder. Two timer actions post work to the serial video queue. A last-screen
 * tick posts one shot and skips while one is still pending. A window tick starts a self-pacing
 * loop that keeps shooting the host's current window until recording stops, the id no longer names
 * a window, or the window gives no image. Both paths repeat the first picture taken while
 * suspended and drop it on resume. stop must follow the host clearing recording; it waits for the
 * queue and releases the frozen pictures.
 */
#include "recorder/KXWindowCapture.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/notification_center.h"
#include "log/ZWNLog.h"

namespace kx {

// The conversion writes every sample, so the planes start uninitialised.
KXI420Buffer::KXI420Buffer(int width, int height)
    : frame_(std::make_shared<platform::VideoFrame>(width, height, platform::VideoFrame::Uninitialized)) {}

KXI420Picture KXI420Buffer::picture() const {
  KXI420Picture p;
  const platform::VideoFrame& f = *frame_;
  p.width = f.width();
  p.height = f.height();
  p.planes[0] = f.dataY();
  p.planes[1] = f.dataU();
  p.planes[2] = f.dataV();
  p.strides[0] = f.strideY();
  p.strides[1] = f.strideU();
  p.strides[2] = f.strideV();
  return p;
}

namespace {

// Target size: each side divided by the scale and limited on its own.
void targetSize(const platform::BGRAImage& image, double scale, double maxW, double maxH, int& w, int& h) {
  // A scale of zero, below zero or NaN falls back to 1.
  if (!(scale > 0)) scale = 1;
  // Each side is divided and capped alone, so the shape can change. For example, 4000 × 1000 at
  // scale 2 with a 1920 × 1080 cap gives 2000, capped to 1920, by 500.
  w = int(std::trunc(std::min(double(image.width) / scale, std::trunc(maxW))));
  h = int(std::trunc(std::min(double(image.height) / scale, std::trunc(maxH))));
}

std::unique_ptr<KXI420Buffer> convert(const platform::BGRAImage& image, int w, int h) {
  // Rejects empty targets or sources, and a pixel vector shorter than stride × height, which the
  // libyuv reads below assume.
  if (w < 1 || h < 1 || image.width < 1 || image.height < 1 ||
      image.pixels.size() < size_t(image.stride) * image.height)
    return nullptr;
  auto out = std::make_unique<KXI420Buffer>(w, h);
  const uint8_t* src = image.pixels.data();
  int stride = image.stride;
  std::vector<uint8_t> scaled;
  // Scales into a tightly packed temporary only when the size changes. A non-zero libyuv return is
  // a failure and gives none.
  if (w != image.width || h != image.height) {
    scaled.resize(size_t(w) * h * 4);
    if (libyuv::ARGBScale(src, stride, image.width, image.height, scaled.data(), w * 4, w, h, libyuv::kFilterBilinear))
      return nullptr;
    src = scaled.data();
    stride = w * 4;
  }
  // U and V share one chroma stride, which KXI420Buffer takes from the U plane.
  if (libyuv::ARGBToI420(src, stride, out->y(), out->strideY(), out->u(), out->strideC(), out->v(), out->strideC(), w,
                         h))
    return nullptr;
  return out;
}

}  // namespace

std::unique_ptr<KXI420Buffer> pixelBufferFromCGImage(const platform::BGRAImage& image, double scale, double maxWidth,
                                                     double maxHeight) {
  int w, h;
  targetSize(image, scale, maxWidth, maxHeight, w, h);
  return convert(image, w, h);
}

std::unique_ptr<KXI420Buffer> pixelBufferFromCGImage2(const platform::BGRAImage& image, double scale, double maxWidth,
                                                      double maxHeight) {
  int w, h;
  targetSize(image, scale, maxWidth, maxHeight, w, h);
  // Window images need at least two rows after scaling and two source columns. An empty image,
  // with width 0, is refused and logged here too.
  if (h <= 1 || image.width < 2) {
    ZWNLOG_ERROR("采集到pxbuffer异常(%f,%f)", double(image.width), double(h));
    return nullptr;
  }
  return convert(image, w, h);
}

KXWindowCapture::KXWindowCapture(KXWindowCaptureHost& host, std::shared_ptr<platform::WindowServer> server,
                                 double minShotInterval)
    : host_(host), server_(std::move(server)), minShotInterval_(minShotInterval) {}

KXWindowCapture::~KXWindowCapture() { stop(); }

void KXWindowCapture::setScreenCaptureQueue(SerialQueue* queue) {
  queue_ = queue;
  // Clearing the flag lets the first last-screen tick on a new queue post, even if a job on an
  // earlier queue left it set.
  screenShotPending_ = false;
}

bool KXWindowCapture::isOverlapVirtualCursorToRecScreenWindow(const platform::CursorImage& cursor,
                                                              const platform::WindowRect& window) {
  // A zero-sized pointer image counts as outside. Otherwise the pointer's whole frame must lie
  // within the window rectangle.
  return cursor.width > 0 && cursor.height > 0 && window.contains(cursor.frame());
}

void KXWindowCapture::encode(const platform::BGRAImage& image, bool window) {
  const double s = host_.backingScaleFactor();
  const double maxW = host_.maxOutputWidth(), maxH = host_.maxOutputHeight();
  auto pb = window ? pixelBufferFromCGImage2(image, s, maxW, maxH) : pixelBufferFromCGImage(image, s, maxW, maxH);
  // Recording is checked after the conversion, so a picture converted while stop clears the flag
  // is dropped rather than encoded.
  if (!pb || !host_.recording()) return;
  auto frame = pb->frame();
  // Sequence numbers start at 1 and count only pictures handed to the encoder. The presentation
  // time is steady-clock seconds, taken just before encoding.
  frame->setSequence(++sequence_);
  frame->setPresentationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  host_.encodePicture(frame);
  encoded_.fetch_add(1);
}

void KXWindowCapture::scheduledScreenCapture() {
  if (!queue_) return;
  // exchange returns the previous value, so a tick that finds a shot already queued does nothing.
  // The job clears the flag first, so the next tick can post again.
  if (screenShotPending_.exchange(true)) return;
  queue_->post([this] {
    screenShotPending_ = false;
    if (!host_.recording()) return;
    const auto frame = host_.lastScreenFrame();
    if (!frame) return;
    auto image = server_->screenImage(*frame);
    // The last screen freezes while suspended, as window pictures do.
    std::shared_ptr<platform::BGRAImage> picture;
    // While suspended, the first image taken is kept and repeated; if that shot failed, the next
    // successful one is kept. Resuming drops it, so later shots are fresh.
    if (host_.suspended()) {
      if (!lastScreenImageRef_ && image) lastScreenImageRef_ = std::make_shared<platform::BGRAImage>(std::move(*image));
      picture = lastScreenImageRef_;
    } else {
      lastScreenImageRef_.reset();
      if (image) picture = std::make_shared<platform::BGRAImage>(std::move(*image));
    }
    if (picture) encode(*picture, /*window=*/false);
  });
}

void KXWindowCapture::scheduledScreenCaptureWindowShot() {
  if (!host_.recording() || !queue_) return;
  // A loop already runs: it takes the pictures.
  bool expected = false;
  // Succeeds only when no loop runs, so overlapping ticks start at most one loop; the loop clears
  // cycle_ as it ends.
  if (!cycle_.compare_exchange_strong(expected, true)) return;
  queue_->post([this] { windowShotLoop(); });
}

void KXWindowCapture::windowShotLoop() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> prev;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (prev) {
      const double elapsed = std::chrono::duration<double>(now - *prev).count();
      // With a 0.033 s interval and 0.010 s since the last shot, the loop sleeps 23000 µs.
      if (elapsed < minShotInterval_) {
        const auto us = int64_t((minShotInterval_ - elapsed) * 1e6);
        if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
        // The next shot is timed from this one, taken after the sleep; timed
        // from before it, every other shot would follow at once.
        now = Clock::now();
      }
    }
    if (!host_.recording()) break;
    // The owner may switch to another window while recording; the next shot follows it.
    const int64_t windowId = host_.recScreenId();
    if (windowId <= 0) break;  // no longer a window cast

    std::shared_ptr<platform::BGRAImage> image;
    // Ids above 32 bits cannot be asked for, give no image and so end the loop as a closed window
    // does.
    if (windowId <= int64_t(UINT32_MAX)) {
      if (auto shot = server_->windowImage(uint32_t(windowId))) {
        if (auto cursor = server_->cursorImage();
            cursor && isOverlapVirtualCursorToRecScreenWindow(*cursor, shot->frame()))
          platform::drawCursor(*shot, shot->originX, shot->originY, *cursor);
        image = std::make_shared<platform::BGRAImage>(std::move(*shot));
      }
    }
    const bool suspended = host_.suspended();
    // Once frozen, every later pass yields the frozen picture, even when the window gives no
    // image, until a pass that finds the host resumed releases it.
    if (suspended && !lastImageRef_ && image) lastImageRef_ = image;
    if (!suspended && lastImageRef_) lastImageRef_.reset();

    std::shared_ptr<platform::BGRAImage> picture;
    if (image) {
      notDateScreenId_ = 0;
      picture = suspended ? lastImageRef_ : image;
    } else if (suspended && lastImageRef_) {
      notDateScreenId_ = 0;
      picture = lastImageRef_;
    } else {
      // Posts once per window id. notDateScreenId_ remembers the last empty window and any picture
      // resets it to 0, so a window that closes, reopens and closes again is reported twice. The
      // post goes through the main run loop, so observers run there.
      if (notDateScreenId_.load() != windowId) {
        notDateScreenId_ = windowId;
        RunLoop::main().post([windowId] {
          NotificationCenter::defaultCenter().post(kEmptyDataNotification, nullptr,
                                                   Dictionary{{"kCGWindowNumber", Value(windowId)}});
        });
      }
      // The loop ends here; cycle_ is cleared below, and the next timer tick tries the window
      // again.
      break;
    }
    // Recording is checked on both sides of the encode so the loop ends promptly once the host
    // stops.
    if (!host_.recording()) break;
    encode(*picture, /*window=*/true);
    prev = now;
    if (!host_.recording()) break;
  }
  cycle_ = false;
}

void KXWindowCapture::stop() {
  auto release = [this] {
    lastImageRef_.reset();
    lastScreenImageRef_.reset();
  };
  // From another thread, sync waits for the shot in flight before the frozen pictures are dropped.
  // On the queue itself the release runs in place.
  if (queue_ && !queue_->isCurrent()) {
    queue_->sync(release);
  } else {
    release();
  }
}

}  // namespace kx
