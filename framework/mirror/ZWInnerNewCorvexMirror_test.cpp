// The mirror session against the reference receiver, with a scripted screen
// and audio system: the start sequence, the output switch and its restore,
// the first decoder configuration reporting success, the timers, the audio
// gate, and the ends of a cast.
#include "mirror/ZWInnerNewCorvexMirror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "mirror/mirror_test_support.h"
#include "platform/application.h"
#include "testing/fake_audio.h"
#include "testing/fake_screen.h"
#include "testing/fake_window_server.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"

namespace {

using namespace std::chrono_literals;
using kx::testing::FakeAudioSystem;
using kx::testing::FakeScreenSystem;
using kx::testing::ReferenceReceiver;

using mirror_test::loop;
using mirror_test::MirrorEvents;
using mirror_test::receiverAt;
using mirror_test::SessionEvents;
using mirror_test::waitUntil;

// A picture with content that changes with n, so the encoder has work to do.
std::shared_ptr<kx::platform::VideoFrame> picture(int n, int w = 320, int h = 240) {
  auto f = kx::platform::VideoFrame::makeI420(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f->dataY()[y * f->strideY() + x] = static_cast<uint8_t>((x + y + n * 7) & 0xff);
  f->setSequence(static_cast<uint64_t>(n));
  return f;
}

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screens = std::make_shared<FakeScreenSystem>();
    screens->screenList = {kx::platform::Screen{7, 0, 0, 320, 240, 1, "main"}};
    audio = std::make_shared<FakeAudioSystem>();
    audio->devices = {{1, "Built-in Output"}, {2, "Cast Audio"}, {3, "Microphone", false}};
    audio->defaultOutput = 1;
    audio->capture = {{"mic", "Microphone"}, {"cast.monitor", "Cast Audio"}};
    kx::platform::setScreenSystemForTesting(screens);
    kx::platform::setAudioSystemForTesting(audio);
    ZWInnerNewCorvexMirror::resetOutputDeviceNamesForTesting();
  }
  void TearDown() override {
    loop().sync([&] {
      if (mirror) mirror->stop();
      mirror.reset();
      session.reset();
    });
    loop().drain();
    kx::platform::setScreenSystemForTesting(nullptr);
    kx::platform::setAudioSystemForTesting(nullptr);
  }

  // Brings a connection session up to the receiver and hands it to a new mirror session.
  void connectSession(ReferenceReceiver& rx) {
    ASSERT_TRUE(rx.started());
    loop().sync([&] {
      session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionEvents);
      session->connectWithInnerCorvexDeviceModel(receiverAt(rx.port()));
    });
    ASSERT_TRUE(waitUntil([&] { return sessionEvents->connected == 1; })) << "connection session never came up";
    loop().sync([&] {
      mirror = ZWInnerNewCorvexMirror::initWithInnerCorvexConnection(session);
      mirror->delegate = events;
    });
  }

  std::string defaultOutputName() {
    for (auto& d : audio->devices)
      if (d.id == audio->defaultOutput) return d.name;
    return "";
  }

  // Waits until the recorder runs (it starts 0.2 s after the video stream connects).
  kx::testing::FakeScreenInput* waitForCapture() {
    kx::testing::FakeScreenInput* input = nullptr;
    waitUntil([&] {
      input = screens->lastInput();
      return input && input->running();
    });
    return input;
  }

  kx::testing::ScopedSettingsRoot settingsRoot;
  std::shared_ptr<FakeScreenSystem> screens;
  std::shared_ptr<FakeAudioSystem> audio;
  std::shared_ptr<SessionEvents> sessionEvents = std::make_shared<SessionEvents>();
  std::shared_ptr<MirrorEvents> events = std::make_shared<MirrorEvents>();
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  std::shared_ptr<ZWInnerNewCorvexMirror> mirror;
};

TEST_F(MirrorTest, StartWithoutConnectedSessionReportsItAndStartsNothing) {
  loop().sync([&] {
    mirror = ZWInnerNewCorvexMirror::create();
    mirror->delegate = events;
    mirror->startMirror();
    mirror->setConnection(std::make_shared<ZWInnerNewCorvexConnection>());
    mirror->startMirror();
  });
  std::lock_guard l(events->m);
  ASSERT_EQ(events->errors.size(), 2u);
  for (auto& e : events->errors) {
    EXPECT_EQ(e.domain, "ZWCorvexMirrorErrorDomain");
    EXPECT_EQ(e.code, -7100);
    EXPECT_EQ(e.userInfo.at("error").stringValue(), "corvex connection is not connected!");
    EXPECT_FALSE(e.userInfo.contains("errorInfo"));
  }
  EXPECT_FALSE(mirror->isMirrored());
  EXPECT_EQ(screens->lastInput(), nullptr);
  EXPECT_EQ(audio->defaultOutput, 1u);
}

// A whole cast: the output goes to the loopback device when the video stream
// connects, the capture starts, the first decoder configuration reports
// success once (off the main queue), packets reach the receiver, the queue
// length is published every second, and a stop tears the streams down, ends
// the cast through disMirrorToDevice, stops the timers and restores the output.
TEST_F(MirrorTest, CastSwitchesOutputStreamsAndRestoresOnStop) {
  ReferenceReceiver rx;
  connectSession(rx);
  std::atomic<int> notes{0};
  std::atomic<int64_t> lastQueued{-1};
  auto& center = kx::NotificationCenter::defaultCenter();
  kx::ScopedObservation watch(center, center.addObserver(kKXDeskbeamVideoCacheFrameNumberNotification, nullptr,
                                                         [&](const kx::Notification& n) {
                                                           EXPECT_TRUE(n.objectValue.isInteger());
                                                           EXPECT_TRUE(n.userInfo.empty());
                                                           lastQueued = n.objectValue.integerValue();
                                                           ++notes;
                                                         }));
  loop().sync([&] { mirror->startMirror(); });
  auto* input = waitForCapture();
  ASSERT_NE(input, nullptr) << "capture never started";
  EXPECT_EQ(defaultOutputName(), "Cast Audio");
  EXPECT_EQ(ZWInnerNewCorvexMirror::originalOutputDeviceName(), "Built-in Output");
  EXPECT_EQ(ZWInnerNewCorvexMirror::zwChangeOutputDeviceName(), "Cast Audio");
  bool timers = false;
  loop().sync([&] { timers = mirror->timersRunning(); });
  EXPECT_TRUE(timers);

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(input->emitAndWait(picture(i)));
  ASSERT_TRUE(waitUntil([&] { return events->mirrored == 1; }));
  EXPECT_TRUE(events->mirroredOffMainQueue);
  EXPECT_TRUE(mirror->isMirrored());
  {
    std::lock_guard l(events->m);
    ASSERT_NE(events->device, nullptr);
    EXPECT_EQ(events->device->ipAddress, "127.0.0.1");
  }
  ASSERT_TRUE(waitUntil([&] { return notes >= 1; }, 5s)) << "no queue notification within a second";
  EXPECT_GE(lastQueued.load(), 0);

  loop().sync([&] { mirror->stop(); });
  ASSERT_TRUE(waitUntil([&] { return events->ended == 1; })) << "stop never ended the cast";
  EXPECT_FALSE(mirror->isMirrored());
  EXPECT_EQ(events->mirrored, 1);
  loop().sync([&] { timers = mirror->timersRunning(); });
  EXPECT_FALSE(timers);
  EXPECT_EQ(defaultOutputName(), "Built-in Output");
  EXPECT_EQ(ZWInnerNewCorvexMirror::originalOutputDeviceName(), "");
  EXPECT_EQ(ZWInnerNewCorvexMirror::zwChangeOutputDeviceName(), "Cast Audio");
  EXPECT_FALSE(mirror->screenRecorder()->recording());
  EXPECT_FALSE(mirror->screenRecorder()->screenInputRunning());
  auto tear = rx.events("rtsp");
  ASSERT_GE(tear.size(), 3u);
  EXPECT_EQ(tear[2]["method"], "TEARDOWN");
  std::lock_guard l(events->m);
  EXPECT_TRUE(events->errors.empty());
}

// "audioModel" 1 leaves the output alone; the gate stays shut since no
// loopback device was chosen.
TEST_F(MirrorTest, AudioModelOneLeavesTheOutputAlone) {
  ReferenceReceiver rx;
  connectSession(rx);
  loop().sync([&] {
    mirror->infoDic().set("audioModel", kx::Value(int64_t{1}));
    mirror->startMirror();
  });
  auto* input = waitForCapture();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(audio->defaultOutput, 1u);
  EXPECT_TRUE(mirror->screenRecorder()->disableAudio());
  loop().sync([&] { mirror->frameCounterTimerSelector(); });
  EXPECT_TRUE(mirror->notSendAudio());
  EXPECT_EQ(ZWInnerNewCorvexMirror::zwChangeOutputDeviceName(), "");
}

// When the user picks another output during a cast, the gate shuts at the
// next tick and opens again when the loopback device is the default again.
TEST_F(MirrorTest, AudioGateFollowsTheDefaultOutput) {
  ReferenceReceiver rx;
  connectSession(rx);
  loop().sync([&] { mirror->startMirror(); });
  ASSERT_NE(waitForCapture(), nullptr);
  loop().sync([&] { mirror->frameCounterTimerSelector(); });
  EXPECT_FALSE(mirror->notSendAudio());
  audio->defaultOutput = 1;
  loop().sync([&] { mirror->frameCounterTimerSelector(); });
  EXPECT_TRUE(mirror->notSendAudio());
  audio->defaultOutput = 2;
  loop().sync([&] { mirror->frameCounterTimerSelector(); });
  EXPECT_FALSE(mirror->notSendAudio());
}

// The loopback device already was the default: the end of the cast makes the
// last built-in output the default. Without a loopback device nothing moves.
TEST_F(MirrorTest, OutputSwitchTable) {
  struct Case {
    std::vector<FakeAudioSystem::Device> devices;
    uint32_t defaultBefore;
    std::string switchedTo, restoredTo;
  };
  const std::vector<Case> cases = {
      {{{1, "Built-in Output"}, {2, "Cast Audio"}}, 1, "Cast Audio", "Built-in Output"},
      {{{1, "内建输出"}, {4, "Built-in Line Out"}, {2, "Cast Audio"}}, 2, "Cast Audio", "Built-in Line Out"},
      {{{1, "Speakers"}, {2, "Cast Audio"}}, 2, "Cast Audio", "Cast Audio"},  // nothing built in to go back to
      {{{1, "Speakers"}, {5, "HDMI"}}, 5, "HDMI", "HDMI"},                    // no loopback device
  };
  for (const auto& c : cases) {
    ZWInnerNewCorvexMirror::resetOutputDeviceNamesForTesting();
    audio->devices = c.devices;
    audio->defaultOutput = c.defaultBefore;
    loop().sync([&] {
      auto m = ZWInnerNewCorvexMirror::create();
      m->changeOutputDevice();
      EXPECT_EQ(defaultOutputName(), c.switchedTo);
      m->mirrorEnd();
      EXPECT_EQ(defaultOutputName(), c.restoredTo);
    });
  }
}

// Once switched, the output is put back when the application ends, even if
// no picture went out yet.
TEST_F(MirrorTest, WillTerminateRestoresTheSwitchedOutput) {
  loop().sync([&] {
    mirror = ZWInnerNewCorvexMirror::create();
    mirror->changeOutputDevice();
  });
  EXPECT_EQ(defaultOutputName(), "Cast Audio");
  kx::NotificationCenter::defaultCenter().post(kx::platform::kApplicationWillTerminateNotification);
  EXPECT_EQ(defaultOutputName(), "Built-in Output");
}

// The capture size comes from the first receiver that reports its display
// and stays for later casts, also to a receiver with another display.
TEST_F(MirrorTest, CaptureSizeOfTheFirstReportedDisplayIsKept) {
  for (const char* display : {"1280x720", "1920x1080"}) {
    ReferenceReceiver rx({"--player-display", display});
    sessionEvents->connected = 0;
    ASSERT_TRUE(rx.started());
    loop().sync([&] {
      session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionEvents);
      session->connectWithInnerCorvexDeviceModel(receiverAt(rx.port()));
    });
    ASSERT_TRUE(waitUntil([&] { return sessionEvents->connected == 1; }));
    loop().sync([&] {
      if (!mirror) {
        mirror = ZWInnerNewCorvexMirror::create();
        mirror->delegate = events;
      }
      mirror->setConnection(session);
      mirror->startMirror();
    });
    ASSERT_NE(waitForCapture(), nullptr) << display;
    EXPECT_EQ(mirror->recSize(), (kx::Size{1280, 720})) << display;
    int ended = events->ended;
    for (int i = 0; i < 3; ++i) screens->lastInput()->emitAndWait(picture(i));
    waitUntil([&] { return events->mirrored > ended; });
    loop().sync([&] { mirror->stop(); });
    ASSERT_TRUE(waitUntil([&] { return events->ended > ended; })) << display;
    loop().sync([&] { session.reset(); });
  }
}

// From one window to another the capture follows without a restart; from a
// window to the main display it restarts. Before any capture the id is kept
// for the next start.
TEST_F(MirrorTest, ScreenIdChangesRestartOnlyWhenLeavingWindowCapture) {
  auto windows = std::make_shared<kx::testing::FakeWindowServer>();
  windows->setWindow(5, kx::testing::solidImage(64, 48, 0xff0000));
  windows->setWindow(6, kx::testing::solidImage(64, 48, 0x00ff00));
  kx::platform::setWindowServerForTesting(windows);
  kx::testing::LogCapture log;
  auto stops = [&] {
    size_t n = 0;
    for (auto& line : log.lines()) n += line.find("stopRecording") != std::string::npos;
    return n;
  };
  loop().sync([&] {
    mirror = ZWInnerNewCorvexMirror::create();
    mirror->setMirrorScreenId(5);  // no recorder yet: kept for the next start
    EXPECT_EQ(mirror->mirrorScreenId(), 5);
    mirror->newStartRecord();
  });
  auto recorder = mirror->screenRecorder();
  ASSERT_TRUE(recorder->recording());
  EXPECT_EQ(recorder->recScreenId(), 5);
  ASSERT_TRUE(waitUntil([&] { return windows->windowShots(5) > 0; }));
  size_t before = stops();
  loop().sync([&] { mirror->setMirrorScreenId(6); });
  EXPECT_EQ(stops(), before) << "window to window restarted the capture";
  EXPECT_EQ(recorder->recScreenId(), 6);
  EXPECT_TRUE(waitUntil([&] { return windows->windowShots(6) > 0; }));
  loop().sync([&] { mirror->setMirrorScreenId(6); });
  EXPECT_EQ(stops(), before);
  loop().sync([&] { mirror->setMirrorScreenId(0); });
  EXPECT_GT(stops(), before) << "window to the main display did not restart";
  EXPECT_EQ(recorder->recScreenId(), 0);
  EXPECT_TRUE(recorder->recording());
  loop().sync([&] { mirror->stop(); });
  kx::platform::setWindowServerForTesting(nullptr);
}

}  // namespace
