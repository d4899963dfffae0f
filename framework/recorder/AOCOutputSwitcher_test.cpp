// The output switcher over a PulseAudio daemon of our own, and over a
// scripted audio system for the cases a daemon cannot produce.
#include "recorder/AOCOutputSwitcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "platform/pulse_audio.h"
#include "testing/fake_audio.h"
#include "testing/pulse_fixture.h"

namespace kx {
namespace {

using platform::PulseAudioSystem;
using testing::FakeAudioSystem;
using testing::PulseFixture;

class AudioSystemScope {
 public:
  explicit AudioSystemScope(std::shared_ptr<platform::AudioSystem> s) { platform::setAudioSystemForTesting(s); }
  ~AudioSystemScope() { platform::setAudioSystemForTesting(nullptr); }
};

class PulseSwitcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pulse_ = PulseFixture::start({{"speakers", "Built-in Output"},
                                  {"kx_cast_audio", "Cast Audio"},
                                  {"hdmi_a", "HDMI"},
                                  {"hdmi_b", "HDMI"}},
                                 &why);
    if (!pulse_) GTEST_SKIP() << why;
    system_ = std::make_shared<PulseAudioSystem>(pulse_->server());
    scope_ = std::make_unique<AudioSystemScope>(system_);
  }
  void TearDown() override {
    scope_.reset();
    system_.reset();
    pulse_.reset();
  }
  std::unique_ptr<PulseFixture> pulse_;
  std::shared_ptr<PulseAudioSystem> system_;
  std::unique_ptr<AudioSystemScope> scope_;
};

TEST_F(PulseSwitcherTest, ListsOutputsSwitchesByNameAndRestores) {
  // Sinks only: their monitors are capture devices, not outputs.
  EXPECT_EQ(AOCOutputSwitcher::outputDeviceNames(),
            (std::vector<std::string>{"Built-in Output", "Cast Audio", "HDMI", "HDMI"}));
  ASSERT_EQ(AOCOutputSwitcher::currentlySelectedOutputDeviceName(), std::optional<std::string>("Built-in Output"));
  const std::string original = *AOCOutputSwitcher::currentlySelectedOutputDeviceName();

  AOCOutputSwitcher::setDeviceByName("Cast Audio");
  EXPECT_EQ(pulse_->defaultSinkName(), "kx_cast_audio");
  EXPECT_EQ(AOCOutputSwitcher::currentlySelectedOutputDeviceName(), std::optional<std::string>("Cast Audio"));

  // Unknown name: identifier 0, which the system refuses; the default stays.
  EXPECT_EQ(AOCOutputSwitcher::deviceIDForName("No Such Device"), 0u);
  AOCOutputSwitcher::setDeviceByName("No Such Device");
  EXPECT_EQ(pulse_->defaultSinkName(), "kx_cast_audio");

  // Two outputs of one name: the first of the system's list wins.
  AOCOutputSwitcher::setDeviceByName("HDMI");
  EXPECT_EQ(pulse_->defaultSinkName(), "hdmi_a");

  AOCOutputSwitcher::setDeviceByName(original);
  EXPECT_EQ(pulse_->defaultSinkName(), "speakers");
}

TEST_F(PulseSwitcherTest, InputOnlySourcesAreNotOutputsButLoopbackMonitorsCapture) {
  // A real input (a null source) next to the sinks.
  auto r = pulse_->pactl({"load-module", "module-null-source", "source_name=mic",
                          "description=Microphone"});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto ids = system_->deviceIDs();
  size_t inputs = 0;
  for (uint32_t id : ids) {
    if (!AOCOutputSwitcher::isOutputDevice(id)) {
      ++inputs;
      EXPECT_EQ(AOCOutputSwitcher::deviceNameForID(id), std::optional<std::string>("Microphone"));
    }
  }
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(AOCOutputSwitcher::outputDeviceNames().size(), 4u);

  // The loopback device shows as an input and an output of one name.
  auto capture = system_->captureDevices();
  bool loopback = false;
  for (auto& d : capture)
    if (d.localizedName == "Cast Audio" && d.uniqueID == "kx_cast_audio.monitor") loopback = true;
  EXPECT_TRUE(loopback);
}

TEST_F(PulseSwitcherTest, VolumeMuteAndChangeListener) {
  std::mutex m;
  std::condition_variable cv;
  int changes = 0;
  auto token = system_->addChangeListener([&] {
    std::lock_guard lock(m);
    ++changes;
    cv.notify_all();
  });
  ASSERT_TRUE(system_->setOutputVolume(0.5));
  EXPECT_NEAR(*system_->outputVolume(), 0.5, 0.01);
  ASSERT_TRUE(system_->setOutputMuted(true));
  EXPECT_EQ(system_->outputMuted(), std::optional<bool>(true));
  AOCOutputSwitcher::setDeviceByName("Cast Audio");
  EXPECT_EQ(system_->outputMuted(), std::optional<bool>(false)) << "mute belongs to the new default output";
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return changes >= 3; })) << changes;
  }
  system_->removeChangeListener(token);
}

TEST_F(PulseSwitcherTest, CapturesWhatTheLoopbackSinkPlays) {
  AOCOutputSwitcher::setDeviceByName("Cast Audio");
  platform::AudioCaptureDevice monitor;
  for (auto& d : system_->captureDevices())
    if (d.localizedName == "Cast Audio") monitor = d;
  ASSERT_FALSE(monitor.uniqueID.empty());
  auto input = system_->makeAudioInput(monitor);
  ASSERT_TRUE(input) << input.error().description();
  SerialQueue queue("com.quandel.queue.audio.output");
  std::atomic<int64_t> loudest{0};
  std::atomic<size_t> frames{0};
  std::atomic<bool> onQueue{true};
  (*input)->setSampleHandler(&queue, [&](std::shared_ptr<const platform::AudioSampleBuffer> b) {
    if (!queue.isCurrent()) onQueue = false;
    frames += b->frameCount();
    for (int16_t s : b->samples) loudest = std::max<int64_t>(loudest, std::abs(int(s)));
  });
  ASSERT_TRUE((*input)->startRunning());
  // Play a square wave into the sink through the daemon.
  testing::TempDir dir;
  auto raw = dir.path() / "tone.raw";
  {
    std::vector<int16_t> tone(44100 * 2 / 2);  // half a second, stereo
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = ((i / 2 / 50) % 2) ? 8000 : -8000;
    FILE* f = fopen(raw.c_str(), "wb");
    fwrite(tone.data(), 2, tone.size(), f);
    fclose(f);
  }
  auto r = testing::runCommand({"pacat", "--server=" + pulse_->server(), "--device=kx_cast_audio", "--format=s16le",
                                "--rate=44100", "--channels=2", "--playback", raw.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  for (int i = 0; i < 200 && loudest < 4000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*input)->stopRunning();
  EXPECT_GT(loudest.load(), 4000);
  EXPECT_GT(frames.load(), 4410u);
  EXPECT_TRUE(onQueue);
}

// Sound cards (sinks with the hardware flag) beside a virtual sink: only the
// virtual sink's monitor bears its output's name, so only it is a loopback
// device; the cards' monitors keep their own descriptions.
TEST(AOCOutputSwitcher, OnlyVirtualSinksAreLoopbackDevices) {
  std::string why;
  auto pulse = PulseFixture::start({{"laptop", "Laptop Speakers", true},
                                    {"usb_headset", "USB Headset", true},
                                    {"kx_cast_audio", "Cast Audio"}},
                                   &why);
  if (!pulse) GTEST_SKIP() << why;
  auto system = std::make_shared<PulseAudioSystem>(pulse->server());
  AudioSystemScope scope(system);
  std::map<std::string, std::string> names;
  for (auto& d : system->captureDevices()) names[d.uniqueID] = d.localizedName;
  EXPECT_EQ(names["laptop.monitor"], "Monitor of Laptop Speakers");
  EXPECT_EQ(names["usb_headset.monitor"], "Monitor of USB Headset");
  EXPECT_EQ(names["kx_cast_audio.monitor"], "Cast Audio");
  EXPECT_EQ(AOCOutputSwitcher::outputDeviceNames(),
            (std::vector<std::string>{"Laptop Speakers", "USB Headset", "Cast Audio"}));

  // Without the virtual sink no output is also an input.
  ASSERT_EQ(pulse->pactl({"unload-module", "module-null-sink"}).status, 0);
  for (auto& d : system->captureDevices())
    for (auto& o : AOCOutputSwitcher::outputDeviceNames()) EXPECT_NE(d.localizedName, o);
}

TEST(AOCOutputSwitcher, ScriptedSystemEdgeCases) {
  auto fake = std::make_shared<FakeAudioSystem>();
  AudioSystemScope scope(fake);
  // 70 devices: only the first 64 are looked at.
  for (uint32_t i = 1; i <= 70; ++i) fake->devices.push_back({i, "Out " + std::to_string(i)});
  fake->devices[2].output = false;           // an input: left out
  fake->devices[3].streamQueryFails = true;  // unreadable stream list: counts as output
  fake->devices[4].nameFails = true;         // no name: not in the list of names
  fake->defaultOutput = 1;
  auto ids = AOCOutputSwitcher::availableOutputDeviceIDs();
  EXPECT_EQ(ids.size(), 63u);
  EXPECT_EQ(ids.back(), 64u);
  EXPECT_EQ(AOCOutputSwitcher::deviceIDForName("Out 66"), 0u);
  EXPECT_EQ(AOCOutputSwitcher::deviceIDForName("Out 4"), 4u);
  auto names = AOCOutputSwitcher::outputDeviceNames();
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Out 5"), 0);

  AOCOutputSwitcher::setDeviceByName("Out 3");  // not an output: 0, refused
  EXPECT_EQ(fake->defaultOutput, 1u);
  AOCOutputSwitcher::setDeviceByName("Out 10");
  EXPECT_EQ(fake->defaultOutput, 10u);

  fake->defaultOutput = 0;  // unreadable default output
  EXPECT_EQ(AOCOutputSwitcher::currentOutputDeviceID(), 0u);
  EXPECT_EQ(AOCOutputSwitcher::currentlySelectedOutputDeviceName(), std::nullopt);
}

TEST(AOCOutputSwitcher, NoServerMeansNoDevicesNotAHang) {
  auto system = std::make_shared<PulseAudioSystem>("unix:/nonexistent/kx/native");
  AudioSystemScope scope(system);
  EXPECT_TRUE(AOCOutputSwitcher::outputDeviceNames().empty());
  EXPECT_EQ(AOCOutputSwitcher::currentOutputDeviceID(), 0u);
  AOCOutputSwitcher::setDeviceByName("Cast Audio");
  EXPECT_FALSE(system->makeAudioInput({"x", "y"}));
}

}  // namespace
}  // namespace kx
