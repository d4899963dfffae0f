/*
 * Holds the process-wide screen system, created on first use as the X11 one unless a test set
 * another. It also implements the latest-frame hand-off, which lets at most one picture at a time
 * wait on or run in the serial queue.
 */
#include "platform/screen.h"

#include <mutex>

#include "platform/x11_screen.h"

namespace kx::platform {

namespace {
std::mutex gMutex;
std::shared_ptr<ScreenSystem> gSystem;
}  // namespace

ScreenSystem& screenSystem() {
  std::lock_guard lock(gMutex);
  if (!gSystem) gSystem = std::make_shared<X11ScreenSystem>();
  return *gSystem;
}

void setScreenSystemForTesting(std::shared_ptr<ScreenSystem> system) {
  std::lock_guard lock(gMutex);
  gSystem = std::move(system);
}

void LatestFrameDelivery::set(SerialQueue* queue, ScreenInput::SampleHandler handler) {
  queue_ = queue;
  handler_ = std::move(handler);
}

bool LatestFrameDelivery::deliver(std::shared_ptr<const VideoFrame> frame) {
  if (closed_ || !queue_ || !handler_) return false;
  bool expected = false;
  if (!inFlight_->compare_exchange_strong(expected, true)) return false;
  // The task holds its own copies of the flag and the handler, so it stays valid after this
  // delivery object is reset or destroyed.
  auto inFlight = inFlight_;
  auto handler = handler_;
  queue_->post([inFlight, handler, frame = std::move(frame)] {
    handler(frame);
    inFlight->store(false);
  });
  return true;
}

void LatestFrameDelivery::close() {
  if (closed_.exchange(true)) return;
  if (queue_) queue_->sync([] {});
}

}  // namespace kx::platform
