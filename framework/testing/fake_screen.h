#pragma once
// A scripted screen system: screens as a test lists them, and screen inputs
// whose pictures the test hands over one by one on the capture queue.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/screen.h"

namespace kx::testing {

class FakeScreenInput final : public platform::ScreenInput {
 public:
  explicit FakeScreenInput(uint32_t displayId) : displayId_(displayId) {}
  ~FakeScreenInput() override {
    if (onDestroy) onDestroy(this);
  }
  uint32_t displayId() const override { return displayId_; }
  void setMinFrameDuration(double s) override { minFrameDuration_ = s; }
  double minFrameDuration() const override { return minFrameDuration_; }
  void setScaleFactor(double f) override { scaleFactor_ = f; }
  double scaleFactor() const override { return scaleFactor_; }
  void setCapturesCursor(bool on) override { capturesCursor = on; }
  void setCapturesMouseClicks(bool on) override { capturesMouseClicks = on; }
  void setSampleHandler(SerialQueue* q, SampleHandler h) override {
    queue_ = q;
    handler_ = std::move(h);
  }
  bool startRunning() override {
    running_ = true;
    return true;
  }
  void stopRunning() override { running_ = false; }
  bool running() const { return running_; }
  SerialQueue* queue() const { return queue_; }
  // Hands a picture over on the capture queue and waits until it was handled.
  bool emitAndWait(std::shared_ptr<const platform::VideoFrame> frame) {
    if (!running_ || !queue_ || !handler_) return false;
    queue_->sync([&] { handler_(frame); });
    return true;
  }

  bool capturesCursor = false;
  bool capturesMouseClicks = false;
  std::function<void(FakeScreenInput*)> onDestroy;

 private:
  uint32_t displayId_;
  double minFrameDuration_ = 1.0 / 60;
  double scaleFactor_ = 1.0;
  SerialQueue* queue_ = nullptr;
  SampleHandler handler_;
  std::atomic<bool> running_{false};
};

class FakeScreenSystem final : public platform::ScreenSystem {
 public:
  std::vector<platform::Screen> screenList;
  std::vector<platform::Screen> screens() override { return screenList; }
  std::unique_ptr<platform::ScreenInput> makeScreenInput(uint32_t displayId) override {
    auto input = std::make_unique<FakeScreenInput>(displayId);
    // The input may outlive this system: it forgets itself through shared state.
    std::weak_ptr<Last> weak = last_;
    input->onDestroy = [weak](FakeScreenInput* gone) {
      if (auto last = weak.lock()) {
        std::lock_guard lock(last->mutex);
        if (last->input == gone) last->input = nullptr;
      }
    };
    std::lock_guard lock(last_->mutex);
    last_->input = input.get();
    return input;
  }
  // The input made last while it exists (owned by whoever asked for it).
  FakeScreenInput* lastInput() const {
    std::lock_guard lock(last_->mutex);
    return last_->input;
  }

 private:
  struct Last {
    std::mutex mutex;
    FakeScreenInput* input = nullptr;
  };
  std::shared_ptr<Last> last_ = std::make_shared<Last>();
};

}  // namespace kx::testing
