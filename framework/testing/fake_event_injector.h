/*
 * Records posted input events under one mutex and lets tests wait for them: post appends and wakes
 * every waiter, and waitForCount blocks until enough events exist. The readers return copies, so a
 * test can inspect them while posting goes on.
 */
#pragma once
// A recording event injector: every posted event in order, and an active
// window class the test sets.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_injector.h"

namespace kx::testing {

class RecordingEventInjector final : public platform::EventInjector {
 public:
  void post(const platform::InputEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    // Waiters wake on each append and recheck the count themselves.
    cv_.notify_all();
  }
  std::optional<std::string> activeWindowClass() override {
    std::lock_guard lock(mutex_);
    return activeClass_;
  }
  void setActiveWindowClass(std::optional<std::string> cls) {
    std::lock_guard lock(mutex_);
    activeClass_ = std::move(cls);
  }
  std::vector<platform::InputEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events' descriptions, one per event.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.description());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    // Nothing is notified, and after clear a pending waitForCount(n) needs n events posted since
    // the clear.
    events_.clear();
  }
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // Returns false on timeout when fewer than n events arrived, and returns true at once for n of
    // 0.
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<platform::InputEvent> events_;
  std::optional<std::string> activeClass_;
};

}  // namespace kx::testing
