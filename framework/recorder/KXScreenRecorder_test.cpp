// The recorder with scripted screens, audio and encoders: the scale factor,
// the routing of samples, the choice of display and sound device.
#include "recorder/KXScreenRecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "base/notification_center.h"

#include "platform/pulse_audio.h"
#include "recorder/AOCOutputSwitcher.h"
#include "testing/process_fixture.h"
#include "testing/pulse_fixture.h"

#include "testing/fake_audio.h"
#include "testing/fake_compression_session.h"
#include "testing/fake_screen.h"
#include "testing/fake_window_server.h"
#include "testing/test_env.h"

namespace kx {
namespace {

using platform::Screen;
using platform::VideoFrame;
using testing::FakeAudioInput;
using testing::FakeAudioSystem;
using testing::FakeScreenInput;
using testing::FakeScreenSystem;

// Records the pictures handed to the software path (by sequence number).
class FakeSoftwareEncoder : public KXSoftwareVideoEncoder {
 public:
  // Records each size the recorder asks the software encoder to prepare; returning true lets the
  // start go on, and the scale table compares the last entry with the expected capture size.
  bool initVideoX264Width(KXScreenRecorder&, int w, int h) override {
    std::lock_guard lock(mutex);
    inits.emplace_back(w, h);
    return true;
  }
  // Runs on whatever thread the recorder encodes from, so every field is written under the mutex.
  // offQueue is set when no video queue exists or the call is not on it. Each picture is noted by
  // its sequence number, its size and the first byte of its Y plane, which the window tests
  // compare with the colour constants.
  void videoEncodeCVImageBuffer(KXScreenRecorder& r, const std::shared_ptr<const VideoFrame>& f) override {
    std::lock_guard lock(mutex);
    if (!r.screenCaptureQueue() || !r.screenCaptureQueue()->isCurrent()) offQueue = true;
    encoded.push_back(f->sequence());
    sizes.emplace_back(f->width(), f->height());
    lumas.push_back(f->dataY()[0]);
  }
  // One count per stop: the routing table's five start/stop rounds expect exactly five.
  void close(KXScreenRecorder&) override {
    std::lock_guard lock(mutex);
    ++closes;
  }
  // Guards every field below. The helpers encodedCount, lastSize and encoded read under it while
  // the video queue writes.
  std::mutex mutex;
  std::vector<std::pair<int, int>> inits;
  std::vector<uint64_t> encoded;
  std::vector<std::pair<int, int>> sizes;
  std::vector<int> lumas;  // of each picture's top-left pixel
  int closes = 0;
  bool offQueue = false;
};

// Plain counters, one per call. offQueue is set when a block arrives while no audio queue exists
// or off that queue.
class FakeAudioEncoder : public KXAudioSampleEncoder {
 public:
  void initAudioEncoder(KXScreenRecorder&) override { ++inits; }
  void startRecording(KXScreenRecorder&) override { ++starts; }
  void audioEncoder(KXScreenRecorder& r, const std::shared_ptr<const platform::AudioSampleBuffer>&) override {
    if (!r.audioCaptureQueue() || !r.audioCaptureQueue()->isCurrent()) offQueue = true;
    ++blocks;
  }
  void stopRecording(KXScreenRecorder&) override { ++stops; }
  int inits = 0, starts = 0, blocks = 0, stops = 0;
  bool offQueue = false;
};

// Installs the fake screen, audio and window systems before any start. The default is one
// 1920x1080 main screen at scale 1 with id 7, the recording software encoder, and sound off, so
// only the sound test touches audio devices.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screens_ = std::make_shared<FakeScreenSystem>();
    screens_->screenList = {Screen{7, 0, 0, 1920, 1080, 1, "main"}};
    audio_ = std::make_shared<FakeAudioSystem>();
    platform::setScreenSystemForTesting(screens_);
    platform::setAudioSystemForTesting(audio_);
    windows_ = std::make_shared<testing::FakeWindowServer>();
    platform::setWindowServerForTesting(windows_);
    soft_ = std::make_shared<FakeSoftwareEncoder>();
    recorder_.setSoftwareVideoEncoder(soft_);
    recorder_.setDisableAudio(true);
  }
  void TearDown() override {
    // Stop comes first, so the recorder has stopped using the fakes before they are unset. Virtual
    // time is switched off because the timer test turns it on.
    recorder_.stop();
    RunLoop::main().setVirtualTime(false);
    platform::setScreenSystemForTesting(nullptr);
    platform::setAudioSystemForTesting(nullptr);
    platform::setWindowServerForTesting(nullptr);
  }
  size_t encodedCount() {
    std::lock_guard lock(soft_->mutex);
    return soft_->encoded.size();
  }
  std::pair<int, int> lastSize() {
    std::lock_guard lock(soft_->mutex);
    // {0, 0} stands for "nothing encoded yet", so size waits can poll before the first picture
    // arrives.
    return soft_->sizes.empty() ? std::pair<int, int>{0, 0} : soft_->sizes.back();
  }
  // Polls (every 2 ms, at most 5 s) until cond holds.
  static bool waitUntil(const std::function<bool()>& cond) {
    // A steady clock, so changes to wall time cannot stretch or cut the 5 s limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Valid only between start and stop: after stop captureScreenInput() is null, and this cast
  // would dereference it.
  FakeScreenInput& input() { return *static_cast<FakeScreenInput*>(recorder_.captureScreenInput()); }
  // An I420 picture whose sequence number identifies it in the encoder's record. The default 64x36
  // keeps the copies small.
  std::shared_ptr<VideoFrame> frame(uint64_t seq, int w = 64, int h = 36) {
    auto f = VideoFrame::makeI420(w, h);
    f->setSequence(seq);
    return f;
  }
  std::vector<uint64_t> encoded() {
    std::lock_guard lock(soft_->mutex);
    return soft_->encoded;
  }

  std::shared_ptr<FakeScreenSystem> screens_;
  std::shared_ptr<FakeAudioSystem> audio_;
  std::shared_ptr<FakeSoftwareEncoder> soft_;
  std::shared_ptr<testing::FakeWindowServer> windows_;
  testing::LogCapture log_;
  // Declared last, so it is destroyed first, before the fakes and the encoder it still refers to.
  KXScreenRecorder recorder_;
};

// Pw and Ph are the screen in points, B its backing scale, so the pixel size is Pw*B by Ph*B. For
// example, 1280x800 at 2 is 2560x1600.
struct ScaleCase {
  const char* what;
  double Pw, Ph, B;
  Size max;
  double f;           // expected factor
  Size size;          // expected capture size
  double inputScale;  // the screen input's factor afterwards
};

// In the rows, a screen whose pixel size fits within max is captured at its point size, with
// factor 1/B (720x450 at 2: 1440x900 fits, so 0.5). Otherwise the factor is the smaller of
// max/pixels per side, cut to three decimals (1280/1920 = 0.6667 gives 0.666). The size is pixels
// times factor, cut to whole pixels (3440 x 0.558 = 1919.5 gives 1919).
TEST_F(RecorderTest, ScaleFactorTable) {
  // Inexact decimals are written as floats so the expected factor equals the float-rounded value
  // exactly. 0.5, 0.75 and 0.375 are exact either way.
  const float f0675 = 0.675f, f0558 = 0.558f, f0969 = 0.969f;
  const ScaleCase cases[] = {
      {"1080p at 1x", 1920, 1080, 1, {1920, 1080}, 1, {1920, 1080}, 1},
      {"1280x800 points at 2x", 1280, 800, 2, {1920, 1080}, f0675, {1728, 1080}, f0675},
      {"720x450 points at 2x", 720, 450, 2, {1920, 1080}, 0.5, {720, 450}, 0.5},
      {"smaller than the maximum", 1280, 720, 1, {1920, 1080}, 1, {1280, 720}, 1},
      {"16:10 above the maximum", 2880, 1800, 1, {1920, 1080}, 0.6f, {1728, 1080}, 0.6f},
      // Wider in proportion than the maximum: fitted by width, never wider than 1920.
      {"21:9 2560x1080", 2560, 1080, 1, {1920, 1080}, 0.75, {1920, 810}, 0.75},
      {"21:9 3440x1440", 3440, 1440, 1, {1920, 1080}, f0558, {1919, 803}, f0558},
      {"32:9 5120x1440", 5120, 1440, 1, {1920, 1080}, 0.375, {1920, 540}, 0.375},
      // A factor within 0.06 of the current one leaves the input as it is.
      {"close to 1", 1980, 1114, 1, {1920, 1080}, f0969, {1918, 1079}, 1},
      {"smaller maximum", 1920, 1080, 1, {1280, 720}, 0.666f, {1278, 719}, 0.666f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    screens_->screenList = {Screen{7, 0, 0, c.Pw, c.Ph, c.B, "main"}};
    recorder_.startRecordOutputSize(c.max, 0);
    EXPECT_EQ(recorder_.recorderScreenSize(), c.size);
    EXPECT_LE(recorder_.recorderScreenSize().width, c.max.width);
    EXPECT_LE(recorder_.recorderScreenSize().height, c.max.height);
    // For "close to 1" the factor is 0.969 and |1 - 0.969| = 0.031 is under 0.06, so the input
    // keeps 1 while the capture size still shrinks to 1918x1079.
    EXPECT_DOUBLE_EQ(input().scaleFactor(), c.inputScale);
    // The encoder gets the even size.
    ASSERT_FALSE(soft_->inits.empty());
    // Odd sides lose one pixel: 1079 becomes 1078 and 1919 becomes 1918.
    EXPECT_EQ(soft_->inits.back().first, int(c.size.width) - int(c.size.width) % 2);
    EXPECT_EQ(soft_->inits.back().second, int(c.size.height) - int(c.size.height) % 2);
    recorder_.stop();
  }
  // This log line is the one written for the 1280x800-point row: the maximum, the pixel size
  // 2560x1600, the capture size 1728x1080 and the factor 0.675.
  EXPECT_TRUE(log_.contains("可投屏MAX的size:(1920.000000,1080.000000)--系统分辨率size:(2560,1600)-采集size可能:(1728,1080)"
                            "--采集比例因子scaleFactor:0.675000"));
}

// Measuring a picture needs the input at 1.0. The first update only resets it, and the second
// divides the measured width by the point width to get the backing scale and sizes from that.
TEST_F(RecorderTest, MeasuredWidthFirstResetsTheInputThenComputes) {
  screens_->screenList = {Screen{7, 0, 0, 1280, 800, 2, "retina"}};
  recorder_.startRecordOutputSize({0, 0}, 0);
  EXPECT_EQ(recorder_.maxOutputSize(), (Size{1920, 1080})) << "0 x 0 keeps the maximum";
  ASSERT_FLOAT_EQ(float(input().scaleFactor()), 0.675f);
  // A picture of 2560 pixels measured: the input goes back to 1.0 first.
  recorder_.updateInputScaleFactor(2560);
  EXPECT_EQ(input().scaleFactor(), 1.0);
  EXPECT_TRUE(log_.contains("!= 1.0，设置1.0重新截图计算mainScrPixScaleFactor"));
  recorder_.updateInputScaleFactor(2560);  // s = 2560 / 1280 = 2
  EXPECT_FLOAT_EQ(float(input().scaleFactor()), 0.675f);
  EXPECT_EQ(recorder_.recorderScreenSize(), (Size{1728, 1080}));
}

// Interval n drops every n-th routed sample, counting from 1: 3 drops 3, 6 and 9; 5 drops 5 and
// 10; 1 drops all; 0 drops none. The frame counter counts dropped samples too, so it ends at 10 in
// every row.
TEST_F(RecorderTest, RoutingTable) {
  struct Case {
    int32_t interval;
    std::vector<uint64_t> expected;  // of pictures 1 … 10
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {1, {}},
      {2, {1, 3, 5, 7, 9}},
      {3, {1, 2, 4, 5, 7, 8, 10}},
      {5, {1, 2, 3, 4, 6, 7, 8, 9}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.interval);
    soft_->encoded.clear();
    recorder_.startRecordOutputSize({1920, 1080}, 0);
    // The queues exist once a start has run; the test helpers rely on both.
    EXPECT_EQ(recorder_.screenCaptureQueue()->label(), "com.quandel.queue.video.output");
    EXPECT_EQ(recorder_.audioCaptureQueue()->label(), "com.quandel.queue.audio.output");
    EXPECT_TRUE(input().running());
    recorder_.setAbandonSingleFrameInterval(c.interval);
    for (uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(input().emitAndWait(frame(i)));
    EXPECT_EQ(encoded(), c.expected);
    EXPECT_EQ(recorder_.captureFrameCounter(), 10);
    recorder_.stop();
  }
  EXPECT_FALSE(soft_->offQueue) << "pictures are encoded on the video queue";
  EXPECT_EQ(soft_->closes, 5) << "stop closes the software encoder";
}

// The first sample after suspension (2) is frozen, and every later sample sends that frozen
// picture instead of its own, so 2 goes out four times in place of 2 through 5.
TEST_F(RecorderTest, SuspendFreezesThePictureAndCountsOn) {
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  auto& in = input();
  in.emitAndWait(frame(1));
  recorder_.setSuspended(true);
  for (uint64_t i = 2; i <= 5; ++i) in.emitAndWait(frame(i));
  EXPECT_EQ(recorder_.lastSampleBufferRef()->sequence(), 2u);
  recorder_.setSuspended(false);
  in.emitAndWait(frame(6));
  EXPECT_EQ(recorder_.lastSampleBufferRef(), nullptr) << "resuming releases the frozen picture";
  // The frozen picture flows at the capture rate while suspended.
  EXPECT_EQ(encoded(), (std::vector<uint64_t>{1, 2, 2, 2, 2, 6}));

  // Dropping counts across suspension: interval 2 drops every even sample.
  soft_->encoded.clear();
  // Dropping follows the sample counter, not the picture sent: with interval 2, counts 8 and 10
  // are even and dropped, while count 9 is kept but carries the frozen picture 8.
  recorder_.setAbandonSingleFrameInterval(2);  // counter is at 6
  in.emitAndWait(frame(7));                    // 7: kept
  recorder_.setSuspended(true);
  in.emitAndWait(frame(8));  // 8: frozen, dropped
  in.emitAndWait(frame(9));  // 9: the frozen 8, kept
  recorder_.setSuspended(false);
  in.emitAndWait(frame(10));  // dropped
  EXPECT_EQ(encoded(), (std::vector<uint64_t>{7, 8}));

  // The screen input goes with the recording; a sample still delivered is ignored.
  auto* queue = recorder_.screenCaptureQueue();
  recorder_.stop();
  EXPECT_EQ(recorder_.captureScreenInput(), nullptr);
  // Runs a late delivery on the video queue itself, as the input would, after stop has released
  // the input.
  queue->sync([&] { recorder_.captureOutputVideo(frame(11)); });
  EXPECT_EQ(encoded(), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(recorder_.lastSampleBufferRef(), nullptr);
}

TEST_F(RecorderTest, SamplesAfterStopAreIgnored) {
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  auto* queue = recorder_.screenCaptureQueue();
  recorder_.stop();
  queue->sync([&] { recorder_.captureOutputVideo(frame(1)); });
  EXPECT_TRUE(encoded().empty());
}

// Interval 3 on six pictures drops 3 and 6, leaving four timestamps in the one compression
// session. The settings given before the start reach the encoder the start creates.
TEST_F(RecorderTest, HardwarePathFeedsTheH264Encoder) {
  auto fake = std::make_shared<testing::FakeCompressionSessionFactory>();
  platform::setCompressionSessionFactoryForTesting(fake);
  recorder_.setIsHardEncoder(true);
  recorder_.setRecFps(25);
  recorder_.setOutStream(2);
  recorder_.setKeyInterval(50);
  auto delegate = std::make_shared<KXScreenRecorderDelegate>();
  recorder_.setDelegate(delegate);
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  ASSERT_NE(recorder_.h264Encoder(), nullptr);
  EXPECT_EQ(recorder_.h264Encoder()->delegate(), delegate);
  EXPECT_EQ(recorder_.h264Encoder()->fps(), 25);
  EXPECT_EQ(recorder_.h264Encoder()->outStream(), 2);
  EXPECT_EQ(recorder_.h264Encoder()->keyInterval(), 50);
  recorder_.setAbandonSingleFrameInterval(3);
  for (uint64_t i = 1; i <= 6; ++i) input().emitAndWait(frame(i, 1920, 1080));
  ASSERT_EQ(fake->sessions().size(), 1u);
  EXPECT_EQ(fake->sessions()[0]->width, 1920);
  EXPECT_EQ(fake->sessions()[0]->timeStamps.size(), 4u);
  EXPECT_TRUE(encoded().empty()) << "the software path stays idle";
  auto other = std::make_shared<KXScreenRecorderDelegate>();
  // A delegate set during a recording is passed on to the existing encoder, not only to later
  // ones.
  recorder_.setDelegate(other);
  EXPECT_EQ(recorder_.h264Encoder()->delegate(), other);
  recorder_.stop();
  EXPECT_EQ(recorder_.h264Encoder(), nullptr);
  EXPECT_TRUE(fake->sessions()[0]->invalidated);
  // Unset so later tests get the default session factory again.
  platform::setCompressionSessionFactoryForTesting(nullptr);
}

TEST_F(RecorderTest, DisplayChoice) {
  screens_->screenList = {Screen{7, 0, 0, 1920, 1080, 1, "main"}, Screen{9, 1920, 0, 1280, 800, 2, "side"}};
  // Screen id -1 selects the last screen of the list, here the 1280x800 one at scale 2.
  recorder_.startRecordOutputSize({1920, 1080}, -1);
  EXPECT_EQ(input().displayId(), 9u) << "the last screen of the list";
  EXPECT_EQ(recorder_.lastScreen()->name, "side");
  // Several screens: the last one is taken by the capture timer, not the input.
  EXPECT_FALSE(input().running());
  ASSERT_NE(recorder_.screenCaptureTimer(), nullptr);
  // 1/30 s is the default rate of 30 frames per second, the same one the input gets in the frame
  // rate test.
  EXPECT_DOUBLE_EQ(recorder_.screenCaptureTimer()->interval(), 1.0 / 30);
  EXPECT_EQ(recorder_.lastScreenFrame(), (platform::WindowRect{1920, 0, 1280, 800}));
  EXPECT_EQ(recorder_.backingScaleFactor(), 2);
  // 1280x800 points at 2 is 2560x1600 pixels, which does not fit 1920x1080, so the factor is 0.675
  // and the size 1728x1080, as in the scale table.
  EXPECT_EQ(recorder_.recorderScreenSize(), (Size{1728, 1080})) << "sized from the last screen";
  EXPECT_TRUE(log_.contains("RecDevice ID: 9,screenArraycCount:2"));
  recorder_.stop();

  recorder_.startRecordOutputSize({1920, 1080}, 0);
  EXPECT_EQ(input().displayId(), 7u);
  EXPECT_TRUE(input().running());
  EXPECT_EQ(recorder_.screenCaptureTimer(), nullptr);
  EXPECT_EQ(recorder_.backingScaleFactor(), 1);
  recorder_.stop();

  // A window: the input of the main display is made but never started.
  recorder_.startRecordOutputSize({1920, 1080}, 4242);
  EXPECT_EQ(input().displayId(), 7u);
  EXPECT_FALSE(input().running());
  ASSERT_NE(recorder_.screenCaptureTimer(), nullptr);
  EXPECT_FALSE(log_.contains("no capture path"));
  recorder_.stop();
  EXPECT_EQ(recorder_.screenCaptureTimer(), nullptr);

  // One screen: -1 captures it through the screen input.
  screens_->screenList = {Screen{7, 0, 0, 1920, 1080, 1, "main"}};
  recorder_.startRecordOutputSize({1920, 1080}, -1);
  EXPECT_EQ(input().displayId(), 7u);
  EXPECT_TRUE(input().running());
  EXPECT_EQ(recorder_.screenCaptureTimer(), nullptr);
  EXPECT_TRUE(input().capturesCursor);
  EXPECT_TRUE(input().capturesMouseClicks);
  recorder_.stop();
}

TEST_F(RecorderTest, SetRecFps) {
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  EXPECT_DOUBLE_EQ(input().minFrameDuration(), 1.0 / 30);
  // A value the recorder would never set, so the check below shows whether the same rate rewrote
  // the input.
  input().setMinFrameDuration(0.5);
  recorder_.setRecFps(30);  // same value: nothing happens
  EXPECT_DOUBLE_EQ(input().minFrameDuration(), 0.5);
  recorder_.setRecFps(15);
  EXPECT_EQ(recorder_.recFps(), 15u);
  EXPECT_DOUBLE_EQ(input().minFrameDuration(), 1.0 / 15);
  recorder_.setRecFps(0);  // no division by zero
  EXPECT_DOUBLE_EQ(input().minFrameDuration(), 1.0 / 15);
}

// The capture device is chosen by matching its name against the default output device's name: HDMI
// has no capture device of that name, while Cast Audio gives "cast.monitor".
TEST_F(RecorderTest, SoundComesFromTheCaptureDeviceNamedAfterTheDefaultOutput) {
  auto aac = std::make_shared<FakeAudioEncoder>();
  recorder_.setAudioSampleEncoder(aac);
  recorder_.setDisableAudio(false);
  audio_->devices = {{1, "Speakers"}, {2, "Cast Audio"}};
  audio_->capture = {{"mic", "Microphone"}, {"cast.monitor", "Cast Audio"}, {"spk.monitor", "Speakers"}};

  // First start, default output without a capture device of its name: none.
  audio_->devices.push_back({3, "HDMI"});
  audio_->defaultOutput = 3;
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  EXPECT_EQ(recorder_.audioCaptureSession(), nullptr);
  EXPECT_FALSE(recorder_.deviceInput());
  recorder_.stop();

  audio_->defaultOutput = 2;
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  ASSERT_NE(recorder_.audioCaptureSession(), nullptr);
  EXPECT_EQ(recorder_.deviceInput()->uniqueID, "cast.monitor");
  EXPECT_TRUE(log_.contains("currentlyOutputDeviceName:Cast Audio"));
  auto* in = static_cast<FakeAudioInput*>(recorder_.audioCaptureSession());
  EXPECT_TRUE(in->running());
  // Two 960-sample blocks give two encoder calls, each on the audio queue.
  auto block = std::make_shared<platform::AudioSampleBuffer>();
  block->samples.resize(960);
  in->emitAndWait(block);
  in->emitAndWait(block);
  EXPECT_EQ(aac->blocks, 2);
  EXPECT_FALSE(aac->offQueue);
  recorder_.stop();
  EXPECT_FALSE(in->running());

  // Default output changed to one with no capture device: the previous input stays.
  audio_->defaultOutput = 3;
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  EXPECT_EQ(recorder_.deviceInput()->uniqueID, "cast.monitor");
  EXPECT_EQ(audio_->madeInputs.back(), "cast.monitor");
  recorder_.stop();

  // A device that refuses: logged, no sound, recording goes on.
  audio_->failingInputs.insert("cast.monitor");
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  EXPECT_EQ(recorder_.audioCaptureSession(), nullptr);
  EXPECT_TRUE(log_.contains("录音设备出错 error:"));
  EXPECT_TRUE(recorder_.recording());
  recorder_.stop();

  // Sound switched off: no audio session at all.
  audio_->failingInputs.clear();
  recorder_.setDisableAudio(true);
  recorder_.startRecordOutputSize({1920, 1080}, 0);
  EXPECT_EQ(recorder_.audioCaptureSession(), nullptr);
  recorder_.stop();
  // Five starts in all, each of which initialises and starts the audio encoder, even when no
  // device was found or sound was off.
  EXPECT_EQ(aac->inits, 5);
  EXPECT_EQ(aac->starts, 5);
}


// Sound end to end: the loopback sink's monitor through the recorder's AAC path.
class AACCollector : public KXScreenRecorderDelegate {
 public:
  void gotAudioAACEncodedData(const Bytes& data) override {
    std::lock_guard lock(mutex);
    sizes.push_back(data.size());
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<size_t> sizes;
};

TEST(RecorderSound, RecordsTheLoopbackDeviceAsAacUnits) {
  std::string why;
  // Starts a sound server with two sinks. Without one the test is skipped, with the reason in why.
  auto pulse = testing::PulseFixture::start({{"speakers", "Built-in Output"}, {"kx_cast_audio", "Cast Audio"}}, &why);
  if (!pulse) GTEST_SKIP() << why;
  auto screens = std::make_shared<FakeScreenSystem>();
  screens->screenList = {Screen{7, 0, 0, 1280, 720, 1, "main"}};
  platform::setScreenSystemForTesting(screens);
  // Kept here and released only after it has been unset: its listener queue
  // may still be running a change listener that looks up the audio system,
  // which it could not while the swap holds the lookup's lock.
  auto audio = std::make_shared<platform::PulseAudioSystem>(pulse->server());
  platform::setAudioSystemForTesting(audio);
  // Makes Cast Audio the default output, so the recorder picks its sink's monitor as the capture
  // device.
  AOCOutputSwitcher::setDeviceByName("Cast Audio");

  auto collector = std::make_shared<AACCollector>();
  {
    KXScreenRecorder recorder;
    recorder.setDelegate(collector);
    recorder.startRecordOutputSize({1920, 1080}, 0);
    ASSERT_TRUE(recorder.deviceInput());
    EXPECT_EQ(recorder.deviceInput()->uniqueID, "kx_cast_audio.monitor");
    // Play half a second into the loopback sink.
    testing::TempDir dir;
    auto raw = dir.path() / "tone.raw";
    {
      std::vector<int16_t> tone(44100);
      // 44100 interleaved values in 2 channels at 44100 Hz are 22050 frames, or 0.5 s. i/2 is the
      // frame index, and the sign flips every 50 frames: a square wave of 441 Hz at ±8000.
      for (size_t i = 0; i < tone.size(); ++i) tone[i] = ((i / 2 / 50) % 2) ? 8000 : -8000;
      FILE* f = fopen(raw.c_str(), "wb");
      fwrite(tone.data(), 2, tone.size(), f);
      fclose(f);
    }
    auto r = testing::runCommand({"pacat", "--server=" + pulse->server(), "--device=kx_cast_audio",
                                  "--format=s16le", "--rate=44100", "--channels=2", "--playback", raw.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    std::unique_lock lock(collector->mutex);
    // 480 samples per unit: half a second is about 46 units.
    EXPECT_TRUE(collector->cv.wait_for(lock, std::chrono::seconds(10), [&] { return collector->sizes.size() >= 40; }))
        << collector->sizes.size();
    // Released before stop, so a unit delivered while stopping can take the mutex in the callback.
    lock.unlock();
    recorder.stop();
  }
  std::lock_guard lock(collector->mutex);
  for (size_t n : collector->sizes) {
    // Each unit is non-empty and under 2048 bytes.
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 2048u);
  }
  platform::setScreenSystemForTesting(nullptr);
  platform::setAudioSystemForTesting(nullptr);
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// Luma of pure colours after the capture's 4:2:0 conversion (BT.601, limited range).
constexpr int kRedLuma = 82, kBlueLuma = 41;

// Window pictures come from the capture timer and bypass both the drop interval and the frame
// counter, so interval 1 still lets them through and the counter stays 0.
TEST_F(RecorderTest, WindowPicturesGoStraightToTheEncoderUnthinnedAndStopWithTheRecording) {
  windows_->setWindow(42, testing::solidImage(64, 48, 0xff0000));
  recorder_.startRecordOutputSize({1920, 1080}, 42);
  EXPECT_FALSE(input().running());
  // Every routed sample would be dropped; timer pictures are not routed.
  recorder_.setAbandonSingleFrameInterval(1);
  ASSERT_TRUE(waitUntil([&] { return encodedCount() >= 3; }));
  EXPECT_EQ(recorder_.captureFrameCounter(), 0);
  EXPECT_EQ(lastSize(), (std::pair<int, int>{64, 48}));
  {
    std::lock_guard lock(soft_->mutex);
    EXPECT_NEAR(soft_->lumas.back(), kRedLuma, 2);
    for (size_t i = 1; i < soft_->encoded.size(); ++i) EXPECT_GT(soft_->encoded[i], soft_->encoded[i - 1]);
  }

  recorder_.stop();
  EXPECT_EQ(recorder_.screenCaptureTimer(), nullptr);
  EXPECT_FALSE(recorder_.windowCapture().recordingWindowShotCycle());
  const size_t pictures = encodedCount();
  const uint64_t shots = windows_->windowShots(42);
  // Long enough for several timer ticks; neither encodes nor window shots may grow after stop has
  // returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several ticks and loop rounds
  EXPECT_EQ(encodedCount(), pictures) << "no picture after stop returned";
  EXPECT_EQ(windows_->windowShots(42), shots);
  EXPECT_FALSE(soft_->offQueue) << "pictures are encoded on the video queue";

  // The same recorder casts a window again after a new start.
  recorder_.startRecordOutputSize({1920, 1080}, 42);
  ASSERT_TRUE(waitUntil([&] { return encodedCount() >= pictures + 2; }));
}

// setRecScreenId switches to window 43 during the recording: the same timer keeps running and the
// encoder is not set up again.
TEST_F(RecorderTest, AnotherWindowNumberWhileRecordingIsFollowedWithoutARestart) {
  windows_->setWindow(42, testing::solidImage(64, 48, 0xff0000));
  windows_->setWindow(43, testing::solidImage(80, 60, 0x0000ff));
  recorder_.startRecordOutputSize({1920, 1080}, 42);
  ASSERT_TRUE(waitUntil([&] { return encodedCount() >= 2; }));
  const auto timer = recorder_.screenCaptureTimer();
  const size_t inits = soft_->inits.size();

  recorder_.setRecScreenId(43);
  ASSERT_TRUE(waitUntil([&] { return lastSize() == std::pair<int, int>{80, 60}; }));
  {
    std::lock_guard lock(soft_->mutex);
    EXPECT_NEAR(soft_->lumas.back(), kBlueLuma, 2);
  }
  EXPECT_EQ(recorder_.screenCaptureTimer(), timer);
  EXPECT_EQ(soft_->inits.size(), inits) << "no new start";
  EXPECT_TRUE(recorder_.recording());

  // The loop of a window that closed ends; the next tick starts one for the new window.
  windows_->setWindow(43, std::nullopt);
  // Once window 43 has gone, its loop ends and the recorder notes the id; the next tick then
  // serves the window set afterwards.
  ASSERT_TRUE(waitUntil([&] { return recorder_.windowCapture().notDateScreenId() == 43; }));
  recorder_.setRecScreenId(42);
  ASSERT_TRUE(waitUntil([&] { return lastSize() == std::pair<int, int>{64, 48}; }));
}

// Window 42 closing posts the empty-data notification once, with its window number, although shots
// of it go on.
TEST_F(RecorderTest, ClosedWindowIsReportedOnceAndTheRecorderCarriesOn) {
  std::mutex m;
  std::vector<Dictionary> posted;
  ScopedObservation observation(NotificationCenter::defaultCenter(),
                                NotificationCenter::defaultCenter().addObserver(
                                    "KXRECWindowGetEmptyDataNotification", nullptr, [&](const Notification& n) {
                                      std::lock_guard lock(m);
                                      posted.push_back(n.userInfo);
                                    }));
  windows_->setWindow(42, testing::solidImage(64, 48, 0xff0000));
  recorder_.startRecordOutputSize({1920, 1080}, 42);
  ASSERT_TRUE(waitUntil([&] { return encodedCount() >= 2; }));
  windows_->setWindow(42, std::nullopt);
  // Later ticks keep trying the closed window without posting again.
  const uint64_t shots = windows_->windowShots(42);
  ASSERT_TRUE(waitUntil([&] { return windows_->windowShots(42) >= shots + 4; }));
  // Delivers anything posted to the main run loop before the count is checked.
  RunLoop::main().drain();
  {
    std::lock_guard lock(m);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].at("kCGWindowNumber"), Value(int64_t(42)));
  }
  EXPECT_TRUE(recorder_.recording());

  const size_t before = encodedCount();
  // The same window number returning with a picture resumes encoding without a restart.
  windows_->setWindow(42, testing::solidImage(64, 48, 0x0000ff));
  ASSERT_TRUE(waitUntil([&] { return encodedCount() >= before + 2; }));
  recorder_.stop();
}

// The first session is made at the screen's size by the start; window pictures then bring a
// session sized 320x240. onFrame runs on the encoder's queue, hence the atomic counter.
TEST_F(RecorderTest, HardwarePathTakesWindowPicturesAtTheirSize) {
  auto fake = std::make_shared<testing::FakeCompressionSessionFactory>();
  // Counted as they come: the session's record belongs to the encoder's queue meanwhile.
  std::atomic<int> windowSized{0};
  fake->onFrame = [&](testing::FakeSessionRecord& r, const platform::CompressionSession::OutputCallback&) {
    if (r.width == 320 && r.height == 240) ++windowSized;
  };
  platform::setCompressionSessionFactoryForTesting(fake);
  recorder_.setIsHardEncoder(true);
  windows_->setWindow(42, testing::solidImage(320, 240, 0xff0000));
  recorder_.startRecordOutputSize({1920, 1080}, 42);
  recorder_.setAbandonSingleFrameInterval(1);
  ASSERT_TRUE(waitUntil([&] { return windowSized.load() >= 3; }));
  recorder_.stop();
  auto sessions = fake->sessions();
  EXPECT_EQ(sessions[0]->width, 1920) << "prepared at the screen's size by the start";
  EXPECT_EQ(sessions.back()->width, 320);
  EXPECT_EQ(sessions.back()->height, 240);
  EXPECT_TRUE(encoded().empty()) << "the software path stays idle";
  EXPECT_TRUE(fake->sessions().back()->invalidated);
  platform::setCompressionSessionFactoryForTesting(nullptr);
}

TEST_F(RecorderTest, CaptureTimerRunsAtRecFpsAndSetRecFpsReschedulesIt) {
  screens_->screenList = {Screen{7, 0, 0, 1920, 1080, 1, "main"}, Screen{9, 1920, 0, 1280, 720, 1, "side"}};
  windows_->setScreen(testing::solidImage(1280, 720, 0x0000ff));
  // Virtual time lets the test advance the timer by exact amounts instead of sleeping.
  RunLoop::main().setVirtualTime(true);
  recorder_.setRecFps(10);
  recorder_.startRecordOutputSize({1920, 1080}, -1);
  auto shotsAfter = [&](double seconds) {
    RunLoop::main().advance(seconds);
    // An empty sync waits until work queued by the tick has run before shots are counted.
    recorder_.screenCaptureQueue()->sync([] {});
    return windows_->screenShots();
  };
  // At 10 fps the interval is 0.1 s: nothing at 0.099 s, the first shot by 0.101 s, the second by
  // 0.201 s.
  EXPECT_EQ(shotsAfter(0.099), 0u);
  EXPECT_EQ(shotsAfter(0.002), 1u);
  EXPECT_EQ(shotsAfter(0.1), 2u);
  EXPECT_EQ(lastSize(), (std::pair<int, int>{1280, 720}));
  {
    std::lock_guard lock(soft_->mutex);
    EXPECT_NEAR(soft_->lumas.back(), kBlueLuma, 2);
  }
  // Last-screen pictures are not thinned by the drop interval either.
  recorder_.setAbandonSingleFrameInterval(1);

  const auto old = recorder_.screenCaptureTimer();
  recorder_.setRecFps(10);  // same rate: the timer stays
  EXPECT_EQ(recorder_.screenCaptureTimer(), old);
  // A new rate replaces the timer and invalidates the old one. At 0.05 s, 0.051 s and a further
  // 0.05 s each bring one shot.
  recorder_.setRecFps(20);
  ASSERT_NE(recorder_.screenCaptureTimer(), old);
  EXPECT_FALSE(old->isValid());
  EXPECT_DOUBLE_EQ(recorder_.screenCaptureTimer()->interval(), 0.05);
  EXPECT_EQ(shotsAfter(0.051), 3u);
  EXPECT_EQ(shotsAfter(0.05), 4u);
  // Four encodes for four shots: interval 1 dropped none of them.
  EXPECT_EQ(encodedCount(), 4u);
  recorder_.setRecFps(0);  // no rate: the timer stays as it is
  EXPECT_DOUBLE_EQ(recorder_.screenCaptureTimer()->interval(), 0.05);

  recorder_.stop();
  // After stop, 0.2 s of virtual time brings no further shot.
  EXPECT_EQ(shotsAfter(0.2), 4u);
}

}  // namespace
}  // namespace kx
