/*
 * Checks the run loop's ordering and thread rules, its virtual clock and timers, exception
 * handling in posted tasks, and a serial queue, plus the notification center and the observable
 * value. Each RunLoop test builds its own loop and waits through drain, sync or advance before
 * asserting, so only the real-time timer test depends on the wall clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/notification_center.h"
#include "base/observable.h"
#include "base/run_loop.h"

using kx::RunLoop;

TEST(RunLoop, PostRunsInOrderOnTheLoopThread) {
  RunLoop loop("test-loop");
  std::vector<int> seen;
  // Atomic because the loop thread writes it while the test thread reads it afterwards.
  std::atomic<bool> onLoop{true};
  for (int i = 0; i < 100; ++i)
    loop.post([&, i] {
      seen.push_back(i);
      if (!loop.isCurrent()) onLoop = false;
    });
  // drain returns only after all 100 posted tasks have run, so seen can be read here without a
  // race.
  loop.drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop.isCurrent());
}

TEST(RunLoop, VirtualTimeDrivesTimersWithoutSleeping) {
  RunLoop loop("virtual-loop");
  loop.setVirtualTime(true);
  int heartbeats = 0, once = 0;
  auto repeating = loop.scheduleTimer(5.0, true, [&](kx::Timer&) { ++heartbeats; });
  loop.postAfter(0.2, [&] { ++once; });
  loop.advance(0.1);
  EXPECT_EQ(once, 0);
  loop.advance(0.1);
  EXPECT_EQ(once, 1);
  // The clock is now 4.9, still short of the repeating timer's 5.0 deadline; the next advance of
  // 0.1 reaches it.
  loop.advance(4.7);
  EXPECT_EQ(heartbeats, 0);
  loop.advance(0.1);
  EXPECT_EQ(heartbeats, 1);
  loop.advance(15.0);  // three more fires inside one advance, in order
  EXPECT_EQ(heartbeats, 4);
  repeating->invalidate();
  EXPECT_FALSE(repeating->isValid());
  // Sixty seconds past an invalidated timer fire nothing, and the one-shot timer still counts only
  // one.
  loop.advance(60);
  EXPECT_EQ(heartbeats, 4);
  EXPECT_EQ(once, 1);
}

TEST(RunLoop, TimerCanInvalidateItselfAndOthersFromItsCallback) {
  RunLoop loop("self-invalidate");
  loop.setVirtualTime(true);
  int a = 0, b = 0;
  std::shared_ptr<kx::Timer> tb;
  // Both timers fall due at 1.0; ta was scheduled first, so it runs first and invalidates tb
  // before tb's turn, which keeps b at zero.
  auto ta = loop.scheduleTimer(1.0, true, [&](kx::Timer& t) {
    ++a;
    t.invalidate();
    tb->invalidate();
  });
  tb = loop.scheduleTimer(1.0, true, [&](kx::Timer&) { ++b; });
  loop.advance(10);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

TEST(RunLoop, RealTimeOneShotFires) {
  RunLoop loop("real-loop");
  std::atomic<int> fired{0};
  loop.postAfter(0.01, [&] { ++fired; });
  // Polls for up to about one second of real time.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fired, 1);
}

TEST(RunLoop, ThrowingTaskDoesNotStopTheLoop) {
  RunLoop loop("throwing");
  // The throw must not stop the loop: the sync below still completes.
  loop.post([] { throw std::runtime_error("boom"); });
  int after = 0;
  loop.sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
}

TEST(SerialQueue, RunsOnItsOwnNamedThreadInOrder) {
  kx::SerialQueue q("com.quandel.queue.video.output");
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) q.post([&, i] { seen.push_back(i); });
  bool current = false;
  // sync runs after the 50 posts, so it both checks the thread and shows the earlier tasks have
  // finished.
  q.sync([&] { current = q.isCurrent(); });
  EXPECT_TRUE(current);
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.back(), 49);
}

TEST(NotificationCenter, FiltersBySenderAndSurvivesRemovalDuringPost) {
  kx::NotificationCenter c;
  int a = 0, b = 0, any = 0;
  int senderA, senderB;
  kx::NotificationCenter::Token tb = 0;
  c.addObserver("N", &senderA, [&](const kx::Notification& n) {
    ++a;
    EXPECT_EQ(n.userInfo.at("k").integerValue(), 7);
    // Removing tb inside a's callback, during the first post, keeps b from ever running.
    c.removeObserver(tb);
  });
  tb = c.addObserver("N", &senderA, [&](const kx::Notification&) { ++b; });
  // A null sender matches posts from any sender, so this observer counts both posts to "N".
  c.addObserver("N", nullptr, [&](const kx::Notification&) { ++any; });
  c.post("N", &senderA, kx::Dictionary{{"k", kx::Value(7)}});
  c.post("N", &senderB, kx::Dictionary{{"k", kx::Value(7)}});
  c.post("Other", &senderA);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(any, 2);
}

TEST(Observable, ReportsOldAndNew) {
  kx::Observable<bool> mirroring(false);
  std::vector<std::pair<bool, bool>> changes;
  auto t = mirroring.observe([&](bool o, bool n) { changes.emplace_back(o, n); });
  mirroring = true;
  mirroring = false;
  // Later assignments still change the value but are no longer reported.
  mirroring.removeObserver(t);
  mirroring = true;
  EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}));
  EXPECT_TRUE(mirroring.get());
}
