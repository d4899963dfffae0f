// The media player and its play commands: the request tables (item
// dictionaries, media-type texts, state mapping, report kinds, error answers),
// the refusals, and whole plays against the reference receiver with both
// pairing variants: commands and bodies as recorded, the position poll, the
// pushed player states and their answers.
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "corvex/ZWInnerNewCorvexPlayer.h"
#include "corvex/corvex_test_support.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/KXCastNetworkTool.h"
#include "testing/http_stub_process.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"
#include "base/host_info.h"

using corvex_test::loop;
using corvex_test::onLoop;
using kx::testing::ReferenceReceiver;
using nlohmann::json;

namespace {

// Upper bound for every wait in these tests, including the receiver waits.
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(60);

// Checks pred about once per millisecond, ms times, then once more, so the default wait is roughly
// 60 seconds; returns true as soon as pred holds.
bool waitUntil(const std::function<bool()>& pred, int ms = int(kWait.count())) {
  for (int i = 0; i < ms; ++i) {
    if (pred()) return true;
    usleep(1000);
  }
  return pred();
}

// Turns delegate calls into text events such as "state 3" so the test thread can wait on them;
// events, errors and reports are guarded by the mutex because the calls arrive on the loop while
// tests read them.
struct Recorder : ZWInnerNewCorvexPlayerDelegate, ZWInnerNewCorvexConnectionDelegate {
  std::mutex m;
  std::vector<std::string> events;
  std::vector<kx::Error> errors;
  std::vector<std::vector<std::optional<std::string>>> reports;
  // Set by each test so every callback can check that it received this player and not some other
  // object.
  ZWInnerNewCorvexPlayer* player = nullptr;
  void push(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  // Counts exact string matches only, so "state 4" and "state 5" are distinct events.
  size_t count(const std::string& e) {
    std::lock_guard l(m);
    return std::count(events.begin(), events.end(), e);
  }
  bool waitFor(const std::string& e, size_t n = 1) {
    return waitUntil([&] { return count(e) >= n; });
  }
  void innerNewCorvexPlayerOnError(ZWInnerNewCorvexPlayer& p, const kx::Error& e) override {
    EXPECT_EQ(&p, player);
    {
      std::lock_guard l(m);
      errors.push_back(e);
    }
    // Errors also become "error <code>" events so tests can wait on them by code.
    push("error " + std::to_string(e.code));
  }
  void innerNewCorvexPlayerProgressInfo(ZWInnerNewCorvexPlayer&, const std::shared_ptr<ZWCorvexProgressInfo>& p) override {
    push("progress " + std::to_string(p->currentTime) + "/" + std::to_string(p->duration));
  }
  void innerNewCorvexPlayerPlayStatus(ZWInnerNewCorvexPlayer& p, ZWCorvexPlayState s) override {
    EXPECT_EQ(&p, player);
    // The state is recorded as its enum number; the tests wait on "state 0" after buffering,
    // "state 3" after paused, "state 4" after a plain stop and "state 5" after a stop with reason
    // ended.
    push("state " + std::to_string(s));
  }
  void innerNewCorvexPlayerSetMonitorActionError(ZWInnerNewCorvexPlayer& p, const std::optional<kx::Error>& e) override {
    EXPECT_EQ(&p, player);  // the player, not the delegate, comes first
    // A result without an error is recorded as code 0.
    push("monitor " + std::to_string(e ? e->code : 0));
  }
  void innerNewCorvexConnectionDidConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    push("session connected");
  }
};

// Every test item starts at position 7, which the play body must carry for video and music.
std::shared_ptr<ZWCorvexPlayerItem> item(uint64_t type, std::optional<std::string> url = "http://media.example/a") {
  auto i = std::make_shared<ZWCorvexPlayerItem>();
  i->mediaType = type;
  i->mediaURLString = std::move(url);
  i->startPosition = 7;
  return i;
}

// Checks the media-type texts for types 0 to 6 and the item dictionary each type puts in the play
// body, using a socket with the fixed uuid "u-1".
TEST(ZWCorvexPlayCommandsTest, ItemDictionariesAndTexts) {
  auto socket = std::make_shared<ZWCorvexPositiveSocket>();
  socket->uuid = "u-1";
  const char* texts[] = {"video", "music", "image/url", "image", "video", "music", "video"};
  for (uint64_t t = 0; t < 7; ++t) EXPECT_EQ(ZWCorvexPositiveSocket::mediaTypeText(t), texts[t]) << t;

  auto body = [&](std::shared_ptr<ZWCorvexPlayerItem> i, uint64_t type) {
    return socket->playBody({std::move(i)}, type)["items"];
  };
  using kx::Value;
  using kx::Dictionary;
  using kx::Array;
  // Video and music: position, uuid, address.
  for (uint64_t t : {0, 1, 4, 5})
    EXPECT_EQ(body(item(t), t), Value(Array{Value(Dictionary{{"start-position", Value(7)},
                                                             {"uuid", Value("u-1")},
                                                             {"content-location", Value("http://media.example/a")}})}));
  // Image by address: neither position nor data.
  EXPECT_EQ(body(item(2), 2),
            Value(Array{Value(Dictionary{{"uuid", Value("u-1")}, {"content-location", Value("http://media.example/a")}})}));
  // Image as bytes without bytes: uuid and type only.
  EXPECT_EQ(body(item(3), 3), Value(Array{Value(Dictionary{{"uuid", Value("u-1")}, {"type", Value("jpeg")}})}));
  // An image given as bytes with format type 1 yields type "png", the bytes themselves and an
  // asset key that is the digest of those bytes; with no address there is no content-location.
  auto png = item(3, std::nullopt);
  png->mediaFormatType = 1;
  png->mediaData = kx::Bytes{0x89, 'P', 'N', 'G'};
  EXPECT_EQ(body(png, 3), Value(Array{Value(Dictionary{
                              {"uuid", Value("u-1")},
                              {"data", Value(*png->mediaData)},
                              {"type", Value("png")},
                              {"asset-key", Value(KXCastFoundationTool::stringToMD5WithData(*png->mediaData))}})}));
  // An empty item list still gives the media-type text, with an empty items array.
  EXPECT_EQ(socket->playBody({}, 1), Value(Dictionary{{"media-type", Value("music")}, {"items", Value(Array{})}}));
}

// State mapping is case sensitive and needs a string state inside a dictionary; anything else,
// including a missing body, maps to Other. The reason "ended" changes only a stopped state, to
// Ended, and leaves playing as Playing.
TEST(ZWCorvexPlayCommandsTest, StatesKindsAndAnswers) {
  using kx::Value;
  using kx::Dictionary;
  struct Case {
    std::optional<Value> body;
    ZWCorvexPlayState state;
  };
  const Case cases[] = {
      {Value(Dictionary{{"state", Value("loading")}}), ZWCorvexPlayStateLoading},
      {Value(Dictionary{{"state", Value("playing")}, {"reason", Value("ended")}}), ZWCorvexPlayStatePlaying},
      {Value(Dictionary{{"state", Value("paused")}}), ZWCorvexPlayStatePaused},
      {Value(Dictionary{{"state", Value("stopped")}, {"reason", Value("ended")}}), ZWCorvexPlayStateEnded},
      {Value(Dictionary{{"state", Value("stopped")}, {"reason", Value("error")}}), ZWCorvexPlayStateStopped},
      {Value(Dictionary{{"state", Value("stopped")}}), ZWCorvexPlayStateStopped},
      {Value(Dictionary{{"state", Value("Stopped")}}), ZWCorvexPlayStateOther},
      {Value(Dictionary{{"state", Value("buffering")}}), ZWCorvexPlayStateOther},
      {Value(Dictionary{{"state", Value(3)}}), ZWCorvexPlayStateOther},
      {Value(kx::Array{}), ZWCorvexPlayStateOther},
      {std::nullopt, ZWCorvexPlayStateOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ZWCorvexReverseSocket::playStateForEventBody(c.body), c.state);

  // Same table as mediaKind: 1 and 5 give "101", 2 and 3 give "103", and the rest give "102".
  const char* kinds[] = {"102", "101", "103", "103", "102", "101", "102"};
  for (uint64_t t = 0; t < 7; ++t) EXPECT_EQ(ZWInnerNewCorvexPlayer::mediaKind(t), kinds[t]) << t;

  // Unlisted codes, such as -5011 and 0, get -1 like an unknown error, but with the text "no".
  const std::pair<int64_t, std::pair<int64_t, std::string>> answers[] = {
      {-5006, {-1, "unknown error"}}, {-5007, {1, "data handle not support"}},
      {-5008, {2, "data handle analysis exception"}}, {-5009, {3, "lack param"}},
      {-5010, {4, "wrong appID"}}, {-5011, {-1, "no"}}, {0, {-1, "no"}}};
  for (const auto& [code, answer] : answers) EXPECT_EQ(ZWInnerNewCorvexPlayer::receivedErrorAnswer(code), answer);

  // An unset duration shows as 0 in the debug description.
  ZWCorvexProgressInfo info;
  info.currentTime = 30;
  EXPECT_EQ(info.debugDescription(), kx::Value(kx::Dictionary{{"currentTime", kx::Value(30)},
                                                              {"duration", kx::Value(0)}}).description());
  EXPECT_EQ(info.description().rfind("<ZWCorvexProgressInfo: 0x", 0), 0u);
}

// The session is never connected, so the first play fails on the missing item (-3001) and the
// second on the session (-3100); neither sets item or urlId, and pause neither sends nor reports
// anything.
TEST(ZWInnerNewCorvexPlayerTest, RefusesWithoutItemOrSession) {
  auto rec = std::make_shared<Recorder>();
  onLoop([&] {
    auto session = std::make_shared<ZWInnerNewCorvexConnection>();
    auto player = ZWInnerNewCorvexPlayer::initWithInnerCorvexConnection(session);
    rec->player = player.get();
    player->delegate = rec;
    player->playWithItem(nullptr);
    player->playWithItem(item(1));
    player->pause();  // nothing is connected: nothing happens
    EXPECT_EQ(player->item, nullptr);
    EXPECT_FALSE(player->urlId);
  });
  ASSERT_EQ(rec->errors.size(), 2u);
  EXPECT_EQ(rec->errors[0].domain, kx::ZWCorvexPlayerErrorDomain);
  EXPECT_EQ(rec->errors[0].code, -3001);
  // For -3001 the message sits under "errorInfo", while for -3100 it sits under "error" and
  // errorInfo is null, as the next assertions show.
  EXPECT_EQ(rec->errors[0].userInfo.at("errorInfo"), kx::Value("play item is nil"));
  EXPECT_EQ(rec->errors[1].code, -3100);
  EXPECT_EQ(rec->errors[1].userInfo.at("error"), kx::Value("corvex connection is not connected!"));
  EXPECT_TRUE(rec->errors[1].userInfo.at("errorInfo").isNull());
}


struct ConnRecorder : ZWCorvexPlayerConnectionDelegate {
  std::vector<kx::Error> errors;
  void corvexPlayerConnectionOnError(ZWCorvexPlayerConnection&, const kx::Error& e) override { errors.push_back(e); }
};

// Four connect attempts and three errors: no model at all and a model without sdkModel both give
// -2100, version "2.9" gives -2101, and "3.0" passes the checks without an error.
TEST(ZWCorvexPlayerConnectionTest, ReceiverVersionRules) {
  auto rec = std::make_shared<ConnRecorder>();
  onLoop([&] {
    auto c = std::make_shared<ZWCorvexPlayerConnection>(nullptr, rec);
    c->connect();
    auto m = std::make_shared<ZWInnerCorvexDeviceModel>();
    c->connectWithInnerCorvexDeviceModel(m);
    m->sdkModel = std::make_shared<ZWInnerCorvexServiceModel>();
    m->sdkModel->version = "2.9";
    c->connectWithInnerCorvexDeviceModel(m);
    m->sdkModel->version = "3.0";
    c->connectWithInnerCorvexDeviceModel(m);  // silence
    // Passing the version check has not connected the socket by the time the call returns.
    EXPECT_FALSE(c->corvexPositiveSocket()->isConnect());
  });
  ASSERT_EQ(rec->errors.size(), 3u);
  EXPECT_EQ(rec->errors[0].code, -2100);
  EXPECT_EQ(rec->errors[0].userInfo.at("errorInfo"), kx::Value("deviceModel is nil!"));
  EXPECT_EQ(rec->errors[1].code, -2100);
  EXPECT_EQ(rec->errors[1].userInfo.at("errorInfo"), kx::Value("corvex service is nil!"));
  EXPECT_EQ(rec->errors[2].code, -2101);
  EXPECT_EQ(rec->errors[2].domain, kx::ZWCorvexConnectionErrorDomain);
  EXPECT_EQ(rec->errors[2].userInfo.at("errorInfo"), kx::Value("TV device is lower, please update!"));
}

// Each test starts a reference receiver, connects a session to it and then builds the player on
// the loop.
class PlayerTest : public ::testing::Test {
 protected:
  // Releases player and session on the loop, then drains it so callbacks already queued run before
  // the next test or variant.
  void TearDown() override {
    onLoop([&] {
      player.reset();
      session.reset();
    });
    loop().drain();
  }
  // Brings the session up, then makes the player.
  void start(ReferenceReceiver& rx, const std::string& screenCode = "") {
    // Fails the test at once if the receiver process did not start.
    ASSERT_TRUE(rx.started());
    onLoop([&] {
      // The session points at the local receiver's port; the player is made only after the session
      // reports connected, because play refuses an unconnected session.
      session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, rec);
      auto m = std::make_shared<ZWInnerCorvexDeviceModel>();
      m->ipAddress = "127.0.0.1";
      m->cname = "Room 1";
      m->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
      m->apkModel->corvexport = rx.port();
      session->connectWithInnerCorvexDeviceModel(m);
    });
    ASSERT_TRUE(rec->waitFor("session connected"));
    onLoop([&] {
      player = ZWInnerNewCorvexPlayer::initWithInnerCorvexConnection(session);
      rec->player = player.get();
      player->delegate = rec;
      player->playInfoInterval = 0.05;  // the default is 1.0 s
      // Needed by the SRP variant, whose receiver is started with the same code.
      player->corvexPlayerConnection()->screenCode = screenCode;
      // Captures the current recorder by value, so reports go to the recorder that was set when
      // start ran, even if rec is replaced later.
      player->pushReport = [r = rec](const std::vector<std::optional<std::string>>& f) {
        std::lock_guard l(r->m);
        r->reports.push_back(f);
      };
    });
  }
  bool playerConnected() {
    bool up = false;
    onLoop([&] { up = player->corvexPlayerConnection()->isConnected(); });
    return up;
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  std::shared_ptr<ZWInnerNewCorvexPlayer> player;
};

// Music with the receiver's ECDH pairing, then an image with its SRP pairing.
TEST_F(PlayerTest, PlaysControlsAndFollowsTheReceiversPlayer) {
  // Both variants run in one test; each gets a fresh recorder and receiver so all counts start
  // from zero.
  for (bool srp : {false, true}) {
    SCOPED_TRACE(srp ? "srp" : "ecdh");
    rec = std::make_shared<Recorder>();
    std::vector<std::string> args{"--play-position", "30", "--play-duration", "200"};
    if (srp) args.insert(args.end(), {"--player-htv", "2", "--screen-code", "4321"});
    ReferenceReceiver rx(args);
    start(rx, srp ? "4321" : "");
    EXPECT_EQ(player->playInfoInterval, 0.05);
    onLoop([&] { player->playWithItem(item(1)); });
    ASSERT_TRUE(rx.waitFor("play_command", "/corvex-play", 1, kWait));
    ASSERT_TRUE(rx.waitFor("paired", "", 4, kWait));  // passthrough twice, the player's two sockets
    // Connections numbered 4 and up are the player's; only those use SRP, and only in the SRP
    // variant.
    for (auto& p : rx.events("paired")) EXPECT_EQ(p["variant"], p["conn"].get<int>() >= 4 && srp ? "srp" : "ecdh");
    ASSERT_TRUE(rx.waitFor("play_reverse_registered", "", 1, kWait));
    // The poll: an answer per request, each reaching the delegate.
    ASSERT_TRUE(rec->waitFor("progress 30/200", 3));
    ASSERT_TRUE(playerConnected());
    auto play = rx.events("play_command", "/corvex-play")[0];
    std::string urlId;
    // The media id is read on the loop and must match the uuid in the play body and in each
    // command body below.
    onLoop([&] { urlId = player->urlId.value_or(""); });
    EXPECT_EQ(play["body"]["media-type"], "music");
    EXPECT_EQ(play["body"]["items"], json::parse(R"([{"start-position":7,"uuid":")" + urlId +
                                                 R"(","content-location":"http://media.example/a"}])"));
    EXPECT_EQ(play["content_type"], "application/plist+xml");
    // Every control command is issued in one loop turn; the test then waits only for stop, issued
    // last, before reading the other bodies.
    onLoop([&] {
      player->pause();
      player->resumePlay();
      player->seekTo(90);
      player->setVolume(35);
      player->addVolume();
      player->reduceVolume();
      player->setBackgroundPlay(true);
      player->corvexPlayerConnection()->corvexPositiveSocket()->corvexVolumeInfo();
      player->stop();
    });
    ASSERT_TRUE(rx.waitFor("play_command", "/corvex-stop", 1, kWait));
    auto body = [&](const char* path, size_t i = 0) { return rx.events("play_command", path).at(i)["body"]; };
    EXPECT_EQ(body("/corvex-Pause"), json({{"uuid", urlId}}));
    EXPECT_EQ(body("/corvex-resume"), json({{"uuid", urlId}}));
    EXPECT_EQ(body("/corvex-seekto"), json({{"uuid", urlId}, {"type", "position"}, {"seek-position", 90}}));
    // Volume and background play both use set-property; the index selects the recorded order, and
    // true is sent as 1.
    EXPECT_EQ(body("/corvex-set-property", 0), json({{"prop-type", "volume"}, {"value", 35}}));
    EXPECT_EQ(body("/corvex-set-property", 1), json({{"prop-type", "background-play"}, {"value", 1}}));
    EXPECT_EQ(body("/corvex-volume", 0), json({{"type", "volume"}, {"event", "increase"}}));
    EXPECT_EQ(body("/corvex-volume", 1), json({{"type", "volume"}, {"event", "decrease"}}));
    EXPECT_EQ(body("/corvex-get-property"), json({{"prop-type", "volume"}}));
    EXPECT_EQ(body("/corvex-stop"), json({{"uuid", urlId}, {"media-type", "music"}}));
    // Apart from the position poll and the two pairing steps, every request on the player's
    // connections must arrive encrypted.
    for (auto& r : rx.events("request"))
      if (r["conn"].get<int>() >= 4 && r["path"] != "/corvex-player-info" && r["path"] != "/corvex-setup" &&
          r["path"] != "/corvex-verify")
        EXPECT_TRUE(r["encrypted"].get<bool>()) << r["path"];
    // The receiver's player reports; each push is answered 200 on the reverse connection.
    rx.send("play-event buffering");
    ASSERT_TRUE(rec->waitFor("state 0"));
    rx.send("play-event paused");
    ASSERT_TRUE(rec->waitFor("state 3"));
    EXPECT_TRUE(playerConnected());  // paused keeps it
    // The SRP variant stops plainly (Stopped, 4) and the other with reason ended (Ended, 5);
    // either one closes the player connection.
    rx.send(srp ? "play-event stopped" : "play-event stopped ended");
    ASSERT_TRUE(rec->waitFor(srp ? "state 4" : "state 5"));
    ASSERT_TRUE(waitUntil([&] { return !playerConnected(); }));
    // Three pushes were sent, so three answers are expected, each 200 and encrypted.
    ASSERT_TRUE(waitUntil([&] { return rx.events("response").size() >= 3; }));
    usleep(200 * 1000);  // a poll written just before the close may still be on its way
    size_t polls = rx.count("play_command", "/corvex-playinfo");
    for (auto& r : rx.events("response")) {
      EXPECT_EQ(r["status"], 200);
      EXPECT_TRUE(r["encrypted"].get<bool>());
    }
    // The timer is released together with the connection, not merely stopped.
    bool timer = true;
    onLoop([&] { timer = player->playInfoTimer != nullptr; });
    EXPECT_FALSE(timer);
    usleep(200 * 1000);
    EXPECT_EQ(rx.count("play_command", "/corvex-playinfo"), polls);  // the poll ended with the connection
    // Click reports: connect (sn 1, with the receiver's name), then the play answer (sn 2).
    {
      std::lock_guard l(rec->m);
      // Exactly two reports; fields 1, 4, 5 and 6 are urlID, sn, mt and the receiver name, and
      // music (type 1) gives kind "101".
      ASSERT_EQ(rec->reports.size(), 2u);
      EXPECT_EQ(rec->reports[0][1], urlId);
      EXPECT_EQ(rec->reports[0][4], "1");
      EXPECT_EQ(rec->reports[0][5], "101");
      EXPECT_EQ(rec->reports[0][6], "Room 1");
      EXPECT_EQ(rec->reports[1][4], "2");
      EXPECT_EQ(rec->reports[1][5], "101");
    }
    // An image next: a new connection, no poll, kind "103".
    onLoop([&] { player->playWithItem(item(2)); });
    ASSERT_TRUE(rx.waitFor("play_command", "/corvex-play", 2, kWait));
    // Four reports mean both the connect report and the play-answer report of the second item have
    // arrived.
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard l(rec->m);
      return rec->reports.size() >= 4;
    }));
    usleep(200 * 1000);
    // Type 2 is not among the polled types, so the poll count stays where the first item left it.
    EXPECT_EQ(rx.count("play_command", "/corvex-playinfo"), polls);
    EXPECT_EQ(rx.events("play_command", "/corvex-play")[1]["body"]["media-type"], "image/url");
    {
      std::lock_guard l(rec->m);
      EXPECT_EQ(rec->reports[2][5], "103");
      EXPECT_EQ(rec->reports[2][4], "1");
      EXPECT_NE(rec->reports[2][0], rec->reports[0][0]);  // a new session id per item
    }
    EXPECT_TRUE(rec->errors.empty());
    // Cleans up between variants; the fixture's own TearDown runs again at the end on pointers
    // that are already empty.
    TearDown();
  }
}

// The receiver holds back its position answers; at the 50 ms interval about six ticks pass in 300
// ms, yet exactly one request is sent and none is left queued.
TEST_F(PlayerTest, NoPollIsQueuedWhileOneIsUnanswered) {
  ReferenceReceiver rx({"--withhold", "/corvex-playinfo"});
  start(rx);
  onLoop([&] { player->playWithItem(item(0)); });
  ASSERT_TRUE(rx.waitFor("withheld", "", 1, kWait));
  usleep(300 * 1000);  // six ticks of the poll
  EXPECT_EQ(rx.count("request", "/corvex-playinfo"), 1u);
  bool queued = true;
  onLoop([&] { queued = player->corvexPlayerConnection()->corvexPositiveSocket()->hasQueuedTag(303); });
  EXPECT_FALSE(queued);
}

// Type 5 is polled, and an empty position answer yields a progress of 0 of 0.
TEST_F(PlayerTest, EmptyPlayInformationGivesZeroProgress) {
  ReferenceReceiver rx({"--play-info-empty"});
  start(rx);
  onLoop([&] { player->playWithItem(item(5)); });
  ASSERT_TRUE(rec->waitFor("progress 0/0"));
}

// The monitor request goes to a local HTTP stub listed as the service; the stub answers with
// status 402, and the delegate must get code -5003 with the player as first argument. The service
// settings are cleared at the end so later tests see none.
TEST_F(PlayerTest, MonitorActionResultReachesTheDelegateWithThePlayer) {
  kx::testing::ScopedSettingsRoot root;
  kx::testing::HttpStubProcess stub;
  ASSERT_TRUE(stub.running());
  KXCastNetworkTool::setServiceUrlList(kx::Array{kx::Value(kx::Dictionary{
      {"name", kx::Value("gslb")}, {"url", kx::Value(stub.baseURL())}})});
  KXCastNetworkTool::setServiceAppId("4321");
  KXCastNetworkTool::setServiceTid(7012);
  stub.control(R"({"monitor": {"mode": "status", "status": 402}})");
  ReferenceReceiver rx;
  start(rx);
  onLoop([&] {
    player->monitorActions = {ZWMonitorAction::monitorActionWithType(1, "http://monitor.example/a")};
    player->playWithItem(item(2));
  });
  EXPECT_TRUE(rec->waitFor("monitor -5003"));
  KXCastNetworkTool::setServiceUrlList(std::nullopt);
  KXCastNetworkTool::setServiceAppId(std::nullopt);
  KXCastNetworkTool::setServiceTid(std::nullopt);
}

TEST_F(PlayerTest, PassthroughDataFromTheApplicationIsChecked) {
  ReferenceReceiver rx;
  start(rx);
  kx::Value dic(kx::Dictionary{{"k", kx::Value("v")}});
  // Each call isolates one check: a string instead of a dictionary, an empty target, a numeric
  // target, then missing TaRu data; the last call in this turn passes and is sent.
  onLoop([&] {
    EXPECT_TRUE(player->canPassthThirdPartyData());
    player->passthThirdPartyExternalUseDataDic(kx::Value("text"), 1, kx::Value("app"));
    player->passthThirdPartyExternalUseDataDic(dic, 1, kx::Value(""));
    player->passthThirdPartyExternalUseDataDic(dic, 1, kx::Value(7));
    player->passthTaRuInternalUseDataDic(std::nullopt, 1);
    player->passthThirdPartyExternalUseDataDic(dic, 1, kx::Value("app"));  // sent
    session->disConnect();
  });
  // Waits for the passthrough connection to read closed before making calls that depend on it
  // being down.
  ASSERT_TRUE(waitUntil([&] {
    bool up = true;
    onLoop([&] { up = session->passthConnection()->isConnected(); });
    return !up;
  }));
  // With the passthrough closed, both calls fail their first check: -5000 for third-party data,
  // and -5002 for TaRu data, whose ability check includes the open passthrough.
  onLoop([&] {
    player->passthThirdPartyExternalUseDataDic(dic, 1, kx::Value("app"));
    player->passthTaRuInternalUseDataDic(dic, 1);
  });
  std::vector<std::pair<int64_t, std::string>> got;
  {
    std::lock_guard l(rec->m);
    for (auto& e : rec->errors) {
      EXPECT_EQ(e.domain, kx::ZWCorvexPassthErrorDomain);
      got.emplace_back(e.code, e.userInfo.at("errorInfo").stringValue());
    }
  }
  // The TaRu call with missing data depends on the host application identifier: with the prefix,
  // the data check fails (-5001); without it, the ability check fails first (-5002).
  const bool taru = kx::host::applicationIdentifier().rfind("com.quandel", 0) == 0;
  std::vector<std::pair<int64_t, std::string>> want{{-5001, "passth data is nil!"},
                                                    {-5003, "not specified target appid!"},
                                                    {-5003, "not specified target appid!"},
                                                    taru ? std::pair<int64_t, std::string>{-5001, "dataDic is nil!"}
                                                         : std::pair<int64_t, std::string>{-5002, "not support passth taru data !"},
                                                    {-5000, "not support passth data!"},
                                                    {-5002, "not support passth taru data !"}};
  EXPECT_EQ(got, want);
}

}  // namespace
