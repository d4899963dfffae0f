// A real cast on this machine: an Xvfb screen with moving content, a
// PulseAudio daemon with a loopback sink playing a tone, the reference
// receiver on the loopback decoding what arrives. A connection session and a
// mirror session cast screen and sound; then the receiver stalls (the drop
// interval rises as the queue grows) and finally drops the stream (the cast
// ends, timers stop, the sound output is restored).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/xcb_connect.h"
#include "mirror/ZWInnerNewCorvexMirror.h"
#include "mirror/mirror_test_support.h"
#include "base/settings.h"
#include "platform/pulse_audio.h"
#include "platform/x11_screen.h"
#include "recorder/AOCOutputSwitcher.h"
#include "testing/process_fixture.h"
#include "testing/pulse_fixture.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;
using kx::testing::PulseFixture;
using kx::testing::ReferenceReceiver;
using kx::testing::XvfbFixture;

using mirror_test::loop;
using mirror_test::MirrorEvents;
using mirror_test::SessionEvents;
using mirror_test::waitUntil;

constexpr int kWidth = 640, kHeight = 360;
// The still picture shown at the end: four quadrants of known colours.
constexpr uint32_t kQuadrants[4] = {0xd02020, 0x20c020, 0x2040e0, 0xe0e020};

// An X client covering the screen with a window whose content moves at about
// 30 pictures per second, until still() draws the four quadrants.
class MovingContent {
 public:
  // noisy: hundreds of small random blocks per picture, so that every
  // picture costs the encoder many bytes (a receiver that stops reading then
  // backs the sender up quickly).
  explicit MovingContent(const std::string& display, bool noisy = false) : noisy_(noisy) {
    conn_ = kx::platform::connectToDisplay(display);
    if (!conn_ || xcb_connection_has_error(conn_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    win_ = xcb_generate_id(conn_);
    uint32_t values[] = {s->black_pixel, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win_, s->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(conn_, win_);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, win_, 0, nullptr);
    xcb_flush(conn_);
    thread_ = std::thread([this] { run(); });
  }
  ~MovingContent() {
    still();
    if (conn_) xcb_disconnect(conn_);
  }
  bool ok() const { return conn_ && win_; }
  void still() {
    if (!thread_.joinable()) return;
    moving_ = false;
    thread_.join();
    std::lock_guard l(m_);
    for (int q = 0; q < 4; ++q) fill((q % 2) * kWidth / 2, (q / 2) * kHeight / 2, kWidth / 2, kHeight / 2, kQuadrants[q]);
    syncServer();
  }

 private:
  void fill(int x, int y, int w, int h, uint32_t rgb) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(conn_, win_, gc_, 1, &r);
  }
  void syncServer() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
  void run() {
    for (int n = 0; moving_; ++n) {
      {
        std::lock_guard l(m_);
        fill(0, 0, kWidth, kHeight, 0x101010 + uint32_t((n * 3) % 64) * 0x010101);
        for (int i = 0; i < 8; ++i) {
          int x = (n * (5 + i) + i * 80) % kWidth;
          int y = (i * 45 + n * 2) % kHeight;
          fill(x, y, 60, 40, 0x3080c0u ^ uint32_t(i * 0x203040) ^ uint32_t(n * 0x010203));
        }
        for (int i = 0; noisy_ && i < 1500; ++i) {
          seed_ = seed_ * 1103515245u + 12345u;
          uint32_t r = seed_ >> 8;
          fill(int(r % kWidth), int((r / kWidth) % kHeight), 6, 6, r * 2654435761u);
        }
        syncServer();
      }
      std::this_thread::sleep_for(33ms);
    }
  }
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::mutex m_;
  std::atomic<bool> moving_{true};
  bool noisy_ = false;
  uint32_t seed_ = 12345;
  std::thread thread_;
};

// Raw RGB of a PNG, converted by ffmpeg.
std::vector<uint8_t> pngPixels(const std::filesystem::path& png, const std::filesystem::path& raw) {
  auto r = kx::testing::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", png.string(), "-f", "rawvideo",
                                    "-pix_fmt", "rgb24", raw.string()});
  if (r.status != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(MirrorCast, CastsScreenAndSoundThenFollowsStallAndDrop) {
  std::string why;
  auto xvfb = XvfbFixture::start(kWidth, kHeight, &why);
  if (!xvfb) GTEST_SKIP() << why;
  auto pulse = PulseFixture::start({{"speakers", "Built-in Output"}, {"kx_cast_audio", "Cast Audio"}}, &why);
  if (!pulse) GTEST_SKIP() << why;
  if (!kx::testing::haveProgram("ffmpeg") || !kx::testing::haveProgram("pacat")) GTEST_SKIP() << "ffmpeg or pacat missing";
  kx::testing::ScopedSettingsRoot settings;
  // The user's cast model: 30 pictures per second and the highest stream
  // setting, so a stalled receiver fills the socket buffers within seconds.
  kx::Settings::standard().set("KKXDeskbeamCastModel", kx::Value(kx::Dictionary{{"frame", kx::Value(int64_t{30})},
                                                                                {"stream", kx::Value(int64_t{12})}}));
  kx::testing::TempDir out;
  kx::platform::setScreenSystemForTesting(std::make_shared<kx::platform::X11ScreenSystem>(xvfb->display()));
  kx::platform::setAudioSystemForTesting(std::make_shared<kx::platform::PulseAudioSystem>(pulse->server()));
  MovingContent content(xvfb->display());
  ASSERT_TRUE(content.ok());

  ReferenceReceiver rx({"--stream-out", out.path().string(), "--video-rcvbuf", "16384"});
  ASSERT_TRUE(rx.started());
  auto sessionEvents = std::make_shared<SessionEvents>();
  auto events = std::make_shared<MirrorEvents>();
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  std::shared_ptr<ZWInnerNewCorvexMirror> mirror;
  auto device = mirror_test::receiverAt(rx.port());
  loop().sync([&] {
    session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionEvents);
    session->connectWithInnerCorvexDeviceModel(device);
  });
  ASSERT_TRUE(waitUntil([&] { return sessionEvents->connected > 0; }));

  std::mutex qm;
  std::vector<int64_t> queued;
  auto& center = kx::NotificationCenter::defaultCenter();
  kx::ScopedObservation watch(center, center.addObserver(kKXDeskbeamVideoCacheFrameNumberNotification, nullptr,
                                                         [&](const kx::Notification& n) {
                                                           std::lock_guard l(qm);
                                                           queued.push_back(n.objectValue.integerValue());
                                                         }));
  loop().sync([&] {
    mirror = ZWInnerNewCorvexMirror::initWithInnerCorvexConnection(session);
    mirror->delegate = events;
    mirror->startMirror();
  });
  ASSERT_TRUE(waitUntil([&] { return events->mirrored == 1; })) << "the cast never started";
  EXPECT_EQ(AOCOutputSwitcher::currentlySelectedOutputDeviceName().value_or(""), "Cast Audio");

  // Sound on the default output, which now is the loopback device.
  kx::testing::TempDir toneDir;
  auto tone = toneDir.path() / "tone.raw";
  {
    std::vector<int16_t> pcm(44100 * 2 * 2);  // two seconds, stereo
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i / 2) / 44100));
    std::ofstream(tone, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  }
  auto play = kx::testing::runCommand({"pacat", "--server=" + pulse->server(), "--format=s16le", "--rate=44100",
                                       "--channels=2", "--playback", tone.string()});
  EXPECT_EQ(play.status, 0) << play.output;
  content.still();
  std::this_thread::sleep_for(1500ms);  // the still picture is encoded and sent

  ASSERT_TRUE(rx.send("report 10 50"));
  ASSERT_TRUE(rx.waitFor("stream_report", "", 1, 60s));
  auto report = rx.events("stream_report").back();
  SCOPED_TRACE(report.dump());
  EXPECT_GE(report.value("frame_packets", 0), 30);
  EXPECT_GE(report["audio"].value("datagrams", 0), 50);
  EXPECT_EQ(report["audio"].value("out_of_order", -1), 0);
  EXPECT_TRUE(report["audio"]["errors"].empty());

  // The last picture shows the four quadrants.
  auto pixels = pngPixels(out.path() / "last.png", out.path() / "last.rgb");
  ASSERT_EQ(pixels.size(), size_t(kWidth * kHeight * 3)) << "last picture missing or of another size";
  for (int q = 0; q < 4; ++q) {
    int x = (q % 2) * kWidth / 2 + kWidth / 4, y = (q / 2) * kHeight / 2 + kHeight / 4;
    const uint8_t* p = &pixels[size_t(y * kWidth + x) * 3];
    uint32_t want = kQuadrants[q];
    EXPECT_NEAR(p[0], (want >> 16) & 0xff, 12) << "quadrant " << q;
    EXPECT_NEAR(p[1], (want >> 8) & 0xff, 12) << "quadrant " << q;
    EXPECT_NEAR(p[2], want & 0xff, 12) << "quadrant " << q;
  }
  {
    std::lock_guard l(qm);
    EXPECT_GE(queued.size(), 2u) << "the queue length is published every second";
  }

  // Stall: the receiver stops reading while the screen moves; the queue grows
  // and the drop interval follows the table.
  ASSERT_TRUE(rx.send("pause-video"));
  MovingContent busy(xvfb->display(), true);
  int interval = 0;
  EXPECT_TRUE(waitUntil([&] {
    interval = mirror->screenRecorder()->abandonSingleFrameInterval();
    return interval == 1;
  }, 30s)) << "drop interval stayed at " << interval;
  uint64_t waiting = 0;
  loop().sync([&] { waiting = mirror->corvexCastConnection()->corvexVideoSocket()->cacheByteNumber(); });
  EXPECT_GE(waiting, 5u);
  ASSERT_TRUE(rx.send("resume-video"));
  EXPECT_TRUE(waitUntil([&] { return mirror->screenRecorder()->abandonSingleFrameInterval() != 1; }, 20s))
      << "the drop interval stayed at 1 after the receiver read again";

  // Drop: the receiver goes away; the cast ends through disMirrorToDevice.
  ASSERT_TRUE(rx.send("drop-video"));
  ASSERT_TRUE(waitUntil([&] { return events->ended == 1; })) << "a dropped stream did not end the cast";
  bool timers = true;
  loop().sync([&] { timers = mirror->timersRunning(); });
  EXPECT_FALSE(timers);
  EXPECT_FALSE(mirror->isMirrored());
  EXPECT_FALSE(mirror->screenRecorder()->recording());
  EXPECT_EQ(AOCOutputSwitcher::currentlySelectedOutputDeviceName().value_or(""), "Built-in Output");
  EXPECT_EQ(events->errorCount(), 0u);

  // Everything sent before the drop, decoded once the stream has ended.
  ASSERT_TRUE(rx.send("report"));
  ASSERT_TRUE(rx.waitFor("stream_report", "", 2, 60s));
  auto last = rx.events("stream_report").back();
  int64_t frames = last.value("frame_packets", 0), decoded = last.value("decoded", 0);
  EXPECT_GE(decoded * 10, frames * 9) << "fewer than 90% of the pictures decoded: " << last.dump();

  loop().sync([&] {
    mirror.reset();
    session.reset();
  });
  loop().drain();
  kx::platform::setScreenSystemForTesting(nullptr);
  kx::platform::setAudioSystemForTesting(nullptr);
}

// A short cast over this machine's sound outputs: it starts, sends pictures
// for a moment, and ends on the receiver's drop. Returns what the receiver
// got and what the default output was during the cast and afterwards.
struct ShortCast {
  std::string defaultDuring, defaultAfter, switchedTo;
  int64_t framePackets = 0, audioDatagrams = -1;
  size_t errors = 0;
};

ShortCast castBriefly(const XvfbFixture& xvfb, const PulseFixture& pulse, bool playTone) {
  ShortCast result;
  kx::testing::ScopedSettingsRoot settings;
  ZWInnerNewCorvexMirror::resetOutputDeviceNamesForTesting();
  kx::platform::setScreenSystemForTesting(std::make_shared<kx::platform::X11ScreenSystem>(xvfb.display()));
  kx::platform::setAudioSystemForTesting(std::make_shared<kx::platform::PulseAudioSystem>(pulse.server()));
  MovingContent content(xvfb.display());
  EXPECT_TRUE(content.ok());
  ReferenceReceiver rx;
  EXPECT_TRUE(rx.started());
  auto sessionEvents = std::make_shared<SessionEvents>();
  auto events = std::make_shared<MirrorEvents>();
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  std::shared_ptr<ZWInnerNewCorvexMirror> mirror;
  auto device = mirror_test::receiverAt(rx.port());
  loop().sync([&] {
    session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionEvents);
    session->connectWithInnerCorvexDeviceModel(device);
  });
  if (waitUntil([&] { return sessionEvents->connected > 0; })) {
    loop().sync([&] {
      mirror = ZWInnerNewCorvexMirror::initWithInnerCorvexConnection(session);
      mirror->delegate = events;
      mirror->startMirror();
    });
    EXPECT_TRUE(waitUntil([&] { return events->mirrored == 1; })) << "the cast never started";
    result.defaultDuring = pulse.defaultSinkName();
    result.switchedTo = ZWInnerNewCorvexMirror::zwChangeOutputDeviceName();
    // A second and a half of moving pictures, and a second of a tone on the
    // default output (sound cards are left silent: ALSA's null device, which
    // stands for them, spins a core while it plays).
    if (playTone) {
      kx::testing::TempDir toneDir;
      auto tone = toneDir.path() / "tone.raw";
      std::vector<int16_t> pcm(44100 * 2);  // one second, stereo
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i / 2) / 44100));
      std::ofstream(tone, std::ios::binary)
          .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
      auto play = kx::testing::runCommand({"pacat", "--server=" + pulse.server(), "--format=s16le", "--rate=44100",
                                           "--channels=2", "--playback", tone.string()});
      EXPECT_EQ(play.status, 0) << play.output;
      std::this_thread::sleep_for(500ms);
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    EXPECT_TRUE(rx.send("report"));
    EXPECT_TRUE(rx.waitFor("stream_report", "", 1, 60s));
    auto report = rx.events("stream_report").back();
    result.framePackets = report.value("frame_packets", 0);
    result.audioDatagrams = report["audio"].value("datagrams", -1);
    EXPECT_TRUE(rx.send("drop-video"));
    EXPECT_TRUE(waitUntil([&] { return events->ended == 1; })) << "a dropped stream did not end the cast";
    // The delegate hears of the end before the output is put back, in the
    // same task on the loop: the default is read once that task is over.
    loop().sync([] {});
    result.defaultAfter = pulse.defaultSinkName();
    result.errors = events->errorCount();
  } else {
    ADD_FAILURE() << "the receiver never answered";
  }
  loop().sync([&] {
    mirror.reset();
    session.reset();
  });
  loop().drain();
  kx::platform::setScreenSystemForTesting(nullptr);
  kx::platform::setAudioSystemForTesting(nullptr);
  return result;
}

// Sound cards only: their monitors are no loopback devices, so the cast
// leaves the user's output alone, sends no sound, and goes on with pictures.
TEST(MirrorCast, WithoutLoopbackOutputLeavesDefaultAndCastsWithoutSound) {
  std::string why;
  auto xvfb = XvfbFixture::start(kWidth, kHeight, &why);
  if (!xvfb) GTEST_SKIP() << why;
  auto pulse = PulseFixture::start(
      {{"laptop", "Laptop Speakers", true}, {"usb_headset", "USB Headset", true}}, &why);
  if (!pulse) GTEST_SKIP() << why;
  ASSERT_EQ(pulse->pactl({"set-default-sink", "usb_headset"}).status, 0);
  auto cast = castBriefly(*xvfb, *pulse, false);
  EXPECT_EQ(cast.switchedTo, "");
  EXPECT_EQ(cast.defaultDuring, "usb_headset");
  EXPECT_EQ(cast.defaultAfter, "usb_headset");
  EXPECT_GE(cast.framePackets, 10);
  EXPECT_EQ(cast.audioDatagrams, 0);
  EXPECT_EQ(cast.errors, 0u);
}

// The same outputs with a loopback device beside them: switched for the cast
// (what plays on it is sent) and put back afterwards.
TEST(MirrorCast, LoopbackBesideSoundCardsIsSwitchedAndRestored) {
  std::string why;
  auto xvfb = XvfbFixture::start(kWidth, kHeight, &why);
  if (!xvfb) GTEST_SKIP() << why;
  auto pulse = PulseFixture::start({{"laptop", "Laptop Speakers", true},
                                    {"usb_headset", "USB Headset", true},
                                    {"kx_cast_audio", "Cast Audio"}},
                                   &why);
  if (!pulse) GTEST_SKIP() << why;
  ASSERT_EQ(pulse->pactl({"set-default-sink", "usb_headset"}).status, 0);
  auto cast = castBriefly(*xvfb, *pulse, true);
  EXPECT_EQ(cast.switchedTo, "Cast Audio");
  EXPECT_EQ(cast.defaultDuring, "kx_cast_audio");
  EXPECT_EQ(cast.defaultAfter, "usb_headset");
  EXPECT_GE(cast.framePackets, 10);
  EXPECT_GT(cast.audioDatagrams, 0);
  EXPECT_EQ(cast.errors, 0u);
}

}  // namespace
