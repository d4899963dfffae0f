// The mirroring controller with fake sessions on virtual time: the start's
// checks and outcomes, the teardown, the stop, the extra receivers and the
// main receiver's reports, system-mirroring publication and the stop order.
#include "cast/KXTaruMirrorTool.h"

#include <gtest/gtest.h>

#include <thread>

#include "cast/KXServiceModel.h"
#include "testing/fake_taru_mirror_ports.h"
#include "testing/fake_window_server.h"

namespace {

using kx::Array;
using kx::Dictionary;
using kx::Error;
using kx::RunLoop;
using kx::Value;
using kx::testing::FakeTaruParts;
using kx::testing::RecordingTaruMirrorDelegate;

// Every helper drives this one main run loop. SetUp switches it to virtual time, so start timers
// fire only when advance moves the clock and never on their own during a test.
RunLoop& loop() { return RunLoop::main(); }

std::shared_ptr<KXServiceModel> receiver(const std::string& ip, int64_t raopPort = 7000, int64_t corvexPort = 7001) {
  auto m = KXServiceModel::init();
  m->ipAddress = ip;
  m->raopPort = raopPort;
  m->corvexPort = corvexPort;
  m->taruPlayPort = 7100;
  m->codeNumber = "123456";
  m->name = "Room " + ip;
  return m;
}

// What a completion was called with, and how often.
struct Outcome {
  // Counting calls lets a test tell "not completed yet" (0) from "completed once" (1) and catch a
  // second, unwanted completion.
  int calls = 0;
  bool ok = false;
  std::optional<Error> error;
  // Reads 0 and an empty text when there is no error, so a successful outcome compares as code 0.
  int64_t code() const { return error ? error->code : 0; }
  std::string text() const { return error ? error->message() : ""; }
};

// Each test gets a fresh tool built on the main loop, with the fake ports installed and a
// recording delegate. changes collects every (old, new) pair the isMirroring observer reports, in
// order.
class TaruMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual time and the fake window server are set before the tool exists, so the tool is
    // created against them from the start.
    loop().setVirtualTime(true);
    kx::platform::setWindowServerForTesting(windows);
    run([&] {
      tool = KXTaruMirrorTool::create(loop());
      parts.install(*tool);
      tool->setDelegate(delegate);
      tool->observeIsMirroring([this](bool o, bool n) { changes.emplace_back(o, n); });
    });
  }
  void TearDown() override {
    // The tool is released on the loop, and the drain then runs whatever that release queued. Only
    // after that are virtual time and the window-server hook undone, so no queued callback runs
    // against the next test's state.
    run([&] { tool.reset(); });
    loop().drain();
    loop().setVirtualTime(false);
    kx::platform::setWindowServerForTesting(nullptr);
  }
  // Tests read variables set inside fn right after run returns, e.g. mirroring() below. They rely
  // on sync having executed fn by then.
  void run(const std::function<void()>& fn) { loop().sync(fn); }
  void advance(double seconds) {
    // Draining after the clock moves lets timers due within the span, and the work they queue,
    // finish before the test asserts. For example, advance(9.9) followed by advance(0.2) straddles
    // the 10 s start timer.
    loop().advance(seconds);
    loop().drain();
  }
  kx::KXBoolErrorBlock record(std::shared_ptr<Outcome> o, std::vector<std::string>* order = nullptr,
                              std::string name = {}) {
    // The completion holds the Outcome by shared_ptr, so it stays valid however late the tool
    // calls it. Each call overwrites ok and error with the latest values and bumps the count.
    return [o, order, name](bool ok, std::optional<Error> e) {
      ++o->calls;
      o->ok = ok;
      o->error = std::move(e);
      if (order) order->push_back(name);
    };
  }
  // Returns as soon as startMirrorTvWith returns: calls is 1 for a start refused on the spot and 0
  // while the start is still pending.
  std::shared_ptr<Outcome> start(const std::shared_ptr<KXServiceModel>& model) {
    auto o = std::make_shared<Outcome>();
    run([&] { tool->startMirrorTvWith(model, record(o)); });
    return o;
  }
  std::shared_ptr<Outcome> stop() {
    auto o = std::make_shared<Outcome>();
    run([&] { tool->stopMirrorCompleteBlock(record(o)); });
    return o;
  }
  // A start that reaches connection-up (and, unless system mirroring, the
  // mirror session's start).
  std::shared_ptr<Outcome> startConnected(const std::shared_ptr<KXServiceModel>& model) {
    auto o = start(model);
    run([&] { parts.connection->bringUp(); });
    return o;
  }
  std::shared_ptr<Outcome> startMirroring(const std::shared_ptr<KXServiceModel>& model) {
    auto o = startConnected(model);
    // The success may be handed to the loop as queued work, so the drain below is needed before
    // the completion and the isMirroring change can be observed.
    run([&] { parts.mirror->succeed(); });
    loop().drain();
    return o;
  }
  void report(const Array& entries) {
    run([&] { tool->corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync("10.0.0.7", Value(entries)); });
  }
  static Value entry(const std::string& ip, int64_t status, int64_t extra, int64_t isNear = 0) {
    return Value(Dictionary{{"ip", Value(ip)}, {"status", Value(status)}, {"extra", Value(extra)},
                            {"isNear", Value(isNear)}});
  }
  bool mirroring() {
    bool m = false;
    run([&] { m = tool->isMirroring(); });
    return m;
  }

  // Shared with the platform hook in SetUp; tests register castable windows on it through
  // setWindow.
  std::shared_ptr<kx::testing::FakeWindowServer> windows = std::make_shared<kx::testing::FakeWindowServer>();
  FakeTaruParts parts;
  std::shared_ptr<RecordingTaruMirrorDelegate> delegate = std::make_shared<RecordingTaruMirrorDelegate>();
  std::shared_ptr<KXTaruMirrorTool> tool;
  std::vector<std::pair<bool, bool>> changes;
};

// --- start ---------------------------------------------------------------------

TEST_F(TaruMirror, SecondStartWhilePendingIsRefusedWith4000AndTheFirstGoesOn) {
  // The first start is still pending (no completion yet) when the second arrives, so the second is
  // refused synchronously. Only the first address ever reaches the fake connection.
  auto first = start(receiver("10.0.0.7"));
  auto second = start(receiver("10.0.0.9"));
  EXPECT_EQ(first->calls, 0);
  ASSERT_EQ(second->calls, 1);
  EXPECT_FALSE(second->ok);
  EXPECT_EQ(second->code(), 4000);
  EXPECT_EQ(second->text(), "投屏繁忙");
  EXPECT_EQ(second->error->domain, "NSCocoaErrorDomain");
  ASSERT_EQ(parts.connection->devices.size(), 1u);
  EXPECT_EQ(parts.connection->devices[0]->ipAddress, "10.0.0.7");

  // Separate run calls model the connection coming up and the mirror reporting success as distinct
  // loop turns. The drain then lets the queued completion run.
  run([&] { parts.connection->bringUp(); });
  run([&] { parts.mirror->succeed(); });
  loop().drain();
  EXPECT_EQ(first->calls, 1);
  EXPECT_TRUE(first->ok);
  EXPECT_FALSE(first->error);
}

TEST_F(TaruMirror, StartWhileMirroringIsRefusedWith4005AndLeavesTheCastAlone) {
  auto first = startMirroring(receiver("10.0.0.7"));
  ASSERT_TRUE(first->ok);
  // An unchanged mirror stop count is the proof that the refused second start did not touch the
  // running cast.
  int stopsBefore = parts.mirror->stops;
  auto second = start(receiver("10.0.0.9"));
  EXPECT_EQ(second->code(), 4005);
  EXPECT_EQ(second->text(), "打开投屏失败，因为投屏已经打开了");
  EXPECT_TRUE(mirroring());
  EXPECT_EQ(parts.mirror->stops, stopsBefore);
  EXPECT_EQ(parts.connection->devices.size(), 1u);
}

TEST_F(TaruMirror, StartWithoutReceiverIsRefusedAtOnce) {
  // A null receiver completes at once with 4004. isStartPending being false is what lets the next
  // real start become pending (calls 0) and connect exactly one device.
  auto o = start(nullptr);
  ASSERT_EQ(o->calls, 1);
  EXPECT_EQ(o->code(), 4004);
  run([&] { EXPECT_FALSE(tool->isStartPending()); });
  // Nothing is left pending: a real start goes through.
  auto next = start(receiver("10.0.0.7"));
  EXPECT_EQ(next->calls, 0);
  EXPECT_EQ(parts.connection->devices.size(), 1u);
}

TEST_F(TaruMirror, WindowIdMustBeACastableWindow) {
  // Only window 77 is registered with the fake server. Both the unregistered 78 and -1 are refused
  // with 4007 before any connection is made, which is why parts.connection stays null across both
  // loop turns.
  windows->setWindow(77, kx::testing::solidImage(100, 80, 0x336699));
  for (int64_t id : {int64_t{78}, int64_t{-1}}) {
    run([&] { tool->setMirScreenId(id); });
    auto o = start(receiver("10.0.0.7"));
    ASSERT_EQ(o->calls, 1) << id;
    EXPECT_EQ(o->code(), 4007) << id;
    EXPECT_EQ(o->text(), "打开投屏失败，选择的投屏窗口ID不存在");
    EXPECT_EQ(parts.connection, nullptr) << "a refused start connects nothing";
  }
  run([&] { tool->setMirScreenId(77); });
  auto ok = start(receiver("10.0.0.7"));
  EXPECT_EQ(ok->calls, 0);
  // After the accepted start with window 77, appWindowList is expected to hold two entries.
  run([&] { EXPECT_EQ(tool->appWindowList().size(), 2u); });
  // Every id handed to setMirScreenId, refused ones included, is expected to reach the fake mirror
  // in call order.
  EXPECT_EQ(parts.mirror->screenIds, (std::vector<int64_t>{78, -1, 77}));
}

TEST_F(TaruMirror, MainScreenStartBuildsNoWindowList) {
  // With no screen id set, the start stays pending and the window list is never filled.
  auto o = start(receiver("10.0.0.7"));
  EXPECT_EQ(o->calls, 0);
  run([&] { EXPECT_TRUE(tool->appWindowList().empty()); });
}

TEST_F(TaruMirror, ConnectsOnCorvexPortElseOnRaopPort) {
  // corvexport and raopPort are expected to carry 7001 and 7000 unchanged from the model.
  start(receiver("10.0.0.7", 7000, 7001));
  EXPECT_EQ(parts.connection->devices.back()->apkModel->corvexport, 7001);
  EXPECT_EQ(parts.connection->devices.back()->apkModel->raopPort, 7000);
  // Ten seconds lets the first start end on its timer, so the tool is idle and accepts the second
  // start.
  advance(10);
  // With corvexPort 0 the device's corvexport takes the RAOP port instead: 7200 here.
  start(receiver("10.0.0.8", 7200, 0));
  EXPECT_EQ(parts.connection->devices.back()->ipAddress, "10.0.0.8");
  EXPECT_EQ(parts.connection->devices.back()->apkModel->corvexport, 7200);
}

TEST_F(TaruMirror, ConnectionErrorTearsDownAtOnceAndTheStartEndsAt10sWith4001) {
  auto o = start(receiver("10.0.0.7"));
  int publisherStops = parts.publisher->stops;
  // The connection failure stops the publisher at once but does not complete the start. The start
  // stays pending, which is why the start in between is refused with 4000.
  run([&] { parts.connection->fail(Error::make("ZWCorvexConnectionErrorDomain", -2001, "refused")); });
  EXPECT_EQ(parts.publisher->stops, publisherStops + 1) << "teardown at once";
  EXPECT_EQ(o->calls, 0);
  auto meanwhile = start(receiver("10.0.0.9"));
  EXPECT_EQ(meanwhile->code(), 4000);
  // 9.9 s leaves the start untouched; another 0.2 s, 10.1 s in all, passes the 10 s timer and
  // completes it with 4001.
  advance(9.9);
  EXPECT_EQ(o->calls, 0);
  advance(0.2);
  ASSERT_EQ(o->calls, 1);
  EXPECT_FALSE(o->ok);
  EXPECT_EQ(o->code(), 4001);
  EXPECT_EQ(o->text(), "投屏超时失败");
  // Idle again: a new start is accepted.
  EXPECT_EQ(start(receiver("10.0.0.9"))->calls, 0);
}

TEST_F(TaruMirror, ReceiverThatNeverAnswersEndsWith4001AfterTheTeardown) {
  auto o = std::make_shared<Outcome>();
  int stopsSeenByCompletion = -1;
  run([&] {
    // The completion samples the publisher's stop count when it runs. Expecting one more stop than
    // right after the start proves the teardown happened before the completion was called.
    tool->startMirrorTvWith(receiver("10.0.0.7"), [&, o](bool ok, std::optional<Error> e) {
      stopsSeenByCompletion = parts.publisher->stops;
      ++o->calls;
      o->ok = ok;
      o->error = e;
    });
  });
  int stopsAfterStart = parts.publisher->stops;
  advance(10);
  EXPECT_EQ(o->code(), 4001);
  EXPECT_EQ(stopsSeenByCompletion, stopsAfterStart + 1) << "the teardown runs before the completion";
}

TEST_F(TaruMirror, BusyReceiverEndsTheStartWith4003AndTheTimerStaysSilent) {
  auto o = startConnected(receiver("10.0.0.7"));
  // Only the busy error -2402 ends the start from the mirror's failure. It completes with 4003 and
  // disconnects, and running past 10 s then shows the timer no longer fires.
  run([&] { parts.mirror->fail(Error::make("ZWCorvexConnectionErrorDomain", -2402, "busy")); });
  ASSERT_EQ(o->calls, 1);
  EXPECT_EQ(o->code(), 4003);
  EXPECT_EQ(o->text(), "投屏失败，接收端正在投屏中,是否允许抢占0");
  EXPECT_FALSE(parts.connection->connected);
  advance(11);
  EXPECT_EQ(o->calls, 1);
}

TEST_F(TaruMirror, OtherMirrorErrorsLeaveTheStartToItsTimer) {
  auto o = startConnected(receiver("10.0.0.7"));
  // Any other mirror error, -2400 here, leaves the start pending until its timer completes it with
  // 4001.
  run([&] { parts.mirror->fail(Error::make("ZWCorvexConnectionErrorDomain", -2400, "setup failed")); });
  EXPECT_EQ(o->calls, 0);
  advance(10);
  EXPECT_EQ(o->code(), 4001);
}

TEST_F(TaruMirror, OccupyAndRefusalAnswers) {
  auto o = startConnected(receiver("10.0.0.7"));
  // The 4002 message and the 4003 message above differ only in the final digit: 1 here after
  // responseCastingOccupy(true), 0 for the busy mirror error.
  run([&] { tool->responseCastingOccupy(true); });
  EXPECT_EQ(o->code(), 4002);
  EXPECT_EQ(o->text(), "投屏失败，接收端正在投屏中,是否允许抢占1");
  // Running the clock past 10 s lets any timer from the first start fire before a second start is
  // issued.
  advance(10);
  auto refused = startConnected(receiver("10.0.0.7"));
  run([&] { tool->responseCastingNoAllowCast(); });
  EXPECT_EQ(refused->code(), 4008);
  EXPECT_EQ(refused->text(), "投屏失败，不允许投屏到该设备");
  // With no start pending both do nothing.
  run([&] {
    // With no start pending, neither answer completes anything, so the refused start's count stays
    // at 1.
    tool->responseCastingOccupy(false);
    tool->responseCastingNoAllowCast();
  });
  EXPECT_EQ(refused->calls, 1);
}

TEST_F(TaruMirror, SuccessReportedTwiceCompletesOnceAndRaisesIsMirroringOnce) {
  auto o = startConnected(receiver("10.0.0.7"));
  run([&] {
    // The success and the own-cast report arrive in the same loop turn. Both are ways to complete
    // the start, yet the checks below expect one completion and one {false, true} change.
    parts.mirror->succeed();
    // The receiver's own-cast report right behind it.
    tool->corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync("10.0.0.7", Value(Array{entry("10.0.0.5", 1, 0, 1)}));
  });
  loop().drain();
  EXPECT_EQ(o->calls, 1);
  EXPECT_TRUE(o->ok);
  EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{false, true}}));
  // A further 10 s without a second completion shows the success cancelled the start timer.
  advance(10);
  EXPECT_EQ(o->calls, 1) << "the start timer was cancelled";
  EXPECT_TRUE(mirroring());
}

TEST_F(TaruMirror, IsMirroringRisesBeforeTheCompletion) {
  bool mirroringAtCompletion = false;
  run([&] {
    tool->startMirrorTvWith(receiver("10.0.0.7"),
                            [&](bool, std::optional<Error>) { mirroringAtCompletion = tool->isMirroring(); });
    parts.connection->bringUp();
  });
  // The success comes from another thread and reaches the loop only through the drain that follows
  // the join.
  std::thread capture([&] { parts.mirror->succeed(); });
  capture.join();
  loop().drain();
  EXPECT_TRUE(mirroringAtCompletion);
}

TEST_F(TaruMirror, SuccessQueuedFromAnotherThreadIsDroppedAfterATeardown) {
  auto o = startConnected(receiver("10.0.0.7"));
  auto s = std::make_shared<Outcome>();
  run([&] {
    // The capture thread reports while the main loop is busy stopping.
    std::thread capture([&] { parts.mirror->succeed(); });
    capture.join();
    tool->stopMirrorCompleteBlock(record(s));
  });
  loop().drain();
  EXPECT_EQ(o->calls, 1);
  // Stopping a connected, pending start ends the start with 4001 and the stop with 4006, as in the
  // stop tests below. No isMirroring change is recorded.
  EXPECT_EQ(o->code(), 4001);
  EXPECT_EQ(s->code(), 4006);
  EXPECT_FALSE(mirroring()) << "a stopped cast must not read as casting";
  EXPECT_TRUE(changes.empty());
}

TEST_F(TaruMirror, ConnectionUpSendsUserInfoRelayListReverseControlThenStartsTheMirror) {
  auto extra = receiver("10.0.0.8", 7000);
  run([&] {
    std::optional<Error> e;
    // Adding while idle only records the receiver; it is sent later in the relay list once the
    // connection comes up.
    tool->addCastRemoteDevice(extra, &e);
    EXPECT_FALSE(e);
    tool->infoDic().set("userId", Value("u-42"));
    tool->infoDic().set("department", Value("Sales"));
    tool->setAudioModel(2);
  });
  EXPECT_EQ(parts.connection, nullptr) << "adding while idle sends nothing";
  startConnected(receiver("10.0.0.7"));
  auto& c = *parts.connection;
  EXPECT_EQ(c.passthControlTaken, 1);
  ASSERT_TRUE(c.uuId);
  // The test expects a 32-character uuId on the connection.
  EXPECT_EQ(c.uuId->size(), 32u);
  ASSERT_EQ(c.userInfos.size(), 1u);
  EXPECT_EQ(c.userInfos[0].first, "u-42");
  EXPECT_EQ(c.userInfos[0].second, "Sales");
  ASSERT_EQ(c.relayLists.size(), 1u);
  // The extra receiver added beforehand goes out as a relay list of type 1 holding just that
  // receiver.
  EXPECT_EQ(c.relayLists[0].second, 1);
  ASSERT_EQ(c.relayLists[0].first.size(), 1u);
  EXPECT_EQ(c.relayLists[0].first[0]["ip"].stringValue(), "10.0.0.8");
  EXPECT_EQ(c.reverseControlRequests, 1);
  // The audio model set through setAudioModel reaches the mirror session's info, and the session
  // is started once on the same connection.
  EXPECT_EQ(parts.mirror->info.at("audioModel"), Value(2));
  EXPECT_EQ(parts.mirror->connection, parts.connection);
  EXPECT_EQ(parts.mirror->starts, 1);
}

TEST_F(TaruMirror, MissingUserInfoIsSentAsSpacesOnlyWhenBothAreMissing) {
  startConnected(receiver("10.0.0.7"));
  ASSERT_EQ(parts.connection->userInfos.size(), 1u);
  // With neither userId nor department set, both are sent as a single space.
  EXPECT_EQ(parts.connection->userInfos[0].first, " ");
  EXPECT_EQ(parts.connection->userInfos[0].second, " ");
  EXPECT_TRUE(parts.connection->relayLists.empty()) << "no extra receivers, no relay list";
  // Lets the first start end on its timer so the next start is accepted. infoDic keeps its values
  // across starts.
  advance(10);
  run([&] { tool->infoDic().set("userId", Value("u-42")); });
  startConnected(receiver("10.0.0.7"));
  ASSERT_EQ(parts.connection->userInfos.size(), 2u);
  EXPECT_EQ(parts.connection->userInfos[1].first, "u-42");
  // With only userId set, department is sent absent, not as a space; the single-space form applies
  // only when both are missing.
  EXPECT_EQ(parts.connection->userInfos[1].second, std::nullopt);
}

// --- stop and teardown -----------------------------------------------------------

TEST_F(TaruMirror, StopWhileConnectedAndPendingEndsTheStartWith4001ThenTheStopWith4006) {
  std::vector<std::string> order;
  auto o = std::make_shared<Outcome>(), s = std::make_shared<Outcome>();
  run([&] {
    // The shared order vector shows the start's completion runs before the stop's.
    tool->startMirrorTvWith(receiver("10.0.0.7"), record(o, &order, "start"));
    parts.connection->bringUp();
    tool->stopMirrorCompleteBlock(record(s, &order, "stop"));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(o->code(), 4001);
  EXPECT_EQ(s->code(), 4006);
  EXPECT_EQ(s->text(), "关闭投屏失败，因为投屏已经处于关闭状态");
  EXPECT_FALSE(parts.connection->connected);
  // After the stop the start timer must not complete the start a second time.
  advance(10);
  EXPECT_EQ(o->calls, 1);
}

TEST_F(TaruMirror, StopWhenIdleCompletesYes) {
  auto s = stop();
  EXPECT_EQ(s->calls, 1);
  EXPECT_TRUE(s->ok);
  EXPECT_FALSE(s->error);
  // A null completion is accepted; the stop then only tears down.
  run([&] { tool->stopMirrorCompleteBlock(nullptr); });  // without a completion: only the teardown
}

TEST_F(TaruMirror, StopWhileConnectingCompletesYesAndTheStartEndsWithItsTimer) {
  auto o = start(receiver("10.0.0.7"));
  // Stopping before the connection comes up succeeds, yet the start is left to its timer. Compare
  // the connected case above, where the stop ends the start at once with 4001.
  auto s = stop();
  EXPECT_TRUE(s->ok);
  EXPECT_EQ(o->calls, 0);
  advance(10);
  EXPECT_EQ(o->code(), 4001);
}

TEST_F(TaruMirror, StopOfARunningCastTearsDownEverything) {
  auto main = receiver("10.0.0.7");
  startMirroring(main);
  run([&] {
    // Builds the fullest running state before the stop: an extra receiver, a reverse-control
    // answer on port 7200, and suspension, which reaches the mirror as one suspend.
    tool->addCastRemoteDevice(receiver("10.0.0.8"));
    tool->corvexPassthReverseSocketEventReverseControlBodyDic("10.0.0.7", Dictionary{{"rcPort", Value(7200)},
                                                                                      {"status", Value(0)}});
    tool->setSuspended(true);
  });
  // Status 1 with reason 200 for the extra receiver is expected to place it among the casting
  // receivers, one of the lists the teardown must then empty.
  report(Array{entry("10.0.0.8", 1, 200)});
  EXPECT_EQ(parts.mirror->suspends, 1);
  auto s = stop();
  EXPECT_TRUE(s->ok);
  // The stop adds exactly one change, the fall to false, after the rise.
  EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}));
  EXPECT_FALSE(parts.connection->connected);
  EXPECT_GE(parts.mirror->stops, 1);
  EXPECT_EQ(parts.reverse->disconnects, 1);
  run([&] {
    // The teardown clears suspension, both receiver lists and the service model. It does so
    // without calling resume on the mirror session.
    EXPECT_FALSE(tool->suspended());
    EXPECT_TRUE(tool->allAddRemoteDeviceAry().empty());
    EXPECT_TRUE(tool->allCastingRemoteDeviceAry().empty());
    EXPECT_EQ(tool->serviceModel(), nullptr);
  });
  EXPECT_EQ(parts.mirror->resumes, 0) << "the teardown does not tell the mirror session";
}

TEST_F(TaruMirror, LossOfARunningCastFallsOnceAndKeepsNothing) {
  startMirroring(receiver("10.0.0.7"));
  run([&] {
    // Error, loss and end of session arrive in one loop turn; the tool is expected to fall once
    // and keep no service model.
    parts.connection->fail(Error::make("ZWCorvexConnectionErrorDomain", -2003, "lost"));
    parts.connection->lose();
    parts.mirror->end();
  });
  EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}));
  run([&] { EXPECT_EQ(tool->serviceModel(), nullptr); });
  EXPECT_TRUE(stop()->ok) << "a stop after the loss is a plain teardown";
}

// --- extra receivers -------------------------------------------------------------

TEST_F(TaruMirror, AddRefusals) {
  auto main = receiver("10.0.0.7", 7000);
  // The main start is left pending; the duplicate check below covers its receiver anyway.
  start(main);
  auto extra = receiver("10.0.0.8", 7000);
  auto noIp = receiver("", 7000);
  auto noPort = receiver("10.0.0.9", 0);
  // The table covers a null model (4105), an empty address or port 0 (4106), and the main or an
  // already added receiver at the same address and RAOP port (4107).
  struct Case {
    std::shared_ptr<KXServiceModel> model;
    int64_t code;
    const char* text;
  } cases[] = {
      {nullptr, 4105, "远端设备模型为空"},
      {noIp, 4106, "远端设备模型属性参数异常"},
      {noPort, 4106, "远端设备模型属性参数异常"},
      {receiver("10.0.0.7", 7000), 4107, "添加远端设备失败，因为已在投屏中或准备投屏"},
      {receiver("10.0.0.8", 7000), 4107, "添加远端设备失败，因为已在投屏中或准备投屏"},
  };
  run([&] { tool->addCastRemoteDevice(extra); });
  for (auto& c : cases) {
    std::optional<Error> e;
    run([&] { tool->addCastRemoteDevice(c.model, &e); });
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message(), c.text);
  }
  std::optional<Error> e;
  // The same address with RAOP port 7300 is accepted, so a duplicate here means the same address
  // and the same RAOP port.
  run([&] { tool->addCastRemoteDevice(receiver("10.0.0.8", 7300), &e); });
  EXPECT_FALSE(e) << "the same address with another RAOP port is another receiver";
  run([&] { EXPECT_EQ(tool->allAddRemoteDeviceAry().size(), 2u); });
}

TEST_F(TaruMirror, AddWhileConnectedSendsType1ThenType2OnceOneCasts) {
  startMirroring(receiver("10.0.0.7"));
  auto& lists = parts.connection->relayLists;
  // While connected and with no extra receiver casting yet, an add goes out as relay type 1.
  run([&] { tool->addCastRemoteDevice(receiver("10.0.0.8")); });
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].second, 1);
  report(Array{entry("10.0.0.8", 1, 200)});
  run([&] { tool->addCastRemoteDevice(receiver("10.0.0.9")); });
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].second, 2);
  ASSERT_EQ(lists[1].first.size(), 1u);
  // The description sends the port as a string and the code number as pinCode.
  EXPECT_EQ(lists[1].first[0], Value(Dictionary{{"ip", Value("10.0.0.9")},
                                                {"port", Value("7000")},
                                                {"pinCode", Value("123456")},
                                                {"name", Value("Room 10.0.0.9")}}));
}

TEST_F(TaruMirror, DescriptionsEndAtTheFirstAbsentValue) {
  auto full = receiver("10.0.0.8", 7002);
  auto noCode = receiver("10.0.0.9", 7003);
  // Without a code number the description stops after ip and port, dropping name although name is
  // set.
  noCode->codeNumber.reset();
  auto noName = receiver("10.0.0.10", 7004);
  noName->name.reset();
  Array out;
  run([&] { out = tool->getPassthServiceInfoAryWithServiceModelAry({full, noCode, noName}); });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].asDictionary()->size(), 4u);
  EXPECT_EQ(out[1], Value(Dictionary{{"ip", Value("10.0.0.9")}, {"port", Value("7003")}}));
  // Without a name the description keeps ip, port and pinCode; the full model yields all four
  // keys.
  EXPECT_EQ(out[2], Value(Dictionary{{"ip", Value("10.0.0.10")}, {"port", Value("7004")}, {"pinCode", Value("123456")}}));
}

TEST_F(TaruMirror, RemoveRefusalsAndTheMainReceiverStopsTheCast) {
  auto main = receiver("10.0.0.7", 7000);
  startMirroring(main);
  struct Case {
    std::shared_ptr<KXServiceModel> model;
    int64_t code;
    const char* text;
  } cases[] = {
      {nullptr, 4105, "远端设备模型为空"},
      {receiver("", 7000), 4106, "远端设备模型属性参数异常"},
      {receiver("10.0.0.8", 7000), 4110, "移除远端设备失败，因为不在投屏中"},
  };
  for (auto& c : cases) {
    std::optional<Error> e;
    run([&] { tool->removeCastRemoteDevice(c.model, &e); });
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message(), c.text);
  }
  // The port plays no part in the address check.
  std::optional<Error> e;
  // Port 0, which add refuses with 4106, passes removal's parameter check and is refused only by
  // the address check.
  run([&] { tool->removeCastRemoteDevice(receiver("10.0.0.8", 0), &e); });
  EXPECT_EQ(e->code, 4110);
  EXPECT_TRUE(mirroring());

  e.reset();
  // Removing the main receiver's address returns no error and ends the whole cast.
  run([&] { tool->removeCastRemoteDevice(receiver("10.0.0.7", 7000), &e); });
  EXPECT_FALSE(e);
  EXPECT_FALSE(mirroring()) << "removing the main receiver stops the cast";
  EXPECT_FALSE(parts.connection->connected);
}

TEST_F(TaruMirror, RemoveWhileConnectedWaitsForReason110) {
  startMirroring(receiver("10.0.0.7"));
  auto extra = receiver("10.0.0.8");
  run([&] { tool->addCastRemoteDevice(extra); });
  report(Array{entry("10.0.0.8", 1, 200)});
  // While connected, removal sends relay type 3 but keeps the receiver in the added list until the
  // receiver confirms.
  run([&] { tool->removeCastRemoteDevice(receiver("10.0.0.8")); });
  auto& lists = parts.connection->relayLists;
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].second, 3);
  run([&] { EXPECT_EQ(tool->allAddRemoteDeviceAry().size(), 1u); });
  // Reason 110 confirms the removal: both lists empty and the delegate hears "removed".
  report(Array{entry("10.0.0.8", 0, 110)});
  run([&] {
    EXPECT_TRUE(tool->allAddRemoteDeviceAry().empty());
    EXPECT_TRUE(tool->allCastingRemoteDeviceAry().empty());
  });
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"added 10.0.0.8", "removed 10.0.0.8"}));
  // The report's state is written into the caller's own model object: state 1 with reason 110
  // here.
  EXPECT_EQ(extra->deviceState, 1);
  EXPECT_EQ(extra->stateReason, 110);
}

TEST_F(TaruMirror, RemoveWhileNotConnectedRemovesAtOnce) {
  run([&] {
    tool->addCastRemoteDevice(receiver("10.0.0.8"));
    tool->addCastRemoteDevice(receiver("10.0.0.9"));
    // Without a connection, removal tells the delegate at once and sends nothing.
    tool->removeCastRemoteDevice(receiver("10.0.0.8"));
  });
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"removed 10.0.0.8"}));
  // removeAll reports each receiver still added, here only 10.0.0.9.
  run([&] { tool->removeAllCastRemoteDevice(); });
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"removed 10.0.0.8", "removed 10.0.0.9"}));
  run([&] { EXPECT_TRUE(tool->allAddRemoteDeviceAry().empty()); });
}

TEST_F(TaruMirror, RemoveAllWhileConnectedSendsType3EvenWhenEmpty) {
  startMirroring(receiver("10.0.0.7"));
  // removeAll while connected sends a type 3 list even when it is empty, and tells the delegate
  // nothing.
  run([&] { tool->removeAllCastRemoteDevice(); });
  ASSERT_EQ(parts.connection->relayLists.size(), 1u);
  EXPECT_EQ(parts.connection->relayLists[0].second, 3);
  EXPECT_TRUE(parts.connection->relayLists[0].first.empty());
  EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(TaruMirror, ReceiverStateReportsFollowTheReasonTable) {
  struct Case {
    int64_t status, reason;
    bool wasCasting;
    std::string call;  // empty: nothing told
    const char* text;
  } cases[] = {
      {0, 101, false, "failure 10.0.0.8 4108", "添加远端设备失败，连接远端失败"},
      {0, 102, false, "failure 10.0.0.8 4109", "添加远端设备失败，因为不允许抢占"},
      {0, 110, true, "removed 10.0.0.8", nullptr},
      {0, 111, false, "abnormal 10.0.0.8 4112", "远端设备断开，从远端主动断开"},
      {0, 112, true, "abnormal 10.0.0.8 4111", "远端设备断开，被其它设备抢占"},
      {0, 112, false, "", nullptr},
      {0, 113, true, "abnormal 10.0.0.8 4113", "远端设备断开，从服务器后台控制断开"},
      {0, 113, false, "", nullptr},
      {0, 114, true, "abnormal 10.0.0.8 4110", "移除远端设备失败，因为不在接受端远端设备列表中"},
      {0, 114, false, "", nullptr},
      {0, 199, false, "abnormal 10.0.0.8 4114", "远端设备断开，未知断开"},
      {0, 105, true, "abnormal 10.0.0.8 4114", "远端设备断开，未知断开"},
      {0, 200, true, "abnormal 10.0.0.8 4114", "远端设备断开，未知断开"},
  };
  startMirroring(receiver("10.0.0.7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    delegate->calls.clear();
    delegate->errors.clear();
    run([&] { tool->addCastRemoteDevice(receiver("10.0.0.8")); });
    if (c.wasCasting) report(Array{entry("10.0.0.8", 1, 200)});
    delegate->calls.clear();
    report(Array{entry("10.0.0.8", c.status, c.reason)});
    EXPECT_EQ(delegate->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    if (c.text) {
      ASSERT_EQ(delegate->errors.size(), 1u);
      EXPECT_EQ(delegate->errors[0].message(), c.text);
      EXPECT_EQ(delegate->errors[0].domain, "NSCocoaErrorDomain");
    }
    run([&] {
      // Every row, silent or not, must leave both lists empty, so no row leaks a receiver into the
      // next.
      EXPECT_TRUE(tool->allAddRemoteDeviceAry().empty());
      EXPECT_TRUE(tool->allCastingRemoteDeviceAry().empty());
    });
  }
}

TEST_F(TaruMirror, ReportsForUnknownReceiversOrRepeatedSuccessTellNothing) {
  startMirroring(receiver("10.0.0.7"));
  auto extra = receiver("10.0.0.8");
  run([&] { tool->addCastRemoteDevice(extra); });
  // Reports for an address never added tell the delegate nothing.
  report(Array{entry("10.0.0.99", 1, 200), entry("10.0.0.99", 0, 111)});
  EXPECT_TRUE(delegate->calls.empty());
  // A repeated casting report adds no second "added". A later status-1 report with reason 150 only
  // updates the model, to state 2 and reason 150.
  report(Array{entry("10.0.0.8", 1, 200), entry("10.0.0.8", 1, 200), entry("10.0.0.8", 1, 150)});
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"added 10.0.0.8"}));
  EXPECT_EQ(extra->deviceState, 2);
  EXPECT_EQ(extra->stateReason, 150);
  // Malformed reports are ignored.
  run([&] {
    // A non-list value and list elements that are not dictionaries, or whose ip is not a string,
    // are ignored without touching the cast.
    tool->corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync("10.0.0.7", Value("not a list"));
    tool->corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(
        "10.0.0.7", Value(Array{Value(5), Value(Array{}), Value(Dictionary{{"ip", Value(Array{})}})}));
  });
  EXPECT_EQ(delegate->calls.size(), 1u);
  EXPECT_TRUE(mirroring());
}

TEST_F(TaruMirror, OwnCastReportsCompleteAPendingStartOrTearDown) {
  auto o = startConnected(receiver("10.0.0.7"));
  // This machine's own-cast report (isNear 1, status 1) completes the pending start with success.
  report(Array{entry("10.0.0.5", 1, 0, 1)});
  loop().drain();
  EXPECT_TRUE(o->ok);
  EXPECT_TRUE(mirroring());
  // The same report with status 0 tears the cast down.
  report(Array{entry("10.0.0.5", 0, 0, 1)});
  EXPECT_FALSE(mirroring());
  EXPECT_FALSE(parts.connection->connected);
}

TEST_F(TaruMirror, ConnectAnswerTellsWhetherTheReceiverRelays) {
  auto main = receiver("10.0.0.7");
  start(main);
  run([&] {
    // The first sm list contains an 8,1 pair and is reported as relay. The one without it, a
    // missing sm, and a non-string sm are all reported as no-relay.
    tool->corvexPassthReverseSocketConnectBodyDic("10.0.0.7", Dictionary{{"sm", Value("-1,1;3,1;4,2;8,1;9,1")}});
    tool->corvexPassthReverseSocketConnectBodyDic("10.0.0.7", Dictionary{{"sm", Value("-1,1;3,1;4,2;9,1")}});
    tool->corvexPassthReverseSocketConnectBodyDic("10.0.0.7", Dictionary{});
    tool->corvexPassthReverseSocketConnectBodyDic("10.0.0.7", Dictionary{{"sm", Value(8)}});
  });
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"prepare 10.0.0.7 relay", "prepare 10.0.0.7 no-relay",
                                                       "prepare 10.0.0.7 no-relay", "prepare 10.0.0.7 no-relay"}));
}

// A reverse-control connect may still be under way when the cast ends
// (the receiver's port is slow to accept): every teardown withdraws it.
TEST_F(TaruMirror, EveryTeardownEndsReverseControlAlsoWhileItIsConnecting) {
  // Three ways a cast ends: a stop, a lost connection and the mirror session ending. Each cycle
  // starts a fresh cast on the same tool, which works because each end leaves it idle.
  const std::function<void()> ends[] = {
      [&] { EXPECT_TRUE(stop()->ok); },
      [&] { run([&] { parts.connection->lose(); }); },
      [&] { run([&] { parts.mirror->end(); }); },
  };
  int expected = 0;
  for (auto& end : ends) {
    startMirroring(receiver("10.0.0.7"));
    run([&] {
      tool->corvexPassthReverseSocketEventReverseControlBodyDic("10.0.0.7", Dictionary{{"rcPort", Value(7200)},
                                                                                        {"status", Value(0)}});
    });
    // Marks the reverse-control fake as not yet connected, so each end must withdraw a connect
    // that is still under way.
    parts.reverse->connected = false;  // still connecting
    const int before = parts.reverse->disconnects;
    end();
    EXPECT_FALSE(mirroring());
    EXPECT_GT(parts.reverse->disconnects, before) << "case " << expected;
    ++expected;
  }
}

TEST_F(TaruMirror, ReverseControlAnswerConnectsToTheDeliveringSocketsAddress) {
  startMirroring(receiver("10.0.0.7"));
  run([&] {
    // An answer without rcPort, or with status 1, connects nothing.
    tool->corvexPassthReverseSocketEventReverseControlBodyDic("10.0.0.70", Dictionary{{"status", Value(0)}});
    tool->corvexPassthReverseSocketEventReverseControlBodyDic("10.0.0.70",
                                                              Dictionary{{"rcPort", Value(7200)}, {"status", Value(1)}});
    tool->corvexPassthReverseSocketEventReverseControlBodyDic("10.0.0.70",
                                                              Dictionary{{"rcPort", Value(7200)}, {"status", Value(0)}});
  });
  EXPECT_EQ(parts.reverse->connects, (std::vector<std::pair<std::string, int64_t>>{{"10.0.0.70", 7200}}));
  EXPECT_TRUE(mirroring()) << "a refused reverse control leaves the cast alone";
}

// --- system mirroring --------------------------------------------------------------

TEST_F(TaruMirror, SystemMirroringPublishesAndCompletesWith4048NeverWithSuccess) {
  run([&] { tool->setIsSystemMirroring(true); });
  auto m = receiver("10.0.0.7", 7000, 7001);
  auto o = startConnected(m);
  // With system mirroring, connection-up leads to a publication instead of a mirror session.
  EXPECT_EQ(parts.mirror, nullptr) << "no mirror session with system mirroring";
  ASSERT_EQ(parts.publisher->publications.size(), 1u);
  auto& p = parts.publisher->publications[0];
  EXPECT_EQ(p.name, "Room 10.0.0.7");
  EXPECT_EQ(p.ip, "10.0.0.7");
  // The video port comes from the model's TARU play port (7100) and the audio port from its RAOP
  // port (7000). The reverse-control request is still sent.
  EXPECT_EQ(p.videoPort, 7100);
  EXPECT_EQ(p.audioPort, 7000);
  EXPECT_EQ(p.videoTXT->size(), 10u);
  EXPECT_EQ(p.audioTXT->size(), 19u);
  EXPECT_EQ(parts.connection->reverseControlRequests, 1);
  // A successful publication completes the start with ok false and 4048. The cast is not yet
  // running, the connection stays up, and running past 10 s shows the timer was cancelled.
  run([&] { parts.publisher->answer(true); });
  ASSERT_EQ(o->calls, 1);
  EXPECT_FALSE(o->ok);
  EXPECT_EQ(o->code(), 4048);
  EXPECT_EQ(o->text(), "dns发布成功,等待系统投屏");
  EXPECT_FALSE(mirroring());
  EXPECT_TRUE(parts.connection->connected) << "the session stays up after the publication";
  advance(10);
  EXPECT_EQ(o->calls, 1);
  // The receiver reports this machine's cast: now it runs.
  report(Array{entry("10.0.0.5", 1, 0, 1)});
  loop().drain();
  EXPECT_TRUE(mirroring());
  EXPECT_EQ(o->calls, 1);
}

TEST_F(TaruMirror, FailedPublicationCompletesWith4047AndTearsNothingDown) {
  run([&] { tool->setIsSystemMirroring(true); });
  auto o = startConnected(receiver("10.0.0.7"));
  // A failed publication completes with 4047 and leaves the connection up.
  run([&] { parts.publisher->answer(false); });
  EXPECT_EQ(o->code(), 4047);
  EXPECT_EQ(o->text(), "dns发布失败");
  EXPECT_TRUE(parts.connection->connected);
}

TEST_F(TaruMirror, PublicationNameFallsBackToTheCastCode) {
  run([&] { tool->setIsSystemMirroring(true); });
  auto m = receiver("10.0.0.7");
  // An empty name falls back to the code number, "123456", as the published name.
  m->name = "";
  startConnected(m);
  EXPECT_EQ(parts.publisher->publications.back().name, "123456");
}

TEST_F(TaruMirror, PublicationWithoutTxtIsNeverAnsweredAndTheStartEndsWith4001) {
  run([&] { tool->setIsSystemMirroring(true); });
  auto m = receiver("10.0.0.7");
  // Without the RAOP TXT, the fake's answer returns false, and the start ends only by its timer.
  m->taruRaopTxt.reset();
  auto o = startConnected(m);
  EXPECT_FALSE(parts.publisher->answer(true));
  advance(10);
  EXPECT_EQ(o->code(), 4001);
}

TEST_F(TaruMirror, LatePublicationAnswerIsOnlyLogged) {
  run([&] { tool->setIsSystemMirroring(true); });
  auto o = startConnected(receiver("10.0.0.7"));
  advance(10);
  ASSERT_EQ(o->code(), 4001);
  // Another start is pending when the first publication's answer arrives.
  auto next = start(receiver("10.0.0.9"));
  run([&] { parts.publisher->answer(true); });
  EXPECT_EQ(o->calls, 1);
  EXPECT_EQ(next->calls, 0) << "an old answer does not complete a new start";
}

TEST_F(TaruMirror, SystemMirroringStopSendsTheOrderAndTearsDownAtOnce) {
  run([&] { tool->setIsSystemMirroring(true); });
  auto m = receiver("10.0.0.7", 7000, 7001);
  startConnected(m);
  run([&] { parts.publisher->answer(true); });
  report(Array{entry("10.0.0.5", 1, 0, 1)});
  loop().drain();
  ASSERT_TRUE(mirroring());

  // The stop sends its order to the receiver's corvex port, 7001, with a 15 s timeout, and tears
  // down without waiting for the answer.
  auto s = stop();
  ASSERT_EQ(parts.orders.orders.size(), 1u);
  auto& order = parts.orders.orders[0];
  EXPECT_EQ(order.ip, "10.0.0.7");
  EXPECT_EQ(order.port, 7001);
  EXPECT_EQ(order.timeout, 15.0);
  EXPECT_EQ(order.infoDic, (Dictionary{{"stage", Value("stop")}, {"media", Value("mirror")}}));
  EXPECT_FALSE(mirroring()) << "teardown without waiting for the answer";
  EXPECT_FALSE(parts.connection->connected);
  EXPECT_EQ(s->calls, 0);
  // The stop completes only when the order is answered, with state 1 meaning success; the second,
  // failing answer is ignored.
  run([&] { parts.orders.answer(Dictionary{{"status", Value(0)}}, 1); });
  EXPECT_EQ(s->calls, 1);
  EXPECT_TRUE(s->ok);
  run([&] { parts.orders.answer(std::nullopt, -1); });
  EXPECT_EQ(s->calls, 1) << "completed once";
}

TEST_F(TaruMirror, StopOrderAnswerOtherThan1Is4050) {
  run([&] { tool->setIsSystemMirroring(true); });
  startConnected(receiver("10.0.0.7"));
  report(Array{entry("10.0.0.5", 1, 0, 1)});
  loop().drain();
  // Every answer state tried other than 1 completes the order with 4050.
  for (int64_t state : {int64_t{0}, int64_t{-1}, int64_t{3}, int64_t{4}, int64_t{5}}) {
    auto o = std::make_shared<Outcome>();
    run([&] {
      tool->stopMirrorOrderFromReciver(record(o));
      parts.orders.answer(std::nullopt, state);
    });
    EXPECT_EQ(o->code(), 4050) << state;
    EXPECT_EQ(o->text(), "关闭投屏失败，请求错误");
  }
}

TEST_F(TaruMirror, SystemMirroringStopWithoutCorvexPortIs4049AndLeavesTheSessionUp) {
  run([&] { tool->setIsSystemMirroring(true); });
  startConnected(receiver("10.0.0.7", 7000, 0));
  report(Array{entry("10.0.0.5", 1, 0, 1)});
  loop().drain();
  ASSERT_TRUE(mirroring());
  // With corvexPort 0 no order can be sent. The stop fails with 4049 and, unlike other stops,
  // leaves the session up and mirroring.
  auto s = stop();
  ASSERT_EQ(s->calls, 1);
  EXPECT_EQ(s->code(), 4049);
  EXPECT_EQ(s->text(), "缺少设备信息，需先通过投屏码请求");
  EXPECT_TRUE(parts.connection->connected);
  EXPECT_TRUE(mirroring());
  EXPECT_TRUE(parts.orders.orders.empty());
  auto direct = std::make_shared<Outcome>();
  // Calling the order directly also gives 4049, but with a longer message than the stop's.
  run([&] { tool->stopMirrorOrderFromReciver(record(direct)); });
  EXPECT_EQ(direct->code(), 4049);
  EXPECT_EQ(direct->text(), "关闭投屏失败，缺少设备信息，需先通过投屏码请求");
}

TEST_F(TaruMirror, SystemMirroringStopAfterPublicationButBeforeTheCastIs4006) {
  run([&] { tool->setIsSystemMirroring(true); });
  startConnected(receiver("10.0.0.7"));
  run([&] { parts.publisher->answer(true); });
  // Published but not yet casting: the stop sends no order, tears down and fails with 4006.
  auto s = stop();
  EXPECT_EQ(s->code(), 4006);
  EXPECT_TRUE(parts.orders.orders.empty());
  EXPECT_FALSE(parts.connection->connected);
}

TEST_F(TaruMirror, StopWithoutCompletionStillSendsTheOrder) {
  run([&] { tool->setIsSystemMirroring(true); });
  startConnected(receiver("10.0.0.7"));
  report(Array{entry("10.0.0.5", 1, 0, 1)});
  loop().drain();
  // A null completion still sends the order and tears down. The answer below then has no
  // completion to call.
  run([&] { tool->stopMirrorCompleteBlock(nullptr); });
  EXPECT_EQ(parts.orders.orders.size(), 1u);
  EXPECT_FALSE(mirroring());
  run([&] { parts.orders.answer(std::nullopt, 1); });
}

}  // namespace
