/*
 * Drives ZWCorvexCastConnection on the main run loop, mostly against a reference receiver that
 * records what arrives on the wire as named events ("rtsp", "stream_report", ...). Each test
 * creates the connection and calls connect() inside loop().sync, then polls from the test thread
 * with waitUntil on the Delegate's counters, because delegate callbacks arrive on the loop thread.
 * Wire checks read the receiver's events back in arrival order. Every test releases the connection
 * inside loop().sync, so its destruction also runs on the loop thread.
 */
#include "mirror/ZWCorvexCastConnection.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "mirror/ZWMirrorStreamSender.h"
#include "mirror/mirror_test_support.h"
#include "recorder/KXX264Encoder.h"
#include "testing/reference_receiver.h"

namespace {

using namespace std::chrono_literals;

// Every call into the connection and its sockets in these tests goes through this loop, the one
// their callbacks run on.
kx::RunLoop& loop() { return kx::RunLoop::main(); }

// The loop thread appends errors while the test thread reads them, hence the mutex; the counters
// are atomic so waitUntil can poll them without taking it.
struct Delegate : ZWCorvexCastConnectionDelegate {
  std::mutex m;
  std::vector<kx::Error> errors;
  std::atomic<int> connects{0}, disconnects{0};
  void corvexCastConnectionOnError(ZWCorvexCastConnection&, const kx::Error& e) override {
    std::lock_guard l(m);
    errors.push_back(e);
  }
  void corvexCastConnectionDidConnectToDevice(ZWCorvexCastConnection&,
                                              const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ++connects;
  }
  void corvexCastConnectionDisConnectToDevice(ZWCorvexCastConnection&,
                                              const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ++disconnects;
  }
};

using mirror_test::receiverAt;
using mirror_test::waitUntil;

// All four connects run in one sync block, so by the time it returns every check has already
// reported; the test relies on each refused connect reporting within the call itself.
TEST(ZWCorvexCastConnection, ConnectChecksReportTheirErrors) {
  auto delegate = std::make_shared<Delegate>();
  std::shared_ptr<ZWCorvexCastConnection> c;
  auto noService = std::make_shared<ZWInnerCorvexDeviceModel>();
  auto oldSdk = std::make_shared<ZWInnerCorvexDeviceModel>();
  oldSdk->sdkModel = std::make_shared<ZWInnerCorvexServiceModel>();
  oldSdk->sdkModel->version = "2.9";
  auto newSdk = std::make_shared<ZWInnerCorvexDeviceModel>();
  newSdk->sdkModel = std::make_shared<ZWInnerCorvexServiceModel>();
  newSdk->sdkModel->version = "3.0";
  loop().sync([&] {
    // No device is given here, so connect() passes the null deviceModel and yields the first of
    // the three errors.
    c = ZWCorvexCastConnection::create(nullptr, delegate);
    c->connect();
    c->connectWithInnerCorvexDeviceModel(noService);
    c->connectWithInnerCorvexDeviceModel(oldSdk);
    c->connectWithInnerCorvexDeviceModel(newSdk);  // nothing known to reach it: no step, no report
  });
  std::lock_guard l(delegate->m);
  // Exactly three: the fourth model passes all three checks, and its connect adds nothing to the
  // list.
  ASSERT_EQ(delegate->errors.size(), 3u);
  const std::vector<std::pair<int64_t, std::string>> want = {
      {-2100, "deviceModel is nil!"}, {-2100, "corvex service is nil!"}, {-2101, "TV device is lower, please update!"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(delegate->errors[i].domain, kx::ZWCorvexConnectionErrorDomain);
    EXPECT_EQ(delegate->errors[i].code, want[i].first);
    EXPECT_EQ(delegate->errors[i].message(), want[i].second);
  }
  loop().sync([&] { c.reset(); });
}

// The whole set-up against the reference receiver: player information,
// pairing, the video SETUP with the stream time used for the key-frame IV,
// the video stream connecting, the audio SETUP; then the orderly stop with
// both TEARDOWNs before the sockets close.
TEST(ZWCorvexCastConnection, SetsUpBothStreamsAndTearsThemDownInOrder) {
  kx::testing::ReferenceReceiver rx;
  ASSERT_TRUE(rx.started());
  auto delegate = std::make_shared<Delegate>();
  std::shared_ptr<ZWCorvexCastConnection> c;
  loop().sync([&] {
    // The connection is aimed at the receiver's port; sessionId and uuId are set before connect()
    // so they are in place when the set-up requests go out.
    c = ZWCorvexCastConnection::create(receiverAt(rx.port()), delegate);
    c->sessionId = "session-1";
    c->uuId = "media-1";
    c->connect();
  });
  // Waits for the two SETUP requests the receiver has logged, after the video stream is up.
  ASSERT_TRUE(waitUntil([&] { return delegate->connects == 1; })) << "video stream never connected";
  ASSERT_TRUE(rx.waitFor("rtsp", "", 2));
  ASSERT_TRUE(waitUntil([&] {
    bool up = false;
    // corvexAudioSocket() creates the socket on first use, so it is called on the loop thread, not
    // the polling thread.
    loop().sync([&] { up = c->corvexAudioSocket()->isConnect(); });
    return up;
  }));
  auto setups = rx.events("rtsp");
  ASSERT_GE(setups.size(), 2u);
  std::string streamTime;
  loop().sync([&] { streamTime = c->lastStreamTime(); });
  EXPECT_EQ(setups[0]["method"], "SETUP");
  EXPECT_EQ(setups[0]["body"]["stream-time"], streamTime);
  EXPECT_EQ(setups[0]["body"]["event-port"], 0);
  EXPECT_NE(c->iDataAesSession(), nullptr);
  EXPECT_TRUE(delegate->errors.empty());

  // The stop is awaited through the delegate's disconnect count; by then the receiver must hold
  // exactly two SETUPs and two TEARDOWNs.
  loop().sync([&] { c->disConnect(); });
  ASSERT_TRUE(waitUntil([&] { return delegate->disconnects == 1; }));
  auto all = rx.events("rtsp");
  ASSERT_EQ(all.size(), 4u);
  // The TEARDOWN carrying stream type 97 goes out before the one carrying 96.
  EXPECT_EQ(all[2]["method"], "TEARDOWN");
  EXPECT_EQ(all[2]["body"]["streams"][0]["type"], 97);
  EXPECT_EQ(all[3]["method"], "TEARDOWN");
  EXPECT_EQ(all[3]["body"]["streams"][0]["type"], 96);
  // The cipher session is released by the stop, so any later video callback finds none.
  EXPECT_EQ(c->iDataAesSession(), nullptr);
  loop().sync([&] { c.reset(); });
}

// A receiver that closes the command socket on TEARDOWN, or never answers
// it: the stop still ends (at once, or after the time-out on the driven
// clock), every socket is closed and the delegate hears the usual end.
TEST(ZWCorvexCastConnection, StopEndsWhenTeardownIsNotAnswered) {
  struct Case {
    const char* fault;
    bool needsTimeOut;
  } cases[] = {{"--close-on", false}, {"--withhold", true}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.fault);
    // The receiver is told to misbehave only on TEARDOWN, so the whole set-up runs normally first.
    kx::testing::ReferenceReceiver rx({tc.fault, "TEARDOWN"});
    ASSERT_TRUE(rx.started());
    // With virtual time, the teardown timer fires only when the test advances the clock, which
    // lets the withheld case prove the stop does not end early.
    loop().setVirtualTime(true);
    auto delegate = std::make_shared<Delegate>();
    std::shared_ptr<ZWCorvexCastConnection> c;
    loop().sync([&] {
      c = ZWCorvexCastConnection::create(receiverAt(rx.port()), delegate);
      c->sessionId = "session-1";
      c->connect();
    });
    ASSERT_TRUE(waitUntil([&] { return delegate->connects == 1; })) << "video stream never connected";
    ASSERT_TRUE(waitUntil([&] {
      bool up = false;
      loop().sync([&] { up = c->corvexAudioSocket()->isConnect(); });
      return up;
    }));
    loop().sync([&] { c->disConnect(); });
    // "closing" means the receiver dropped the command socket; "withheld" means it swallowed the
    // TEARDOWN and stays silent.
    ASSERT_TRUE(rx.waitFor(tc.needsTimeOut ? "withheld" : "closing"));
    if (tc.needsTimeOut) {
      // Runs all pending loop work first, so anything that could end the stop without the time-out
      // has already had its chance.
      loop().drain();
      bool open = false;
      loop().sync([&] { open = c->corvexPositiveSocket()->isConnect() && c->corvexVideoSocket()->isConnect(); });
      EXPECT_TRUE(open) << "the stop ended before its time-out";
      EXPECT_EQ(delegate->disconnects, 0);
      // Advancing by exactly the configured time-out fires the teardown timer, which must end the
      // stop as a receiver answer would.
      loop().advance(kx::protocolSetting("mirror.teardownTimeoutSeconds").doubleValue());
    }
    ASSERT_TRUE(waitUntil([&] { return delegate->disconnects == 1; })) << "stop did not end the cast";
    loop().sync([&] {
      EXPECT_FALSE(c->corvexPositiveSocket()->isConnect());
      EXPECT_FALSE(c->corvexVideoSocket()->isConnect());
      EXPECT_FALSE(c->corvexAudioSocket()->isConnect());
      EXPECT_EQ(c->iDataAesSession(), nullptr);
    });
    std::lock_guard l(delegate->m);
    EXPECT_TRUE(delegate->errors.empty());
    loop().sync([&] { c.reset(); });
    // Back to the real clock before the next case starts its receiver.
    loop().setVirtualTime(false);
  }
}

// Replies are fed straight into the callbacks without connect(), aimed at port 9; none of them may
// open a stream, queue a further request on the command socket, or report an error.
TEST(ZWCorvexCastConnection, SetupRepliesWithoutTheStreamStartNothing) {
  auto delegate = std::make_shared<Delegate>();
  std::shared_ptr<ZWCorvexCastConnection> c;
  loop().sync([&] {
    c = ZWCorvexCastConnection::create(receiverAt(9), delegate);
    auto& socket = *c->corvexPositiveSocket();
    auto reply = [](int64_t type, int64_t port) {
      kx::Dictionary stream{{"type", kx::Value(type)}, {"data-port", kx::Value(port)}};
      return std::optional<kx::Value>(kx::Value(kx::Dictionary{{"streams", kx::Value(kx::Array{kx::Value(stream)})}}));
    };
    c->corvexPositiveSocketSetupVideoReply(socket, reply(96, 5000));
    c->corvexPositiveSocketSetupVideoReply(socket, reply(97, 0));
    c->corvexPositiveSocketSetupVideoReply(socket, std::nullopt);
    c->corvexPositiveSocketSetupVideoReply(socket, std::optional<kx::Value>(kx::Value(std::string("x"))));
    c->corvexPositiveSocketSetupAudioReply(socket, reply(97, 5000));
    EXPECT_FALSE(c->corvexVideoSocket()->isConnect());
    EXPECT_TRUE(c->corvexAudioSocket()->ipAddress().empty());
    EXPECT_EQ(socket.writeSingleDataQueueCount(), 0u);
  });
  EXPECT_TRUE(delegate->errors.empty());
  loop().sync([&] { c.reset(); });
}

using mirror_test::encodePictures;

// A cast set up through the command socket: the receiver takes the key-frame
// IV from the video SETUP's stream time, decrypts and decodes every picture,
// checks the audio order; then it goes away (drop-video) and the cast
// connection sees its video stream disconnect.
TEST(ZWCorvexCastConnection, ReceiverDecodesTheCastAndItsDropEndsTheVideoStream) {
  // The process id keeps the output directory apart from other concurrent runs.
  auto out = std::filesystem::temp_directory_path() / ("kx-cast-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out);
  {
    // The receiver writes its decoded output into this directory, checked below through last.png.
    kx::testing::ReferenceReceiver rx({}, out.string());
    ASSERT_TRUE(rx.started());
    EXPECT_EQ(rx.streamOut(), out.string());
    auto delegate = std::make_shared<Delegate>();
    std::shared_ptr<ZWCorvexCastConnection> c;
    loop().sync([&] {
      c = ZWCorvexCastConnection::create(receiverAt(rx.port()), delegate);
      c->sessionId = "session-2";
      c->uuId = "media-2";
      c->connect();
    });
    ASSERT_TRUE(waitUntil([&] { return delegate->connects == 1; })) << "video stream never connected";
    ASSERT_TRUE(waitUntil([&] {
      bool up = false;
      loop().sync([&] { up = c->corvexAudioSocket()->isConnect(); });
      return up;
    }));
    std::shared_ptr<ZWMirrorStreamSender> sender;
    loop().sync([&] {
      // The sender writes over the connection's own stream sockets, encrypting key frames with the
      // session the video SETUP created.
      sender = std::make_shared<ZWMirrorStreamSender>(c->corvexVideoSocket(), c->corvexAudioSocket());
      sender->setKeyFrameSession(c->iDataAesSession());
      sender->resetAudioCounters();
    });
    mirror_test::EncoderHost host;
    auto sink = std::make_shared<mirror_test::EncoderToSender>();
    sink->sender = sender.get();
    // 30 pictures at 320x240 and 20 audio packets of 40 bytes, each packet filled with its index,
    // are pushed through the cast.
    kx::KXX264Encoder encoder(host, sink);
    ASSERT_EQ(encoder.initVideoX264Width(320, 240), 0);
    encodePictures(encoder, 0, 30);
    for (int i = 0; i < 20; ++i) sender->gotAudioAACEncodedData(kx::Bytes(40, static_cast<uint8_t>(i)));
    ASSERT_GE(sink->keyFrames.load(), 1);

    // Tells the receiver how many pictures and audio datagrams to expect; its report then states
    // whether all arrived and decoded.
    ASSERT_TRUE(rx.send("report " + std::to_string(sink->pictures.load()) + " 20"));
    ASSERT_TRUE(rx.waitFor("stream_report", "", 1, 60s));
    auto report = rx.events("stream_report").at(0);
    SCOPED_TRACE(report.dump());
    EXPECT_TRUE(report["complete"].get<bool>());
    EXPECT_EQ(report["decoded"], sink->pictures.load());
    EXPECT_EQ(report["key_frames"], sink->keyFrames.load());
    EXPECT_EQ(report["errors"], nlohmann::json::array());
    EXPECT_EQ(report["audio"]["datagrams"], 20);
    EXPECT_EQ(report["audio"]["out_of_order"], 0);
    EXPECT_EQ(report["audio"]["first"], nlohmann::json::parse("[1, 960]"));
    EXPECT_TRUE(std::filesystem::exists(out / "last.png"));

    // The receiver goes away: the video socket reports its disconnection
    // (a write into the reset connection at the latest).
    ASSERT_TRUE(rx.send("drop-video"));
    ASSERT_TRUE(rx.waitFor("video_dropped"));
    // The disconnect may only surface on a write into the reset connection, so one picture is
    // encoded every 20 ms, at most 100 times, until the delegate hears it.
    for (int i = 0; i < 100 && delegate->disconnects == 0; ++i) {
      encodePictures(encoder, 30 + i, 1);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(delegate->disconnects, 1);
    ASSERT_TRUE(rx.waitFor("video_stream_closed"));
    EXPECT_TRUE(rx.events("video_stream_closed").at(0)["dropped"].get<bool>());
    loop().sync([&] {
      // The sender is released before the connection is stopped and destroyed, all on the loop
      // thread.
      sender.reset();
      c->strongDisConnect();
      c.reset();
    });
  }
  // Removed only after the receiver's scope has closed, so it no longer writes into the directory.
  std::filesystem::remove_all(out);
}

}  // namespace
