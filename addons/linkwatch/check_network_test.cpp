// CheckNetwork with a scripted monitor: start and stop, refused starts, the
// reachability decision, and the delegate's withdrawal against a running
// change handler.
#include "linkwatch/check_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Scripted monitor. It counts starts and stops in a Counts kept outside it, because the watcher
// owns the monitor. It keeps the handler so a test can fire a change by hand. refuse scripts a
// refused start and readable scripts unreadable flags.
struct FakeMonitor : ReachabilityMonitor {
  struct Counts {
    std::atomic<int> starts{0}, stops{0};
  };
  explicit FakeMonitor(Counts* c) : counts(c) {}
  void SetHandler(Handler h) override { handler = std::move(h); }
  bool Start() override {
    ++counts->starts;
    return !refuse;
  }
  void Stop() override { ++counts->stops; }
  bool ReadFlags(uint32_t* out) override {
    if (!readable) return false;
    *out = flags;
    return true;
  }
  Counts* counts;
  Handler handler;
  bool refuse = false;
  bool readable = true;
  uint32_t flags = 0;
};

// Delegate that records each state it receives, in order.
struct Recorder : CheckNetworkDelegate {
  bool OnNetworkChange(int state) override {
    states.push_back(state);
    return true;
  }
  std::vector<int> states;
};

// Returns what run wrote to standard error, so tests can check the LinkwatchLog lines.
std::string CapturedLog(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(CheckNetwork, StartsOnceStopsOnceAndReportsEveryChange) {
  FakeMonitor::Counts counts;
  auto monitor = std::make_unique<FakeMonitor>(&counts);
  FakeMonitor* m = monitor.get();
  CheckNetwork watcher(std::move(monitor));
  Recorder r;
  watcher.SetDelegate(&r);
  // -1 is the state before any change has been handled.
  EXPECT_EQ(watcher.GetNetWorkState(), -1);
  EXPECT_TRUE(watcher.StartCheckTask());
  EXPECT_TRUE(watcher.StartCheckTask());
  EXPECT_EQ(counts.starts, 1);
  m->flags = kReachabilityReachable;
  EXPECT_NE(CapturedLog([&] { m->handler(); }).find("reachable!!"), std::string::npos);
  m->handler();  // the same answer again is another event
  m->flags = 0;
  EXPECT_NE(CapturedLog([&] { m->handler(); }).find("unreachable!!"), std::string::npos);
  // Three handler calls give 1, 1 and 0 because every change is forwarded, even a repeated answer.
  EXPECT_EQ(r.states, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(watcher.GetNetWorkState(), 0);
  watcher.StopCheckTask();
  // The second stop finds stopped_ already set and leaves the monitor alone, so stops stays 1.
  watcher.StopCheckTask();
  EXPECT_EQ(counts.stops, 1);
  EXPECT_TRUE(watcher.IsStopped());
}

TEST(CheckNetwork, ReachabilityDecisionFromTheFlagWord) {
  FakeMonitor::Counts counts;
  auto monitor = std::make_unique<FakeMonitor>(&counts);
  FakeMonitor* m = monitor.get();
  CheckNetwork watcher(std::move(monitor));
  Recorder r;
  watcher.SetDelegate(&r);
  const uint32_t R = kReachabilityReachable, T = kReachabilityTransientConnection, C = kReachabilityConnectionRequired;
  // R | T | C is the only row with the reachable bit that gives 0, since transient plus
  // connection-required overrides it. An unreadable monitor gives 0 whatever its flags.
  struct Case {
    uint32_t flags;
    bool readable;
    int state;
  } cases[] = {{R, true, 1}, {R | T, true, 1}, {R | C, true, 1}, {R | T | C, true, 0},
               {T | C, true, 0}, {0, true, 0}, {R, false, 0}};
  for (const auto& c : cases) {
    m->flags = c.flags;
    m->readable = c.readable;
    CapturedLog([&] { m->handler(); });
    EXPECT_EQ(r.states.back(), c.state) << "flags " << c.flags << " readable " << c.readable;
  }
}

TEST(CheckNetwork, ARefusedStartStaysStoppedAndIsLogged) {
  FakeMonitor::Counts counts;
  auto monitor = std::make_unique<FakeMonitor>(&counts);
  FakeMonitor* m = monitor.get();
  CheckNetwork watcher(std::move(monitor));
  m->refuse = true;
  // A refused start still returns true; only IsStopped shows it.
  std::string log = CapturedLog([&] { EXPECT_TRUE(watcher.StartCheckTask()); });
  EXPECT_NE(log.find("linkwatch: the reachability monitor refused to start"), std::string::npos) << log;
  EXPECT_TRUE(watcher.IsStopped());
  watcher.StopCheckTask();
  EXPECT_EQ(counts.stops, 0) << "a monitor that never started is not stopped";
  m->refuse = false;
  EXPECT_TRUE(watcher.StartCheckTask());  // a later start tries again
  EXPECT_FALSE(watcher.IsStopped());
  EXPECT_EQ(counts.starts, 2);
}

TEST(CheckNetwork, NoMonitorLogsAndStaysStopped) {
  // With a null monitor, start logs and stays stopped, and stop returns on stopped_ without
  // touching the missing monitor.
  CheckNetwork watcher(nullptr);
  std::string log = CapturedLog([&] { EXPECT_TRUE(watcher.StartCheckTask()); });
  EXPECT_NE(log.find("Why reachability is nil!!"), std::string::npos);
  EXPECT_TRUE(watcher.IsStopped());
  watcher.StopCheckTask();
}

TEST(CheckNetwork, WithdrawingOnlyClearsTheCurrentDelegate) {
  // No monitor is needed: OnNetworkChange is called directly in place of the handler.
  CheckNetwork watcher(nullptr);
  Recorder older, newer;
  watcher.SetDelegate(&older);
  watcher.SetDelegate(&newer);
  // The later SetDelegate replaced older, so withdrawing older is refused and newer stays.
  EXPECT_FALSE(watcher.WithdrawDelegate(&older));
  EXPECT_TRUE(watcher.OnNetworkChange(1));
  EXPECT_EQ(newer.states, std::vector<int>{1});
  EXPECT_TRUE(watcher.WithdrawDelegate(&newer));
  EXPECT_FALSE(watcher.OnNetworkChange(0)) << "no delegate: recorded in state only";
  EXPECT_TRUE(older.states.empty());
}

// After WithdrawDelegate returns, the handler never enters the delegate again,
// even while it runs on another thread at that moment.
TEST(CheckNetwork, NoCallReachesAWithdrawnDelegate) {
  CheckNetwork watcher(nullptr);
  // inside counts calls in progress and calls counts calls begun. Both are atomic because the
  // handler thread writes them while the main thread reads them.
  struct Guarded : CheckNetworkDelegate {
    std::atomic<int> inside{0}, calls{0};
    bool OnNetworkChange(int) override {
      ++inside;
      ++calls;
      for (int i = 0; i < 20; ++i) std::this_thread::yield();  // widen the window
      --inside;
      return true;
    }
  };
  // Many rounds raise the chance that the withdrawal lands while a call is inside the delegate.
  for (int round = 0; round < 100; ++round) {
    Guarded d;
    watcher.SetDelegate(&d);
    std::atomic<bool> stop{false};
    std::thread handler([&] {
      while (!stop.load()) {
        watcher.OnNetworkChange(1);
        std::this_thread::yield();  // a real handler runs once per change, not in a tight loop
      }
    });
    while (d.calls.load() == 0) std::this_thread::yield();
    // The withdrawal waits for at least one call, so the handler thread is busy calling.
    // WithdrawDelegate takes the same lock as OnNetworkChange, so it returns only after a running
    // call has left.
    ASSERT_TRUE(watcher.WithdrawDelegate(&d));
    ASSERT_EQ(d.inside.load(), 0) << "a call was still running after the withdrawal";
    const int seen = d.calls.load();
    // Gives the handler thread time to try more calls; any that got through would raise calls
    // above seen.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    stop = true;
    handler.join();
    ASSERT_EQ(d.calls.load(), seen) << "a call started after the withdrawal";
  }
}
