#pragma once
// RunLoop: the framework's main queue. One thread runs an Asio io_context;
// sockets, sessions, timers and controllers live on it, and other threads
// reach it only by posting. Timers run on the loop's own clock, which tests
// can switch to virtual time and advance without sleeping, while socket I/O
// keeps running for real.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kx {

class RunLoop;

// A scheduled callback. Invalidation is final and safe from any thread; a
// timer's callback runs only on its loop.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  void invalidate();
  bool isValid() const { return valid_.load(); }
  double interval() const { return interval_; }
  bool repeats() const { return repeats_; }

 private:
  friend class RunLoop;
  Timer(RunLoop* loop, double interval, bool repeats, std::function<void(Timer&)> fn)
      : loop_(loop), interval_(interval), repeats_(repeats), fn_(std::move(fn)) {}
  RunLoop* loop_;
  double interval_;
  bool repeats_;
  std::function<void(Timer&)> fn_;
  std::atomic<bool> valid_{true};
  double deadline_ = 0;
};

class RunLoop {
 public:
  // The framework's main queue, started on first use and kept for the process.
  static RunLoop& main();

  explicit RunLoop(std::string threadName);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void post(std::function<void()> fn);
  // Runs at once when called on the loop thread, else posts.
  void dispatch(std::function<void()> fn);
  // Runs fn on the loop and waits for it (never call from the loop thread of
  // another blocking caller; calling it on the loop itself runs fn inline).
  void sync(const std::function<void()>& fn);
  // Waits until everything posted before this call has run.
  void drain() { sync([] {}); }

  std::shared_ptr<Timer> scheduleTimer(double intervalSeconds, bool repeats, std::function<void(Timer&)> fn);
  std::shared_ptr<Timer> postAfter(double seconds, std::function<void()> fn);

  bool isCurrent() const { return std::this_thread::get_id() == threadId_; }
  asio::io_context& io() { return io_; }

  // Seconds on the loop's clock (monotonic; virtual in virtual-time mode).
  double now() const;
  // Virtual time: timers fire only when advance() moves the clock.
  void setVirtualTime(bool on);
  bool virtualTime() const { return virtual_.load(); }
  // Moves virtual time forward, firing due timers in deadline order, and
  // returns once they have run.
  void advance(double seconds);

 private:
  friend class Timer;
  void run();
  void arm();
  void fireDue(double upTo);
  void removeTimer(Timer* t);

  std::string name_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer wake_;
  std::thread thread_;
  std::thread::id threadId_;

  mutable std::mutex mutex_;
  std::multimap<double, std::shared_ptr<Timer>> timers_;
  std::atomic<bool> virtual_{false};
  double virtualNow_ = 0;
  std::chrono::steady_clock::time_point epoch_;
};

// A serial queue on a thread of its own (the capture and encoder queues).
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void post(std::function<void()> fn);
  void sync(const std::function<void()>& fn);
  bool isCurrent() const { return std::this_thread::get_id() == threadId_; }
  asio::io_context& io() { return io_; }

 private:
  std::string label_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace kx
