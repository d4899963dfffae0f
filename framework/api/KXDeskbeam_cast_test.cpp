// Real casts through the process facade to the reference receiver on the
// loopback (this machine's "en0" is lo, so the local cast codes name
// 127.0.0.1): by six-digit and nine-digit code, the event server's port in
// the video SETUP, the receiver's occupy and user-stop texts, stop, and a
// receiver that drops the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "api/KXDeskbeam.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXServiceModel.h"
#include "platform/pulse_audio.h"
#include "platform/x11_screen.h"
#include "testing/http_stub_process.h"
#include "testing/pulse_fixture.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;
using kx::testing::ReferenceReceiver;

// Polls every 5 ms until the limit (20 s by default). It checks once more after the deadline, so a
// condition that became true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Atomic counters, because the test thread reads them while the facade's callbacks may write them
// from the run loop.
struct Events : kx::KXDeskbeamDelegate {
  std::atomic<int> disconnects{0}, occupies{0}, userStops{0};
  void deskbeamDisconnect() override { ++disconnects; }
  void deskbeamOccupy() override { ++occupies; }
  void deskbeamReceivedUserStop() override { ++userStops; }
};

// Records every completion under a mutex. calls lets the tests require exactly one completion, and
// ok and error keep the last one. The block captures this, so the Result has to outlive any
// pending completion.
struct Result {
  std::mutex m;
  int calls = 0;
  bool ok = false;
  std::optional<kx::Error> error;
  kx::KXDeskbeamCompleteBlock block() {
    return [this](bool o, const std::optional<kx::Error>& e) {
      std::lock_guard l(m);
      ++calls;
      ok = o;
      error = e;
    };
  }
  int count() {
    std::lock_guard l(m);
    return calls;
  }
  std::string text() {
    std::lock_guard l(m);
    // Gives "(null)" when no error arrived, for use in assertion messages.
    return error ? error->description() : "(null)";
  }
};

// A receiver on a free port of the given range (the ports a cast code can name).
std::unique_ptr<ReferenceReceiver> receiverIn(int first, int last) {
  // The search starts at a random port and wraps once around the range. For 50000-50050 (n = 51)
  // and start 49, it tries 50049, 50050, 50000 and so on. It returns nullptr if no receiver
  // starts.
  std::mt19937 pick(std::random_device{}());
  int n = last - first + 1;
  int start = static_cast<int>(pick() % static_cast<unsigned>(n));
  for (int i = 0; i < n; ++i) {
    int port = first + (start + i) % n;
    auto rx = std::make_unique<ReferenceReceiver>(std::vector<std::string>{"--port", std::to_string(port)});
    if (rx->started()) return rx;
  }
  return nullptr;
}

class DeskbeamCast : public ::testing::Test {
 protected:
  // Skips the test when Xvfb or PulseAudio cannot start. It swaps in screen and audio systems on
  // those servers before touching the facade.
  void SetUp() override {
    std::string why;
    xvfb = kx::testing::XvfbFixture::start(320, 240, &why);
    if (!xvfb) GTEST_SKIP() << why;
    pulse = kx::testing::PulseFixture::start({{"speakers", "Built-in Output"}, {"kx_cast_audio", "Cast Audio"}}, &why);
    if (!pulse) GTEST_SKIP() << why;
    kx::platform::setScreenSystemForTesting(std::make_shared<kx::platform::X11ScreenSystem>(xvfb->display()));
    kx::platform::setAudioSystemForTesting(std::make_shared<kx::platform::PulseAudioSystem>(pulse->server()));
    kx::Settings::suite(kx::kProtocolSettingsDomain).set("interfaceName.en0", kx::Value("lo"));
    setenv("DISPLAY", xvfb->display().c_str(), 1);  // the screen-recording check looks here
    // The delegate is set on the run loop, because the facade's state belongs to it.
    loop().sync([&] { facade().setDelegate(events); });
  }
  void TearDown() override {
    // Clears the delegate on the loop before the fixture's Events object is destroyed.
    loop().sync([&] { facade().setDelegate(nullptr); });
    kx::platform::setScreenSystemForTesting(nullptr);
    kx::platform::setAudioSystemForTesting(nullptr);
  }
  static kx::RunLoop& loop() { return kx::RunLoop::main(); }
  static kx::KXDeskbeam& facade() { return kx::KXDeskbeam::sharedDeskbeam(); }

  // Starts by code and waits for the completion.
  void start(uint64_t rule, const std::string& code, Result& r) {
    loop().sync([&] {
      facade().setSupportCastCodeType(rule);
      facade().startSunnexWithCastCode(code, r.block());
    });
    ASSERT_TRUE(waitUntil([&] { return r.count() == 1; })) << "the start never completed";
    ASSERT_TRUE(r.ok) << r.text();
  }
  void stop() {
    Result r;
    loop().sync([&] { facade().stopSunnexCompleteBlock(r.block()); });
    ASSERT_TRUE(waitUntil([&] { return r.count() == 1; })) << "the stop never completed";
    EXPECT_TRUE(r.ok) << r.text();
  }

  kx::testing::ScopedSettingsRoot settings;
  std::unique_ptr<kx::testing::XvfbFixture> xvfb;
  std::unique_ptr<kx::testing::PulseFixture> pulse;
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

TEST_F(DeskbeamCast, SixDigitCodeEventsStopAndADroppedReceiver) {
  // The receiver's port has to lie in 50000-50050, the ports a six-digit code can name.
  auto rx = receiverIn(50000, 50050);
  ASSERT_TRUE(rx) << "no free port in 50000-50050";
  char code[16];
  // %06d pads to six digits. For example, port 50003 gives 1 + 256 * 3 = 769, which becomes
  // "000769".
  std::snprintf(code, sizeof code, "%06d", 1 + 256 * (rx->port() - 50000));
  Result started;
  // Rule 2 is the one used here for six-digit codes.
  start(2, code, started);
  EXPECT_TRUE(facade().isCasting());
  kx::KXServiceModelRef model;
  loop().sync([&] { model = facade().serviceModel(); });
  ASSERT_TRUE(model);
  EXPECT_EQ(model->ipAddress, "127.0.0.1");
  EXPECT_EQ(model->corvexPort, rx->port());
  EXPECT_EQ(model->codeNumber, code);

  // The event server's port, stored under "receiveServiceOnPort", is the video SETUP's event port.
  uint16_t eventPort = 0;
  loop().sync([&] { eventPort = facade().receiveServicePort(); });
  EXPECT_NE(eventPort, 0);
  // The stored setting and the facade's answer must be the same port.
  EXPECT_EQ(kx::Settings::standard().integer("receiveServiceOnPort"), eventPort);
  ASSERT_TRUE(rx->waitFor("rtsp"));
  bool sawPort = false;
  for (auto& e : rx->events("rtsp")) {
    // The port is seen if any video SETUP carried an event-port equal to the server's port.
    if (e.value("method", "") == "SETUP" && e.contains("body") && e["body"].contains("event-port"))
      sawPort = sawPort || e["body"]["event-port"] == eventPort;
  }
  EXPECT_TRUE(sawPort) << "no video SETUP carried the event port " << eventPort;

  // The receiver's events reach the delegate; neither stops the cast.
  ASSERT_TRUE(rx->send("send-event POST /corvex-event preempt_stopped"));
  EXPECT_TRUE(waitUntil([&] { return events->occupies == 1; })) << "no deskbeamOccupy";
  ASSERT_TRUE(rx->send("send-event GET /userstop HTTP/1.1"));
  EXPECT_TRUE(waitUntil([&] { return events->userStops == 1; })) << "no deskbeamReceivedUserStop";
  EXPECT_TRUE(facade().isCasting());

  stop();
  EXPECT_FALSE(facade().isCasting());
  // Waits and then drains the loop, so that any late disconnect posted after the stop is counted
  // before the check.
  std::this_thread::sleep_for(200ms);
  loop().drain();
  EXPECT_EQ(events->disconnects, 0);

  // Again; the receiver drops the stream: one disconnect, the cast is over.
  Result again;
  // The same code starts a second cast. The disconnect count is still zero from the first round.
  start(2, code, again);
  ASSERT_TRUE(rx->send("drop-video"));
  EXPECT_TRUE(waitUntil([&] { return events->disconnects >= 1; })) << "no deskbeamDisconnect";
  std::this_thread::sleep_for(300ms);
  loop().drain();
  // After the drain, the single dropped stream must have produced exactly one disconnect, not one
  // per event.
  EXPECT_EQ(events->disconnects, 1);
  EXPECT_FALSE(facade().isCasting());
}

TEST_F(DeskbeamCast, NineDigitCode) {
  auto rx = receiverIn(52244, 52253);
  ASSERT_TRUE(rx) << "no free port in 52244-52253";
  // 127.0.0.1: parts 3 and 4 give 1 = 66 * 0 + 1; the last digit is the port's offset.
  std::string code = "900001" + std::string("66") + std::to_string(rx->port() - 52244);
  Result started;
  // Rule 1 is the one used here for nine-digit codes.
  start(1, code, started);
  EXPECT_TRUE(facade().isCasting());
  EXPECT_TRUE(rx->waitFor("video_stream_connected"));
  stop();
  EXPECT_FALSE(facade().isCasting());
  EXPECT_EQ(events->disconnects, 0);
}

// Rule 0: the cast service names the receiver.
TEST_F(DeskbeamCast, CastServiceCode) {
  kx::testing::HttpStubProcess stub;
  ASSERT_TRUE(stub.running());
  ReferenceReceiver rx;
  ASSERT_TRUE(rx.started());
  // Points the cast-service client at the stub process on the loopback.
  loop().sync([&] { facade().setServiceIp("127.0.0.1", stub.port(), "u-1", "d-1", false); });

  // Unknown to the service (its status 201).
  Result unknown;
  loop().sync([&] {
    facade().setSupportCastCodeType(0);
    facade().startSunnexWithCastCode(std::string("123456"), unknown.block());
  });
  ASSERT_TRUE(waitUntil([&] { return unknown.count() == 1; }));
  EXPECT_FALSE(unknown.ok);
  {
    // Takes the lock to read error and stay consistent with the completion's writes.
    std::lock_guard l(unknown.m);
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->code, 4045);
    EXPECT_EQ(unknown.error->message(), "投屏码错误,服务器查找不存在");
  }

  // Makes the stub answer codeAuth with status 200, the loopback address, and the receiver's port
  // for both airplayPort and raopPort.
  stub.control(R"({"cast":{"codeAuth":{"status":200,"data":{"ip":"127.0.0.1","airplayPort":)" +
               std::to_string(rx.port()) + R"(,"raopPort":)" + std::to_string(rx.port()) + "}}}}");
  Result started;
  start(0, "654321", started);
  EXPECT_TRUE(facade().isCasting());
  kx::KXServiceModelRef model;
  std::string deviceId;
  loop().sync([&] {
    model = facade().serviceModel();
    deviceId = facade().publishServiceDeviceId();
  });
  ASSERT_TRUE(model && model->taruPlayTxt);
  EXPECT_EQ(model->codeNumber, "654321");
  // The model's TXT record must carry the facade's publish device id as "deviceid".
  EXPECT_EQ((*model->taruPlayTxt)["deviceid"].stringValue(), deviceId);
  EXPECT_TRUE(rx.waitFor("video_stream_connected"));
  stop();
  EXPECT_EQ(events->disconnects, 0);
}

}  // namespace
