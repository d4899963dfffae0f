/*
 * Runs a RunLoop or SerialQueue as an asio io_context on its own thread. The constructor starts
 * that thread and waits until it has recorded its id, so isCurrent is right from the first call.
 * post queues work, dispatch runs it inline on the loop's thread, and sync waits for it through
 * runAndWait. RunLoop timers sit in timers_, keyed by deadline in seconds since epoch_ and guarded
 * by mutex_. arm points the single asio timer wake_ at the first entry, and fireDue pops due
 * entries, runs them outside the lock and reinserts repeaters; in virtual time, advance drives
 * fireDue instead.
 */
#include "base/run_loop.h"

#include <asio/post.hpp>
#include <future>
#include <vector>

#include "base/thread_info.h"

namespace kx {

namespace {
// Runs fn on the context's thread and waits; inline when already on it. A
// throwing fn still releases the waiter.
void runAndWait(asio::io_context& io, bool onThread, const std::function<void()>& fn) {
  // Posting and then waiting from the context's own thread would never finish, so fn runs inline
  // there and any throw reaches the caller.
  if (onThread) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  // References to done and fn stay valid because the caller blocks on f until set_value has run.
  asio::post(io, [&] {
    try {
      fn();
    } catch (...) {
    }
    done.set_value();
  });
  f.wait();
}
}  // namespace

void Timer::invalidate() {
  // Only the first call removes the entry; later calls return at once.
  if (!valid_.exchange(false)) return;
  loop_->removeTimer(this);
}

RunLoop& RunLoop::main() {
  // Never destroyed: sockets and timers may still post during process exit.
  static RunLoop* loop = new RunLoop("main");
  return *loop;
}

RunLoop::RunLoop(std::string threadName)
    : name_(std::move(threadName)),
      work_(asio::make_work_guard(io_)),
      wake_(io_),
      epoch_(std::chrono::steady_clock::now()) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    setCurrentThreadName(name_);
    threadId_ = std::this_thread::get_id();
    started.set_value();
    run();
  });
  ready.wait();
}

RunLoop::~RunLoop() {
  work_.reset();
  // stop lets run return without running handlers still queued, unlike SerialQueue, which drains
  // its queue.
  io_.stop();
  if (thread_.joinable()) {
    // A thread cannot join itself, so a loop destroyed by one of its own tasks detaches instead.
    if (isCurrent()) thread_.detach();
    else thread_.join();
  }
  std::lock_guard lock(mutex_);
  timers_.clear();
}

void RunLoop::run() {
  for (;;) {
    try {
      // After a throw, io_.run is entered again; it returns normally only once stopped, since the
      // work guard keeps it from running out of work.
      io_.run();
      return;
    } catch (...) {
      // A task that throws must not take the framework's main queue down.
    }
  }
}

void RunLoop::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void RunLoop::dispatch(std::function<void()> fn) {
  if (isCurrent()) fn();
  else post(std::move(fn));
}

void RunLoop::sync(const std::function<void()>& fn) { runAndWait(io_, isCurrent(), fn); }

double RunLoop::now() const {
  if (virtual_.load()) {
    std::lock_guard lock(mutex_);
    return virtualNow_;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

std::shared_ptr<Timer> RunLoop::scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> fn) {
  // A negative interval counts as 0, which makes the timer due at once.
  if (interval < 0) interval = 0;
  std::shared_ptr<Timer> t(new Timer(this, interval, repeats, std::move(fn)));
  {
    std::lock_guard lock(mutex_);
    // Deadlines use the clock now() reports: virtualNow_ in virtual time, otherwise seconds since
    // epoch_. An interval of 2 at 10.0 gives 12.0.
    double base = virtual_.load() ? virtualNow_
                                  : std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
    t->deadline_ = base + interval;
    timers_.emplace(t->deadline_, t);
  }
  // Only arm on the loop thread touches wake_, so re-arming is posted rather than done here.
  post([this] { arm(); });
  return t;
}

std::shared_ptr<Timer> RunLoop::postAfter(double seconds, std::function<void()> fn) {
  return scheduleTimer(seconds, false, [fn = std::move(fn)](Timer&) { fn(); });
}

void RunLoop::removeTimer(Timer* t) {
  std::shared_ptr<Timer> keep;  // released outside the lock: its callback may own objects
  {
    std::lock_guard lock(mutex_);
    // The entry is found by its current deadline_, so deadline_ changes only under mutex_ while
    // the timer is out of timers_.
    auto range = timers_.equal_range(t->deadline_);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.get() == t) {
        keep = std::move(it->second);
        timers_.erase(it);
        break;
      }
    }
  }
}

void RunLoop::arm() {
  if (virtual_.load()) {
    // The cancelled wait's handler gets an error code and returns.
    wake_.cancel();
    return;
  }
  double earliest;
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return;
    earliest = timers_.begin()->first;
  }
  // expires_at cancels any earlier wait, whose handler returns on its error code, so one wait is
  // live at a time. An empty timers_ leaves the old wait in place, and it then finds nothing due.
  wake_.expires_at(epoch_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(earliest)));
  wake_.async_wait([this](const asio::error_code& ec) {
    if (ec || virtual_.load()) return;
    fireDue(now());
    arm();
  });
}

void RunLoop::fireDue(double upTo) {
  for (;;) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first > upTo) return;
      t = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      // In virtual time the clock moves to each deadline as it fires, so now() inside a callback
      // reports that timer's deadline.
      if (virtual_.load() && t->deadline_ > virtualNow_) virtualNow_ = t->deadline_;
    }
    if (!t->isValid()) continue;
    try {
      t->fn_(*t);
    } catch (...) {
    }
    if (t->repeats_ && t->isValid()) {
      std::lock_guard lock(mutex_);
      // A floor of 0.0001 s keeps a zero-interval repeater from staying due forever within one
      // fireDue.
      double step = t->interval_ > 0.0001 ? t->interval_ : 0.0001;
      double next = t->deadline_ + step;
      // With deadline 10, step 1 and a real clock at 13.5, next becomes 14; in virtual time every
      // step is kept and fires.
      if (!virtual_.load()) {
        double cur = std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
        while (next <= cur) next += step;  // missed fires are skipped, not queued
      }
      t->deadline_ = next;
      timers_.emplace(next, std::move(t));
    } else {
      // One-shot timers end up invalid, so isValid reports them as done.
      t->valid_.store(false);
    }
  }
}

void RunLoop::setVirtualTime(bool on) {
  sync([this, on] {
    {
      std::lock_guard lock(mutex_);
      // Virtual time starts from the current real time, so now() does not jump when it is switched
      // on.
      if (on && !virtual_.load())
        virtualNow_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
      virtual_.store(on);
    }
    arm();
  });
}

void RunLoop::advance(double seconds) {
  sync([this, seconds] {
    if (!virtual_.load()) return;
    double target;
    {
      std::lock_guard lock(mutex_);
      target = virtualNow_ + seconds;
    }
    // Deadlines and steps are sums of decimal fractions: allow for rounding so
    // that advancing by exactly an interval fires the timer due at its end.
    fireDue(target + 1e-7);
    std::lock_guard lock(mutex_);
    // fireDue may have moved the clock to a deadline up to 1e-7 past target, so it is set back to
    // exactly target.
    virtualNow_ = target;
  });
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), work_(asio::make_work_guard(io_)) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    setCurrentThreadName(label_);
    threadId_ = std::this_thread::get_id();
    started.set_value();
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  });
  ready.wait();
}

SerialQueue::~SerialQueue() {
  // io_ is not stopped: once the work guard is gone, run returns when the queue is empty.
  work_.reset();
  // Let what was posted finish: an encoder's last callbacks must not be lost.
  if (thread_.joinable()) {
    if (isCurrent()) thread_.detach();
    else thread_.join();
  }
}

void SerialQueue::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void SerialQueue::sync(const std::function<void()>& fn) { runAndWait(io_, isCurrent(), fn); }

}  // namespace kx
