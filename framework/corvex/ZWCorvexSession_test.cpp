// The connection session, the passthrough channel and the command socket
// against the reference receiver on loopback: bring-up order, pushed frames
// and their answers, refusals and losses of each socket, the disconnect grace
// period, and the command socket's player information, set-ups and
// tear-downs with their exact property-list bodies.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/host_info.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWCorvexPositiveSocket.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "corvex/corvex_test_support.h"
#include "log/ZWNLog.h"
#include "testing/reference_receiver.h"

using corvex_test::loop;
using corvex_test::onLoop;
using kx::testing::ReferenceReceiver;
using nlohmann::json;

namespace {

// Generous: only a failing test waits this long, and the machine running the
// tests may be busy (each passthrough bring-up pairs twice).
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(60);

// A thread-safe list of what the framework told us.
struct Events {
  // Guards list, errors and values; each waiter on cv rechecks its predicate under this lock.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> list;
  std::vector<kx::Error> errors;
  // Holds only pushes that carried a value, so its indices match list's only when every push had
  // one, as CommandDelegate::step ensures.
  std::vector<kx::Value> values;

  void push(const std::string& e, std::optional<kx::Value> v = {}) {
    std::lock_guard l(m);
    list.push_back(e);
    if (v) values.push_back(*v);
    // Wakes every waiter, because each waits for a different event string.
    cv.notify_all();
  }
  void error(const std::string& who, const kx::Error& e) {
    {
      // Released before push, which takes the same non-recursive mutex again; holding it across
      // that call would deadlock.
      std::lock_guard l(m);
      errors.push_back(e);
    }
    // For example, who "session" with code -2400 gives "session error -2400", the string the tests
    // wait for.
    push(who + " error " + std::to_string(e.code));
  }
  size_t count(const std::string& e) {
    std::lock_guard l(m);
    // Counts exact matches only: "internal 5" does not match "internal 1".
    return std::count(list.begin(), list.end(), e);
  }
  bool waitFor(const std::string& e, size_t n = 1, std::chrono::milliseconds t = kWait) {
    std::unique_lock l(m);
    // Returns false on timeout; n lets a test wait for the nth occurrence of the same event.
    return cv.wait_for(l, t, [&] { return size_t(std::count(list.begin(), list.end(), e)) >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    // Returns a copy, so callers can read it after the lock is released.
    return list;
  }
};

struct SessionDelegate : ZWInnerNewCorvexConnectionDelegate {
  Events& ev;
  std::function<void()> onConnected;
  explicit SessionDelegate(Events& e) : ev(e) {}
  // Session errors become "session error <code>", the form the tests wait for.
  void innerNewCorvexConnectionOnError(ZWInnerNewCorvexConnection&, const kx::Error& e) override { ev.error("session", e); }
  void innerNewCorvexConnectionDidConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ev.push("session connected");
    // Runs after the event is recorded, so a test hook already sees "session connected" in the
    // list.
    if (onConnected) onConnected();
  }
  void innerNewCorvexConnectionDisConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ev.push("session lost");
  }
};

struct PassthDelegate : ZWCorvexPassthConnectionDelegate {
  Events& ev;
  explicit PassthDelegate(Events& e) : ev(e) {}
  void corvexPassthConnectionOnError(ZWCorvexPassthConnection&, const kx::Error& e) override { ev.error("passth", e); }
  void corvexPassthConnectionDidConnectToDevice(ZWCorvexPassthConnection&,
                                                const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ev.push("passth connected");
  }
  void corvexPassthConnectionDisConnectToDevice(ZWCorvexPassthConnection&,
                                                const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    // Named for the reverse socket because DroppedReverseSocketIsReportedAsLoss expects this
    // callback when only that socket drops.
    ev.push("passth reverse lost");
  }
};

// One object serves as control delegate for both passthrough sockets; event prefixes ("response",
// "data", "positive") tell the sources apart.
struct ControlDelegate : ZWCorvexPassthReverseSocketControlDelegate, ZWCorvexPassthPositiveSocketControlDelegate {
  Events& ev;
  explicit ControlDelegate(Events& e) : ev(e) {}
  void corvexPassthReverseSocketResponseError(ZWCorvexPassthReverseSocket&, const kx::Error& e) override {
    ev.error("response", e);
  }
  void corvexPassthReverseSocketReceivedDataError(ZWCorvexPassthReverseSocket&, const kx::Error& e) override {
    ev.error("data", e);
  }
  void corvexPassthReverseSocketHarassInfo(ZWCorvexPassthReverseSocket&, ZWPassthHarassInfo i) override {
    // Prints st and std as "st/std", for example "harass 1/30".
    ev.push("harass " + std::to_string(i.st) + "/" + std::to_string(i.std));
  }
  void corvexPassthReverseSocketInternalData(ZWCorvexPassthReverseSocket&, const kx::Value& v, int32_t h) override {
    // The event name carries the handler number, for example "internal 5", and the frame body is
    // kept in values.
    ev.push("internal " + std::to_string(h), v);
  }
  void corvexPassthReverseSocketExternalData(ZWCorvexPassthReverseSocket&, const kx::Value& v, int32_t h) override {
    ev.push("external " + std::to_string(h), v);
  }
  void corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(ZWCorvexPassthReverseSocket&,
                                                                const kx::Value& v) override {
    ev.push("state", v);
  }
  void corvexPassthReverseSocketOfficeRemoteDeviceCastList(ZWCorvexPassthReverseSocket&, const kx::Value& v) override {
    ev.push("list", v);
  }
  void corvexPassthReverseSocketConnectBodyDic(ZWCorvexPassthReverseSocket&, const kx::Dictionary& d) override {
    ev.push("connect frame", kx::Value(d));
  }
  void corvexPassthReverseSocketEventReverseControlBodyDic(ZWCorvexPassthReverseSocket&,
                                                           const kx::Dictionary& d) override {
    ev.push("reverse control", kx::Value(d));
  }
  void corvexPassthPositiveSocketOnError(ZWCorvexPassthPositiveSocket&, const kx::Error& e) override {
    ev.error("positive", e);
  }
};

// Builds a device that offers only the app service (apkModel) on the given port and no SDK
// service, which is the case the connection tests bring up.
std::shared_ptr<ZWInnerCorvexDeviceModel> model(uint16_t port, const char* ip = "127.0.0.1") {
  auto m = std::make_shared<ZWInnerCorvexDeviceModel>();
  m->ipAddress = ip;
  m->devicemac = "AA:BB:CC:DD:EE:FF";
  m->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
  m->apkModel->corvexport = port;
  return m;
}

// Index of the first receiver event matching pred, or -1.
int indexOf(const std::vector<json>& events, const std::function<bool(const json&)>& pred) {
  // Returns the first match; used for events that occur once per connection.
  for (size_t i = 0; i < events.size(); ++i)
    if (pred(events[i])) return static_cast<int>(i);
  return -1;
}

// Polls once a millisecond for up to ms rounds and checks once more at the end, so a condition
// that turns true on the last tick is still seen.
bool waitUntil(const std::function<bool()>& pred, int ms = int(kWait.count())) {
  for (int i = 0; i < ms; ++i) {
    if (pred()) return true;
    usleep(1000);
  }
  return pred();
}

class SessionTest : public ::testing::Test {
 protected:
  // The objects are released on the loop thread, where their callbacks run; the drain then lets
  // pending loop work finish, and virtual time is turned off so the next test starts on real time.
  void TearDown() override {
    onLoop([&] {
      session.reset();
      passth.reset();
      command.reset();
    });
    loop().drain();
    loop().setVirtualTime(false);
  }
  void startSession(ReferenceReceiver& rx) {
    ASSERT_TRUE(rx.started());
    onLoop([&] {
      // A new session owns its passthrough connection, whose two sockets get their control
      // delegates before connecting, so no early callback is missed.
      session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionDelegate);
      session->passthConnection()->passthReverseSocket()->controlDelegate = control;
      session->passthConnection()->passthPositiveSocket()->controlDelegate = control;
      session->connectWithInnerCorvexDeviceModel(model(rx.port()));
    });
  }

  // Declared before the delegates, because members are built in declaration order and each
  // delegate keeps a reference to ev.
  Events ev;
  std::shared_ptr<SessionDelegate> sessionDelegate = std::make_shared<SessionDelegate>(ev);
  std::shared_ptr<PassthDelegate> passthDelegate = std::make_shared<PassthDelegate>(ev);
  std::shared_ptr<ControlDelegate> control = std::make_shared<ControlDelegate>(ev);
  // These three are released in TearDown on the loop thread.
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  std::shared_ptr<ZWCorvexPassthConnection> passth;
  std::shared_ptr<ZWCorvexPositiveSocket> command;
};

TEST_F(SessionTest, ComesUpInOrderThenDisconnectsCleanly) {
  ReferenceReceiver rx;
  startSession(rx);
  // Receiver connection numbers used below: 2 is the passthrough positive socket and 3 the reverse
  // socket.
  ASSERT_TRUE(ev.waitFor("session connected"));
  EXPECT_TRUE(ev.errors.empty());
  // The receiver prints its record before it answers, but this process reads
  // that output on its own thread: wait for the last record used below.
  ASSERT_TRUE(rx.waitFor("passth_frame", "", 1, kWait));
  // A snapshot taken once, so every index below refers to the same list.
  auto e = rx.events();
  auto at = [&](const std::function<bool(const json&)>& p) { return indexOf(e, p); };
  // Each step is matched with the receiver's record of the request that the
  // step waits on (written before the receiver answers), so the order holds
  // whatever the receiver's threads do.
  auto lastRequest = [&](int conn, const std::string& path) {
    // The last match is kept because each socket makes two "/corvex-verify" requests, and the step
    // after pairing follows the second.
    int found = -1;
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i]["event"] == "request" && e[i]["conn"] == conn && e[i]["path"] == path) found = int(i);
    return found;
  };
  int connectReq = at([](auto& x) { return x["event"] == "request" && x["path"] == "/corvex-connect"; });
  int positiveAccepted = at([](auto& x) { return x["event"] == "accepted" && x["conn"] == 2; });
  int positiveVerified = lastRequest(2, "/corvex-verify");
  int reverseAccepted = at([](auto& x) { return x["event"] == "accepted" && x["conn"] == 3; });
  int reverseVerified = lastRequest(3, "/corvex-verify");
  int registration = lastRequest(3, "/passth-reverse");
  int connectFrame = at([](auto& x) { return x["event"] == "passth_frame" && x["conn"] == 2; });
  ASSERT_GE(connectReq, 0);
  // With four verifies this can fail only if pairing ran a different number of steps, which makes
  // the chain below meaningless.
  ASSERT_EQ(rx.events("request", "/corvex-verify").size(), 4u);  // two pairing steps on each passthrough socket
  // Expected order: connect request, positive accepted and paired, reverse accepted and paired,
  // reverse registration, then the connect frame on the positive socket.
  EXPECT_LT(connectReq, positiveAccepted);
  EXPECT_LT(positiveAccepted, positiveVerified);
  EXPECT_LT(positiveVerified, reverseAccepted);
  EXPECT_LT(reverseAccepted, reverseVerified);
  EXPECT_LT(reverseVerified, registration);
  EXPECT_LT(registration, connectFrame);
  const json& frame = e[connectFrame];
  EXPECT_EQ(frame["head"]["manifestType"], 4);
  EXPECT_EQ(frame["head"]["manifestVer"], 2);
  EXPECT_EQ(frame["head"]["handler"], 2);
  EXPECT_EQ(frame["body"]["sm"], kZWPassthSupportedManifests);
  // length_ok is the receiver's own check that the frame's stated length matches what arrived.
  EXPECT_TRUE(frame["length_ok"].get<bool>());
  // The registration and the connect frame travel encrypted; both carry the session's id.
  auto reg = rx.events("request", "/passth-reverse");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_TRUE(reg[0]["encrypted"].get<bool>());
  std::string sid;
  // The id is read on the loop thread, where the session's state is kept.
  onLoop([&] { sid = session->sessionId(); });
  EXPECT_EQ(reg[0]["headers"]["CorVex-Session-ID"], sid);
  EXPECT_EQ(frame["head"]["sessionID"], sid);

  bool up = false;
  onLoop([&] { up = session->isConnected() && session->passthConnection()->isConnected(); });
  EXPECT_TRUE(up);
  onLoop([&] { session->disConnect(); });
  ASSERT_TRUE(ev.waitFor("session lost"));
  // Three closes: the main connection and both passthrough sockets.
  EXPECT_TRUE(rx.waitFor("closed", "", 3, kWait));
  // The disconnect is requested exactly once, even though three connections close.
  EXPECT_EQ(rx.count("request", "/corvex-disconnect"), 1u);
  EXPECT_TRUE(ev.errors.empty());
}

TEST_F(SessionTest, PushedFramesReachTheDelegateAndEachIsAnswered) {
  std::string appId = kx::host::applicationIdentifier();
  // Fourteen push kinds, each sent as a frame on the reverse connection; the application id is
  // passed so that "wrong-app" can differ from ours.
  ReferenceReceiver rx({"--passth-push",
                        "error,harass,state,list,reverse,internal,external,bad-json,one-section,non-object,"
                        "unknown-kind,wrong-app,huge,other-request",
                        "--passth-app-id", appId});
  startSession(rx);
  ASSERT_TRUE(ev.waitFor("session connected"));
  // connect + 14 pushes, every one answered 200 on the reverse connection.
  ASSERT_TRUE(waitUntil([&] { return rx.events("response").size() >= 15; }));
  // Every push, good or bad, is answered 200 and encrypted on connection 3.
  for (auto& r : rx.events("response")) {
    EXPECT_EQ(r["conn"], 3);
    EXPECT_EQ(r["status"], 200);
    EXPECT_TRUE(r["encrypted"].get<bool>());
  }
  EXPECT_EQ(ev.count("connect frame"), 1u);
  EXPECT_EQ(ev.count("response error -5018"), 1u);  // receiver error code 2
  // The receiver's harass push is expected to arrive as st 1 and std 30.
  EXPECT_EQ(ev.count("harass 1/30"), 1u);
  EXPECT_EQ(ev.count("state"), 1u);
  EXPECT_EQ(ev.count("list"), 1u);
  EXPECT_EQ(ev.count("reverse control"), 1u);
  EXPECT_EQ(ev.count("internal 5"), 1u) << testing::PrintToString(ev.snapshot());
  EXPECT_EQ(ev.count("internal 1"), 1u);  // the 1 MiB frame
  EXPECT_EQ(ev.count("external 6"), 1u);
  EXPECT_EQ(ev.count("data error -5008"), 3u);  // bad JSON, one section, non-object head
  EXPECT_EQ(ev.count("data error -5007"), 1u);  // kind 6
  EXPECT_EQ(ev.count("data error -5010"), 1u);  // another application's frame
  bool up = false;
  onLoop([&] { up = session->passthConnection()->isConnected(); });
  // Checked on the loop thread after all the malformed frames above were reported.
  EXPECT_TRUE(up);  // bad frames leave the channel up
}

TEST_F(SessionTest, ReceiverErrorOnConnectFrameEndsTheChannelNotTheSession) {
  // The receiver rejects the passthrough's connect frame with status 603.
  ReferenceReceiver rx({"--status", "/corvex-streaming=603"});
  startSession(rx);
  ASSERT_TRUE(ev.waitFor("session error -2400"));
  // Two closes: the two passthrough sockets go, while the main connection stays.
  ASSERT_TRUE(waitUntil([&] { return rx.count("closed") >= 2; }));
  EXPECT_EQ(ev.count("session connected"), 0u);
  bool mainUp = false, passthUp = true;
  onLoop([&] {
    mainUp = session->isConnected();
    passthUp = session->passthConnection()->isConnected();
  });
  // The session stays connected but never reports "session connected", since that waits for the
  // channel.
  EXPECT_TRUE(mainUp);
  EXPECT_FALSE(passthUp);
}

TEST_F(SessionTest, ConnectReplyRejectedClosesMainAndStartsNoChannel) {
  ReferenceReceiver rx({"--status", "/corvex-connect=603"});
  startSession(rx);
  ASSERT_TRUE(ev.waitFor("session error -2400"));
  // A rejected connect ends the main connection, which is reported as lost.
  ASSERT_TRUE(ev.waitFor("session lost"));
  // The launcher reads the receiver's records on its own thread: wait for them.
  ASSERT_TRUE(rx.waitFor("accepted"));
  // A single accepted connection means no passthrough socket was ever opened.
  EXPECT_EQ(rx.count("accepted"), 1u);
}

TEST_F(SessionTest, ArgumentErrors) {
  onLoop([&] {
    session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionDelegate);
    // Each call reports its own error in order: nil model, model without a corvex service, then
    // three SDK-only models.
    session->connectWithInnerCorvexDeviceModel(nullptr);
    session->connectWithInnerCorvexDeviceModel(std::make_shared<ZWInnerCorvexDeviceModel>());
    // "2.5" is below version 3 and gets the update message; "3" and "10.1" both count as 3 or
    // above.
    for (const char* v : {"2.5", "3", "10.1"}) {
      auto m = std::make_shared<ZWInnerCorvexDeviceModel>();
      m->sdkModel = std::make_shared<ZWInnerCorvexServiceModel>();
      m->sdkModel->version = v;
      session->connectWithInnerCorvexDeviceModel(m);
    }
  });
  ASSERT_EQ(ev.errors.size(), 5u);
  EXPECT_EQ(ev.errors[0].code, -2100);
  EXPECT_EQ(ev.errors[0].userInfo.at("errorInfo").stringValue(), "deviceModel is nil!");
  EXPECT_EQ(ev.errors[1].userInfo.at("errorInfo").stringValue(), "corvex service is nil!");
  EXPECT_EQ(ev.errors[2].userInfo.at("errorInfo").stringValue(), "TV device is lower, please update!");
  // SDK-only receivers of version 3 or above get an error at once too.
  EXPECT_EQ(ev.errors[3].code, -2101);
  EXPECT_EQ(ev.errors[4].code, -2101);
  bool connected = true;
  // None of the calls started a connection.
  onLoop([&] { connected = session->isConnected(); });
  EXPECT_FALSE(connected);
}

TEST_F(SessionTest, UnansweredDisconnectClosesAfterTheGracePeriod) {
  // The receiver never answers "/corvex-disconnect", so only the grace timer can end the session.
  ReferenceReceiver rx({"--withhold", "/corvex-disconnect"});
  startSession(rx);
  ASSERT_TRUE(ev.waitFor("session connected"));
  // Switched on after bring-up, so only the grace timer runs on virtual time.
  loop().setVirtualTime(true);
  onLoop([&] { session->disConnect(); });
  ASSERT_TRUE(rx.waitFor("withheld", "", 1, kWait));
  // Pending work is run without advancing time; no loss must be reported yet.
  loop().drain();
  EXPECT_EQ(ev.count("session lost"), 0u);
  double grace = 0;
  // The grace period is read from the session instead of being hard-coded, so the test follows its
  // value.
  onLoop([&] { grace = session->disconnectGraceSeconds; });
  // One hundredth of a second past the period, so the timer is due.
  loop().advance(grace + 0.01);
  ASSERT_TRUE(ev.waitFor("session lost"));
}

TEST_F(SessionTest, FrameRefusalsSendNothingAndReverseControlCarriesOurAddress) {
  ReferenceReceiver rx;
  startSession(rx);
  ASSERT_TRUE(ev.waitFor("session connected"));
  onLoop([&] {
    auto& p = session->passthConnection()->passthPositiveSocket();
    // An empty internal body, an external frame with an empty app id, and player info with neither
    // headers nor key are each refused with -5009 before anything is sent.
    p->passthTaRuInternalUseDataDic(kx::Dictionary{}, 5);
    p->passthThirdPartyExternalUseDataDic(kx::Dictionary{{"a", kx::Value(1)}}, 6, std::string());
    p->passthPlayerInfoHeader(std::nullopt, nullptr, 0);
    // The only request here that reaches the receiver; its reply is reported as "reverse control".
    p->passthEventReverseControl();
  });
  ASSERT_TRUE(ev.waitFor("reverse control"));
  EXPECT_EQ(ev.count("positive error -5009"), 3u);
  ASSERT_TRUE(rx.waitFor("passth_frame", "", 2));
  auto frames = rx.events("passth_frame");
  // The refused requests add no frames.
  ASSERT_EQ(frames.size(), 2u);  // the connect frame and the reverse-control request
  EXPECT_EQ(frames[1]["head"]["manifestType"], 11);
  // The request carries this client's address, which is loopback in this test.
  EXPECT_EQ(frames[1]["body"]["ip"], "127.0.0.1");
}

TEST_F(SessionTest, PlayInfoFrameReachesTheReceiverButItsKeyNeverTheLog) {
  ReferenceReceiver rx;
  startSession(rx);
  ASSERT_TRUE(ev.waitFor("session connected"));
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  bool wasEnabled = ZWNLog::isEnabled();
  ZWNLog::enableZWNLog(true);
  // The capture target keeps lines and the mutex alive through shared ownership, because logging
  // may run on the loop thread.
  ZWNLog::redirectZWNLogToTarget(lines, [lines, mutex](const std::string& l, unsigned) {
    std::lock_guard g(*mutex);
    lines->push_back(l);
  });
  onLoop([&] {
    auto aes = std::make_shared<ZWPlayerAesModel>();
    aes->model = "CBC";
    aes->key = "K3yS3cr3tValue01";
    aes->iv = "IvS3cr3tValue002";
    auto& p = session->passthConnection()->passthPositiveSocket();
    p->uuId = "media-9";
    // Passes one header, an AES model and the value 1 to the player-info header request.
    p->passthPlayerInfoHeader(kx::Dictionary{{"Referer", kx::Value("x")}}, aes, 1);
  });
  // Two frames are awaited: the connect frame and this player-info frame.
  ASSERT_TRUE(waitUntil([&] { return rx.events("passth_frame").size() >= 2; }));
  // Drained before logging is restored, so every line from the send has been captured.
  loop().drain();
  ZWNLog::redirectZWNLogToTarget(nullptr, nullptr);
  ZWNLog::enableZWNLog(wasEnabled);
  auto frame = rx.events("passth_frame")[1];
  EXPECT_EQ(frame["head"]["manifestType"], 1);
  // The key does reach the receiver in the frame body; only the log must not show it.
  EXPECT_EQ(frame["body"]["aes"]["key"], "K3yS3cr3tValue01");
  // The frame's uri comes from the socket's uuId.
  EXPECT_EQ(frame["body"]["uri"], "media-9");
  std::lock_guard g(*mutex);
  EXPECT_FALSE(lines->empty());
  for (auto& l : *lines) {
    EXPECT_EQ(l.find("K3yS3cr3tValue01"), std::string::npos) << l;
    EXPECT_EQ(l.find("IvS3cr3tValue002"), std::string::npos) << l;
  }
}

// --- the passthrough connection on its own ---------------------------------

class PassthConnectionTest : public SessionTest {
 protected:
  // The session id is set before connecting, so the sockets' requests carry it.
  void startPassth(uint16_t port) {
    onLoop([&] {
      passth = std::make_shared<ZWCorvexPassthConnection>(nullptr, passthDelegate);
      passth->sessionId = "s-1";
      // Uses model's app-service device on the receiver's port.
      passth->connectWithInnerCorvexDeviceModel(model(port));
    });
  }
};

TEST_F(PassthConnectionTest, DroppedReverseSocketIsReportedAsLoss) {
  ReferenceReceiver rx({"--passth-drop-reverse"});
  ASSERT_TRUE(rx.started());
  startPassth(rx.port());
  ASSERT_TRUE(ev.waitFor("passth connected"));
  ASSERT_TRUE(ev.waitFor("passth reverse lost"));
  bool up = true;
  onLoop([&] {
    up = passth->isConnected();
    // Reads the state before disconnecting: the loss has already marked the connection down.
    passth->disConnect();
  });
  EXPECT_FALSE(up);
  // A lost reverse socket is reported as a loss, never as an error.
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_TRUE(rx.waitFor("closed", "", 2, kWait));
}

TEST_F(PassthConnectionTest, RefusedOrLostPositiveSocketReportsNothing) {
  // Two failures of the positive socket: its connection refused, and its connection dropped after
  // "/corvex-setup".
  for (auto args : std::vector<std::vector<std::string>>{{"--refuse-conn", "1"},
                                                         {"--drop-conn-after", "1=/corvex-setup"}}) {
    ReferenceReceiver rx(args);
    ASSERT_TRUE(rx.started());
    startPassth(rx.port());
    ASSERT_TRUE(rx.waitFor("closed", "", 1, kWait));
    // Drained, then a short sleep and a second drain, so late callbacks reach the loop before
    // events are checked.
    loop().drain();
    usleep(50 * 1000);
    loop().drain();
    // Only the positive socket was accepted; the reverse socket is never opened after the failure.
    EXPECT_EQ(rx.count("accepted"), 1u);
    EXPECT_TRUE(ev.snapshot().empty()) << ev.snapshot().front();
    // Released before the next case starts a new receiver.
    onLoop([&] { passth.reset(); });
  }
  // Nothing listening at all.
  uint16_t closedPort;
  {
    ReferenceReceiver rx;
    // The receiver is destroyed at the end of the block, so its port no longer has a listener.
    closedPort = rx.port();
  }
  startPassth(closedPort);
  usleep(100 * 1000);
  loop().drain();
  // A failed connect reports nothing, like the two cases above.
  EXPECT_TRUE(ev.snapshot().empty());
}

TEST_F(PassthConnectionTest, ModelWithOnlySdkServiceIsStoredAndNothingHappens) {
  onLoop([&] {
    passth = std::make_shared<ZWCorvexPassthConnection>(nullptr, passthDelegate);
    auto m = std::make_shared<ZWInnerCorvexDeviceModel>();
    m->sdkModel = std::make_shared<ZWInnerCorvexServiceModel>();
    // With only an SDK service nothing is connected, but the model is still stored.
    passth->connectWithInnerCorvexDeviceModel(m);
    EXPECT_EQ(passth->deviceModel, m);
    // Only the nil model produces an event.
    passth->connectWithInnerCorvexDeviceModel(nullptr);
  });
  EXPECT_EQ(ev.snapshot(), std::vector<std::string>{"passth error -2100"});
}

// --- the command socket -----------------------------------------------------

struct CommandDelegate : ZWCorvexPositiveSocketConnectionDelegate {
  Events& ev;
  // Called after each event is recorded; the tests use it to chain the next command.
  std::function<void(ZWCorvexPositiveSocket&, const std::string&, const std::optional<kx::Value>&)> next;
  explicit CommandDelegate(Events& e) : ev(e) {}
  void step(ZWCorvexPositiveSocket& s, const std::string& what, const std::optional<kx::Value>& body) {
    // Always pushes a value (empty when there is no body), so values has the same indices as list.
    ev.push(what, body.value_or(kx::Value()));
    if (next) next(s, what, body);
  }
  void corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& s, const std::string&, uint16_t) override {
    // The base socket is cast because these tests give this delegate only to
    // ZWCorvexPositiveSocket.
    step(static_cast<ZWCorvexPositiveSocket&>(s), "connected", {});
  }
  void corvexBaseSocketOnError(ZWCorvexBaseSocket&, const kx::Error& e) override { ev.error("command", e); }
  void corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& s) override {
    step(static_cast<ZWCorvexPositiveSocket&>(s), "paired", {});
  }
  void corvexPositiveSocketPlayerInfoReply(ZWCorvexPositiveSocket& s, const std::optional<kx::Value>& b) override {
    step(s, "player info", b);
  }
  void corvexPositiveSocketSetupVideoReply(ZWCorvexPositiveSocket& s, const std::optional<kx::Value>& b) override {
    step(s, "video", b);
  }
  void corvexPositiveSocketSetupAudioReply(ZWCorvexPositiveSocket& s, const std::optional<kx::Value>& b) override {
    step(s, "audio", b);
  }
  void corvexPositiveSocketReplyDisconnectVideo(ZWCorvexPositiveSocket& s) override { step(s, "video down", {}); }
  void corvexPositiveSocketReplyDisconnectAudio(ZWCorvexPositiveSocket& s) override { step(s, "audio down", {}); }
};

TEST_F(SessionTest, CommandSocketSetsUpAndTearsDownBothStreams) {
  // Player flags returned by the receiver: atv 1, etv 0, htv 1.
  ReferenceReceiver rx({"--player-atv", "1", "--player-etv", "0", "--player-htv", "1"});
  ASSERT_TRUE(rx.started());
  auto d = std::make_shared<CommandDelegate>(ev);
  d->next = [](ZWCorvexPositiveSocket& s, const std::string& what, const std::optional<kx::Value>& body) {
    // The chain runs connected, player info, pairing (corvexSetup), video set-up, audio set-up,
    // video tear-down, then audio tear-down; each step starts from the previous reply.
    if (what == "connected") s.corvexPlayerInfo();
    if (what == "player info" && body && body->isDictionary()) {
      // The reply's flags are copied onto the socket before set-up, so later bodies can use them,
      // as the etv 0 in the video body shows.
      s.atvInt = body->asDictionary()->at("atv").integerValue();
      s.etvInt = body->asDictionary()->at("etv").integerValue();
      s.htvInt = body->asDictionary()->at("htv").integerValue();
      s.corvexSetup();
    }
    // Event port 5000 and a stream time passed as a string, which the body keeps as a string.
    if (what == "paired") s.corvexSetupRtspVideoEventPort(5000, kx::Value("1700000000"));
    if (what == "video") s.corvexSetupRtspAudio();
    if (what == "audio") s.corvexDisconnectVideo();
    if (what == "video down") s.corvexDisconnectAudio();
  };
  onLoop([&] {
    command = std::make_shared<ZWCorvexPositiveSocket>();
    command->uuid = "media-1";
    command->connectionDelegate = d;
    command->connectToServerWithIp("127.0.0.1", rx.port());
  });
  ASSERT_TRUE(ev.waitFor("audio down"));
  EXPECT_TRUE(ev.errors.empty());
  // Exact order, with nothing else reported.
  EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{"connected", "player info", "paired", "video", "audio",
                                                     "video down", "audio down"}));
  // Replies as the owner reads them.
  {
    std::lock_guard l(ev.m);
    // Index 1 is the player-info reply, because every step pushed a value.
    const kx::Value& info = ev.values[1];
    EXPECT_EQ(info.asDictionary()->at("htv").integerValue(), 1);
    for (int i : {3, 4}) {
      const kx::Value& s = ev.values[i].asDictionary()->at("streams");
      ASSERT_TRUE(s.isArray());
      // Index 3 is the video reply (type 97) and index 4 the audio reply (type 96).
      EXPECT_EQ((*s.asArray())[0].asDictionary()->at("type").integerValue(), i == 3 ? 97 : 96);
      EXPECT_GT((*s.asArray())[0].asDictionary()->at("data-port").integerValue(), 0);
    }
  }
  // The receiver wrote its records before answering; the launcher may still be reading them.
  ASSERT_TRUE(rx.waitFor("rtsp", "", 4));
  auto info = rx.events("request", "/corvex-player-info");
  ASSERT_EQ(info.size(), 1u);
  // Player info is sent before pairing, so it travels unencrypted and without a body.
  EXPECT_FALSE(info[0]["encrypted"].get<bool>());
  EXPECT_EQ(info[0]["body_length"], 0);
  auto rtsp = rx.events("rtsp");
  ASSERT_EQ(rtsp.size(), 4u);
  std::string sid;
  // The RTSP paths use the socket's sid, so the sid must exist by now.
  onLoop([&] { sid = command->sid().value_or(""); });
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(rtsp[0]["method"], "SETUP");
  EXPECT_EQ(rtsp[0]["host"], "127.0.0.1");
  EXPECT_EQ(rtsp[0]["path"], sid);
  // Audio set-up adds "/audio" to the path; both tear-downs use the bare sid.
  EXPECT_EQ(rtsp[1]["path"], sid + "/audio");
  EXPECT_EQ(rtsp[2]["method"], "TEARDOWN");
  EXPECT_EQ(rtsp[2]["path"], sid);
  EXPECT_EQ(rtsp[3]["path"], sid);
  // Every RTSP body is a property list; types records each value's plist type.
  for (auto& r : rtsp) EXPECT_EQ(r["content_type"], "application/plist+xml");
  EXPECT_EQ(rtsp[0]["body"], json::parse(R"({"event-port":5000,"timing-port":0,"mst":2,"etv":0,
      "stream-time":"1700000000","uuid":"media-1","streams":[{"type":97}]})"));
  EXPECT_EQ(rtsp[0]["types"], json::parse(R"({"event-port":"integer","timing-port":"integer","mst":"integer",
      "etv":"integer","stream-time":"string","uuid":"string","streams":[{"type":"integer"}]})"));
  // The audio set-up's stream values are checked exactly as sent.
  EXPECT_EQ(rtsp[1]["body"], json::parse(R"({"ast":1,"streams":[{"type":96,"play-mode":1,"sample-rate":44100,
      "sample-format":212,"control-port":0,"max-latency":3750,"min-latency":3750}]})"));
  EXPECT_EQ(rtsp[1]["types"]["streams"][0]["sample-rate"], "integer");
  EXPECT_EQ(rtsp[2]["body"], json::parse(R"({"streams":[{"type":97}]})"));
  EXPECT_EQ(rtsp[3]["body"], json::parse(R"({"streams":[{"type":96}]})"));
  for (auto& r : rx.events("request")) {
    // Only SETUP and TEARDOWN are checked, because they follow pairing; player info was sent in
    // the clear.
    if (r["method"] == "SETUP" || r["method"] == "TEARDOWN") {
      EXPECT_TRUE(r["encrypted"].get<bool>());
    }
  }
}

// The stop command's log line carries the whole head of the request as sent:
// request line, basic head lines, content type and length.
TEST_F(SessionTest, StopIsLoggedWithTheHeadTheReceiverGot) {
  ReferenceReceiver rx;
  ASSERT_TRUE(rx.started());
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  bool wasEnabled = ZWNLog::isEnabled();
  ZWNLog::enableZWNLog(true);
  ZWNLog::redirectZWNLogToTarget(lines, [lines, mutex](const std::string& l, unsigned) {
    std::lock_guard g(*mutex);
    lines->push_back(l);
  });
  auto d = std::make_shared<CommandDelegate>(ev);
  d->next = [](ZWCorvexPositiveSocket& s, const std::string& what, const std::optional<kx::Value>&) {
    // Stop is sent as soon as the socket connects, with no pairing first.
    if (what == "connected") s.corvexStop();
  };
  onLoop([&] {
    command = std::make_shared<ZWCorvexPositiveSocket>();
    command->uuid = "media-7";
    command->connectionDelegate = d;
    command->connectToServerWithIp("127.0.0.1", rx.port());
  });
  ASSERT_TRUE(rx.waitFor("request", "/corvex-stop", 1, kWait));
  // Drained so the stop's log line has been written before capture ends.
  loop().drain();
  ZWNLog::redirectZWNLogToTarget(nullptr, nullptr);
  ZWNLog::enableZWNLog(wasEnabled);
  // Tag 306 is part of the expected log text; the request head follows the CRLF.
  const std::string prefix = "新Corvex正向--stop data到队列dataStrData.tag:306 headStr:\r\n";
  std::vector<std::string> logged;
  {
    std::lock_guard g(*mutex);
    for (auto& l : *lines) {
      // The message appears in the line between "--{ " and " }-- "; 4 is the length of the opening
      // mark.
      size_t at = l.find("--{ " + prefix);
      if (at == std::string::npos) continue;
      // The last closing mark is searched for, so a mark inside the head cannot cut it short.
      size_t end = l.rfind(" }-- ");
      ASSERT_NE(end, std::string::npos) << l;
      logged.push_back(l.substr(at + 4 + prefix.size(), end - at - 4 - prefix.size()));
    }
  }
  ASSERT_EQ(logged.size(), 1u);
  auto req = rx.events("request", "/corvex-stop")[0];
  // Header lines keep the order in which they were written; the receiver's record does not.
  std::vector<std::string> headLines;
  // Splits the head on CRLF; the last piece is whatever follows the final CRLF, so a head that
  // ends in CRLF yields an empty last piece.
  for (size_t from = 0;;) {
    size_t nl = logged[0].find("\r\n", from);
    headLines.push_back(logged[0].substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 2;
  }
  ASSERT_GE(headLines.size(), 2u) << logged[0];
  EXPECT_EQ(headLines[0], "POST /corvex-stop HTTP/1.1");
  // Compared as sets, because the receiver's record does not keep the order of the head lines.
  std::set<std::string> got(headLines.begin() + 1, headLines.end());
  std::set<std::string> sent;
  for (auto& [k, v] : req["headers"].items()) sent.insert(k + ": " + v.get<std::string>());
  EXPECT_EQ(got, sent) << logged[0];
  EXPECT_EQ(got.count("Content-Type: application/plist+xml"), 1u);
  // The CSeq and length in the log must equal what the receiver parsed.
  EXPECT_EQ(got.count("CSeq: " + req["cseq"].get<std::string>()), 1u);
  EXPECT_EQ(got.count("Content-Length: " + std::to_string(req["body_length"].get<int>())), 1u);
}

TEST(PositiveSocketBodies, VideoSetupWithoutUuidHasEveryOtherKey) {
  ZWCorvexPositiveSocket s;
  // Built without a connection and without a uuid.
  kx::Value v = s.videoSetupBody(7, kx::Value("12"));
  const kx::Dictionary& d = *v.asDictionary();
  // With no uuid set the key is left out, not sent empty.
  EXPECT_FALSE(d.contains("uuid"));
  for (const char* k : {"event-port", "timing-port", "mst", "etv", "stream-time", "streams"}) EXPECT_TRUE(d.contains(k)) << k;
  EXPECT_TRUE(d.at("stream-time").isString());
}

}  // namespace
