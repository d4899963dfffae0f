// The mirroring controller over the real connection and mirror sessions
// against the reference receiver, under Xvfb and PulseAudio: casts start,
// stream and stop (by removing the main receiver, by a stop, by the receiver
// going away); extra receivers are relayed and followed through the
// receiver's state reports; removing the main receiver stops the cast; a
// receiver that goes away tears the cast down once. The reverse-control
// socket and the system-mirroring publisher are fakes here (their real
// counterparts have tests of their own).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "cast/KXServiceModel.h"
#include "cast/KXTaruMirrorTool.h"
#include "mirror/mirror_test_support.h"
#include "platform/pulse_audio.h"
#include "platform/x11_screen.h"
#include "testing/fake_taru_mirror_ports.h"
#include "testing/process_fixture.h"
#include "testing/pulse_fixture.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;
using kx::Error;
using kx::testing::ReferenceReceiver;
using mirror_test::loop;
using mirror_test::waitUntil;

// The real sessions with fakes for the parts that are not under test.
struct RealCast {
  std::shared_ptr<KXTaruMirrorTool> tool;
  std::shared_ptr<kx::testing::FakeTaruPlayPublisher> publisher = std::make_shared<kx::testing::FakeTaruPlayPublisher>();
  std::shared_ptr<kx::testing::FakeReverseCtrlClient> reverse = std::make_shared<kx::testing::FakeReverseCtrlClient>();
  std::shared_ptr<kx::testing::RecordingTaruMirrorDelegate> delegate =
      std::make_shared<kx::testing::RecordingTaruMirrorDelegate>();
  std::atomic<int> rises{0}, falls{0};

  RealCast() {
    loop().sync([&] {
      tool = KXTaruMirrorTool::create(loop());
      tool->setTaruPlayPublisherMaker([this] { return publisher; });
      tool->setReverseCtrlClientMaker([this] { return reverse; });
      tool->setDelegate(delegate);
      tool->observeIsMirroring([this](bool o, bool n) {
        if (!o && n) ++rises;
        if (o && !n) ++falls;
      });
    });
  }
  ~RealCast() {
    loop().sync([&] {
      tool->stopMirrorCompleteBlock(nullptr);
      tool.reset();
    });
    loop().drain();
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    loop().sync([&] { out = delegate->calls; });
    return out;
  }
  bool saw(const std::string& call) {
    auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
};

std::shared_ptr<KXServiceModel> receiverAt(uint16_t port) {
  auto m = KXServiceModel::init();
  m->ipAddress = "127.0.0.1";
  m->corvexPort = port;
  m->raopPort = port;
  m->taruPlayPort = port;
  m->codeNumber = "700000001";
  return m;
}

struct Result {
  std::mutex m;
  int calls = 0;
  bool ok = false;
  std::optional<Error> error;
  kx::KXBoolErrorBlock block() {
    return [this](bool o, std::optional<Error> e) {
      std::lock_guard l(m);
      ++calls;
      ok = o;
      error = std::move(e);
    };
  }
  int count() {
    std::lock_guard l(m);
    return calls;
  }
};

// Passthrough frames of one kind that the receiver saw.
std::vector<nlohmann::json> framesOfKind(const ReferenceReceiver& rx, int kind) {
  std::vector<nlohmann::json> out;
  for (auto& e : rx.events("passth_frame"))
    if (e.contains("head") && e["head"].value("manifestType", -99) == kind) out.push_back(e);
  return out;
}

class TaruMirrorCast : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb = kx::testing::XvfbFixture::start(320, 240, &why);
    if (!xvfb) GTEST_SKIP() << why;
    pulse = kx::testing::PulseFixture::start({{"speakers", "Built-in Output"}, {"kx_cast_audio", "Cast Audio"}}, &why);
    if (!pulse) GTEST_SKIP() << why;
    kx::platform::setScreenSystemForTesting(std::make_shared<kx::platform::X11ScreenSystem>(xvfb->display()));
    kx::platform::setAudioSystemForTesting(std::make_shared<kx::platform::PulseAudioSystem>(pulse->server()));
  }
  void TearDown() override {
    kx::platform::setScreenSystemForTesting(nullptr);
    kx::platform::setAudioSystemForTesting(nullptr);
  }
  std::unique_ptr<kx::testing::XvfbFixture> xvfb;
  std::unique_ptr<kx::testing::PulseFixture> pulse;
  kx::testing::ScopedSettingsRoot settings;
};

TEST_F(TaruMirrorCast, StartCastStopWithExtraReceiversAndReverseControl) {
  ReferenceReceiver rx;
  ASSERT_TRUE(rx.started());
  RealCast cast;
  Result started;
  auto main = receiverAt(rx.port());
  loop().sync([&] {
    cast.tool->infoDic().set("userId", kx::Value("u-42"));
    cast.tool->startMirrorTvWith(main, started.block());
  });
  ASSERT_TRUE(waitUntil([&] { return started.count() == 1; })) << "the start never completed";
  {
    std::lock_guard l(started.m);
    ASSERT_TRUE(started.ok) << (started.error ? started.error->description() : "");
  }
  EXPECT_TRUE(cast.tool->isMirroring());
  EXPECT_EQ(cast.rises, 1);
  ASSERT_TRUE(rx.waitFor("video_stream_connected"));
  EXPECT_TRUE(waitUntil([&] { return cast.saw("prepare 127.0.0.1 relay"); })) << "the connect answer lists kind 8";
  // The reverse-control answer reaches the socket with the receiver's address.
  EXPECT_TRUE(waitUntil([&] {
    std::vector<std::pair<std::string, int64_t>> connects;
    loop().sync([&] { connects = cast.reverse->connects; });
    return connects == std::vector<std::pair<std::string, int64_t>>{{"127.0.0.1", 7100}};
  }));

  // An extra receiver: the relay list (kind 8, type 1), then the receiver's reports.
  auto extra = KXServiceModel::init();
  extra->ipAddress = "10.0.0.8";
  extra->raopPort = 7000;
  extra->codeNumber = "700000002";
  extra->name = "Room 2";
  std::optional<Error> error;
  loop().sync([&] { cast.tool->addCastRemoteDevice(extra, &error); });
  EXPECT_FALSE(error);
  ASSERT_TRUE(waitUntil([&] { return !framesOfKind(rx, 8).empty(); })) << "no relay list reached the receiver";
  auto relay = framesOfKind(rx, 8).back()["body"];
  SCOPED_TRACE(relay.dump());
  EXPECT_EQ(relay.value("msgType", -1), 1);
  ASSERT_TRUE(relay.contains("serviceInfos") && relay["serviceInfos"].is_array() && relay["serviceInfos"].size() == 1);
  EXPECT_EQ(relay["serviceInfos"][0].value("ip", ""), "10.0.0.8");
  EXPECT_EQ(relay["serviceInfos"][0].value("pinCode", ""), "700000002");

  ASSERT_TRUE(rx.send("state 10.0.0.8 1 200 0"));
  EXPECT_TRUE(waitUntil([&] { return cast.saw("added 10.0.0.8"); }));
  ASSERT_TRUE(rx.send("state 10.0.0.8 0 110 0"));
  EXPECT_TRUE(waitUntil([&] { return cast.saw("removed 10.0.0.8"); }));
  loop().sync([&] {
    EXPECT_TRUE(cast.tool->allAddRemoteDeviceAry().empty());
    EXPECT_TRUE(cast.tool->allCastingRemoteDeviceAry().empty());
  });
  EXPECT_TRUE(cast.tool->isMirroring());

  // Removing the main receiver stops the whole cast.
  loop().sync([&] { cast.tool->removeCastRemoteDevice(receiverAt(rx.port()), &error); });
  EXPECT_FALSE(error);
  EXPECT_FALSE(cast.tool->isMirroring());
  EXPECT_EQ(cast.falls, 1);
  EXPECT_TRUE(rx.waitFor("request", "/corvex-disconnect")) << "the session said goodbye";
  EXPECT_TRUE(rx.waitFor("video_stream_closed"));

  // The objects are reused: a second cast starts and is stopped.
  Result second, stopped;
  loop().sync([&] { cast.tool->startMirrorTvWith(receiverAt(rx.port()), second.block()); });
  ASSERT_TRUE(waitUntil([&] { return second.count() == 1; }));
  EXPECT_TRUE(second.ok);
  size_t streamsBefore = rx.count("video_stream_closed");
  loop().sync([&] { cast.tool->stopMirrorCompleteBlock(stopped.block()); });
  ASSERT_EQ(stopped.count(), 1) << "a plain stop completes before it returns";
  EXPECT_TRUE(stopped.ok);
  EXPECT_FALSE(cast.tool->isMirroring());
  EXPECT_EQ(cast.falls, 2);
  EXPECT_TRUE(rx.waitFor("video_stream_closed", "", streamsBefore + 1)) << "the stream ends with the stop";

  // A third cast; then the receiver goes away.
  Result again;
  loop().sync([&] { cast.tool->startMirrorTvWith(receiverAt(rx.port()), again.block()); });
  ASSERT_TRUE(waitUntil([&] { return again.count() == 1; }));
  EXPECT_TRUE(again.ok);
  ASSERT_TRUE(cast.tool->isMirroring());
  ASSERT_TRUE(rx.send("drop-all"));
  EXPECT_TRUE(waitUntil([&] { return !cast.tool->isMirroring(); })) << "a receiver that went away ends the cast";
  std::this_thread::sleep_for(300ms);  // every report of the loss has arrived
  loop().drain();
  EXPECT_EQ(cast.falls, 3) << "isMirroring falls once per cast";
  loop().sync([&] { EXPECT_EQ(cast.tool->serviceModel(), nullptr); });
}

// A system-mirroring cast up to the receiver's report that this machine casts.
void bringUpSystemMirroring(ReferenceReceiver& rx, RealCast& cast, bool relays) {
  Result started;
  auto main = receiverAt(rx.port());
  loop().sync([&] {
    cast.tool->setIsSystemMirroring(true);
    cast.tool->startMirrorTvWith(main, started.block());
  });
  ASSERT_TRUE(waitUntil([&] {
    bool published = false;
    loop().sync([&] { published = !cast.publisher->publications.empty(); });
    return published;
  })) << "never published";
  EXPECT_TRUE(waitUntil([&] { return cast.saw(relays ? "prepare 127.0.0.1 relay" : "prepare 127.0.0.1 no-relay"); }))
      << "the connect answer's sm";
  loop().sync([&] { cast.publisher->answer(true); });
  ASSERT_EQ(started.count(), 1);
  EXPECT_EQ(started.error->code, 4048);
  EXPECT_FALSE(cast.tool->isMirroring());

  // The receiver reports this machine's cast.
  ASSERT_TRUE(rx.send("state 127.0.0.1 1 0 1"));
  ASSERT_TRUE(waitUntil([&] { return cast.tool->isMirroring(); }));
  EXPECT_EQ(rx.count("video_stream_connected"), 0u) << "system mirroring streams nothing itself";
}

TEST_F(TaruMirrorCast, SystemMirroringPublishesAndFollowsTheReceiver) {
  ReferenceReceiver rx({"--passth-sm=-1,1;3,1;4,2;9,1;11,1"});
  ASSERT_TRUE(rx.started());
  RealCast cast;
  bringUpSystemMirroring(rx, cast, false);
  // The receiver reports this machine's cast off: the cast ends.
  ASSERT_TRUE(rx.send("state 127.0.0.1 0 0 1"));
  EXPECT_TRUE(waitUntil([&] { return !cast.tool->isMirroring(); }));
  // The flag is down before its observers have heard on the loop: let the loop
  // finish that turn before counting.
  loop().sync([] {});
  EXPECT_EQ(cast.falls, 1);
}

TEST_F(TaruMirrorCast, SystemMirroringStopSendsTheStopOrder) {
  ReferenceReceiver rx;
  ASSERT_TRUE(rx.started());
  RealCast cast;
  bringUpSystemMirroring(rx, cast, true);
  Result stopped;
  loop().sync([&] { cast.tool->stopMirrorCompleteBlock(stopped.block()); });
  EXPECT_FALSE(cast.tool->isMirroring()) << "torn down without waiting for the order's answer";
  ASSERT_TRUE(rx.waitFor("cast_order"));
  auto order = rx.events("cast_order").back();
  SCOPED_TRACE(order.dump());
  EXPECT_EQ(order["body"], nlohmann::json({{"stage", "stop"}, {"media", "mirror"}}));
  EXPECT_EQ(order.value("content_type", ""), "application/plist+xml");
  ASSERT_EQ(rx.count("request", "/corvex-cast"), 1u);
  EXPECT_FALSE(rx.events("request", "/corvex-cast")[0].value("encrypted", true)) << "the order goes in plain text";
  ASSERT_TRUE(waitUntil([&] { return stopped.count() == 1; }));
  EXPECT_TRUE(stopped.ok);
}

TEST_F(TaruMirrorCast, StopOrderWithoutAnAnswerFailsAfter15Seconds) {
  ReferenceReceiver rx({"--withhold", "/corvex-cast"});
  ASSERT_TRUE(rx.started());
  RealCast cast;
  bringUpSystemMirroring(rx, cast, true);
  loop().setVirtualTime(true);
  Result stopped;
  loop().sync([&] { cast.tool->stopMirrorCompleteBlock(stopped.block()); });
  ASSERT_TRUE(rx.waitFor("withheld", "/corvex-cast"));
  loop().advance(14.9);
  loop().drain();
  EXPECT_EQ(stopped.count(), 0);
  loop().advance(0.2);
  loop().drain();
  EXPECT_EQ(stopped.count(), 1);
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error ? stopped.error->code : 0, 4050);
  loop().setVirtualTime(false);
}

}  // namespace
