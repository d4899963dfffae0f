// The recorder end to end under an Xvfb server of our own: a small X client
// draws known patterns, the recorder captures and encodes them (hardware
// path over libavcodec, and the software path over x264), and libavcodec
// decodes what the delegate received. Windows and the last screen of several
// are taken by the capture timer over the X11 window server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/notification_center.h"
#include "platform/window_server.h"
#include "platform/x11_screen.h"
#include "recorder/KXScreenRecorder.h"
#include "testing/fake_audio.h"
#include "testing/h264_decoder.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace kx {
namespace {

using testing::XPatternClient;
using testing::XvfbFixture;

// Collects the stream; a picture ends where the next one's first unit begins.
// Every parameter-set call opens a segment: the units up to the next one belong
// to it (the stream restarts there when the picture size changes).
class StreamCollector : public KXScreenRecorderDelegate {
 public:
  // Runs the screen recorder end to end against a private Xvfb server: an X client draws windows
  // of known colours, the recorder captures and encodes them through either encoder, and the
  // collected H.264 stream is decoded so single luma samples can be checked. RecorderXvfbTest
  // installs the X11 screen system, a fake audio system and the X11 window server before a
  // recording starts, and removes them only after the recorder has stopped. StreamCollector is the
  // recorder's delegate and groups units into segments, one per parameter-set call, so a stream
  // restarted at a new picture size can be decoded on its own. Tests wait on the collector's
  // condition variable, stop the recorder, then decode.
  struct Segment {
    Bytes sps, pps;
    Size size;
    std::vector<Bytes> units;
  };
  // The first parameter sets are kept for decoding the whole stream, and recSize is the size they
  // came with. Every call, the first included, also opens a new segment that later units are
  // appended to.
  void gotSpsPps(const Bytes& sps, const Bytes& pps, Size size) override {
    std::lock_guard lock(mutex_);
    if (this->sps.empty()) {
      this->sps = sps;
      this->pps = pps;
      recSize = size;
    }
    segments.push_back({sps, pps, size, {}});
    ++callbacks;
    cv_.notify_all();
  }
  void gotEncodedData(const Bytes& data, bool keyFrame) override {
    std::lock_guard lock(mutex_);
    ++callbacks;
    // Units that arrive before any parameter set are counted as callbacks but dropped, because
    // they could not be decoded. Once sps is set a segment always exists, so back() is valid.
    if (sps.empty()) return;
    (void)keyFrame;
    units.push_back(data);
    segments.back().units.push_back(data);
    cv_.notify_all();
  }
  // Returns false after 20 seconds without n units, so a stalled recorder fails the test instead
  // of hanging it.
  bool waitForUnits(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return units.size() >= n; });
  }
  // Waits until a segment of that picture size holds at least n units.
  bool waitForSegment(Size size, size_t n) {
    // Only the newest segment is checked. A segment of the right size that a later parameter-set
    // call has superseded no longer satisfies the wait.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return !segments.empty() && segments.back().size == size && segments.back().units.size() >= n;
    });
  }
  size_t unitCount() {
    std::lock_guard lock(mutex_);
    return units.size();
  }
  size_t callbackCount() {
    std::lock_guard lock(mutex_);
    return callbacks;
  }
  // Decodes everything received and returns the last picture.
  std::optional<testing::DecodedPicture> decodeLast() {
    // Every unit is decoded with the first parameter sets, so this suits only streams whose
    // picture size never changed.
    std::lock_guard lock(mutex_);
    return decode(sps, pps, units);
  }
  // Decodes the last segment alone and returns its last picture.
  std::optional<testing::DecodedPicture> decodeLastSegment() {
    std::lock_guard lock(mutex_);
    if (segments.empty()) return std::nullopt;
    return decode(segments.back().sps, segments.back().pps, segments.back().units);
  }

  Bytes sps, pps;
  Size recSize;
  std::vector<Bytes> units;
  std::vector<Segment> segments;
  size_t callbacks = 0;
  size_t pictureCount = 0;
  // Sums every unit received, parameter sets excluded, for the bytes-per-picture figure.
  size_t totalBytes() const {
    size_t n = 0;
    for (auto& u : units) n += u.size();
    return n;
  }

 private:
  // Rebuilds whole pictures from the units and feeds them to a fresh decoder given these parameter
  // sets. pictureCount is left holding how many pictures came out.
  std::optional<testing::DecodedPicture> decode(const Bytes& sps, const Bytes& pps, const std::vector<Bytes>& units) {
    testing::H264TestDecoder dec;
    dec.addParameterSets(sps, pps);
    Bytes current;
    bool hasSlice = false;
    auto flush = [&] {
      if (hasSlice) dec.decodePicture(current);
      current.clear();
      hasSlice = false;
    };
    for (auto& u : units) {
      // Units are taken to begin with a four-byte start code, so byte 4 is the NAL header and its
      // low five bits the unit type.
      const int type = u.size() > 4 ? (u[4] & 0x1f) : 0;
      const bool slice = type == 1 || type == 5;
      // A picture boundary is an SEI (6), an access unit delimiter (9), or a slice (1 non-IDR, 5
      // IDR) whose first bit after the header is set, meaning first_mb_in_slice is 0. The boundary
      // flushes only when the buffer already holds a slice, so leading SEI or delimiter units stay
      // with the slice that follows them.
      if ((type == 6 || type == 9 || (slice && u.size() > 5 && (u[5] & 0x80))) && hasSlice) flush();
      current.insert(current.end(), u.begin(), u.end());
      hasSlice |= slice;
    }
    // The final picture has no boundary after it, so it is flushed here, before the decoder itself
    // is flushed and its pictures are read.
    flush();
    dec.flush();
    pictureCount = dec.pictures().size();
    if (dec.pictures().empty()) return std::nullopt;
    return dec.pictures().back();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
};

// Indexes the luma plane with the width as the row length, so the decoded plane must have no row
// padding. For (300, 250) in a 1920-wide picture that is sample 250 × 1920 + 300 = 480300.
int lumaAt(const testing::DecodedPicture& p, int x, int y) { return p.y[size_t(y) * p.width + x]; }

// BT.601 limited-range luma as the capture converts: black 16, red 82, white 235.
constexpr int kBlack = 16, kRed = 82, kWhite = 235;

class RecorderXvfbTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT_TRUE here leave only this helper. Each test therefore checks xvfb_ again
  // after calling it and returns when the server could not start.
  void startServer(int w, int h) {
    std::string why;
    xvfb_ = XvfbFixture::start(w, h, &why);
    if (!xvfb_) GTEST_SKIP() << why;
    client_ = XPatternClient::open(xvfb_->display(), &why);
    ASSERT_TRUE(client_) << why;
    platform::setScreenSystemForTesting(std::make_shared<platform::X11ScreenSystem>(xvfb_->display()));
    platform::setAudioSystemForTesting(std::make_shared<testing::FakeAudioSystem>());
    // Connected before any window is drawn, so the redirected windows keep what is drawn into them.
    auto server = platform::makeX11WindowServer(xvfb_->display());
    ASSERT_TRUE(server->isAvailable());
    platform::setWindowServerForTesting(server);
  }
  // The recorder is stopped and destroyed before the platform systems are cleared, so no capture
  // or timer tick runs against a removed window server. Virtual time is switched off so the next
  // test runs on the real clock.
  void TearDown() override {
    if (recorder_) recorder_->stop();
    recorder_.reset();
    RunLoop::main().setVirtualTime(false);
    platform::setScreenSystemForTesting(nullptr);
    platform::setAudioSystemForTesting(nullptr);
    platform::setWindowServerForTesting(nullptr);
  }
  // Each call makes a fresh collector and recorder, so a loop over encoders, or a second record in
  // one test, starts from an empty stream. Audio is disabled, so every delegate call is video. The
  // 1920 × 1080 output size bounds the pictures.
  void begin(bool hard, int64_t screenId, uint32_t fps = 30) {
    collector_ = std::make_shared<StreamCollector>();
    recorder_ = std::make_unique<KXScreenRecorder>();
    recorder_->setDelegate(collector_);
    recorder_->setIsHardEncoder(hard);
    recorder_->setDisableAudio(true);
    recorder_->setRecFps(fps);
    recorder_->startRecordOutputSize({1920, 1080}, screenId);
  }
  // Waits for 12 encoded units by default, stops, then decodes the whole stream. Returns its last
  // picture, or none when nothing decoded.
  std::optional<testing::DecodedPicture> record(bool hard, int64_t screenId, size_t units = 12) {
    begin(hard, screenId);
    EXPECT_TRUE(collector_->waitForUnits(units));
    recorder_->stop();
    return collector_->decodeLast();
  }

  testing::ScopedSettingsRoot settings_;
  std::unique_ptr<XvfbFixture> xvfb_;
  std::unique_ptr<XPatternClient> client_;
  std::unique_ptr<KXScreenRecorder> recorder_;
  std::shared_ptr<StreamCollector> collector_;
};

TEST_F(RecorderXvfbTest, PatternSurvivesCaptureEncodingAndDecoding) {
  startServer(1920, 1080);
  if (!xvfb_) return;
  // A red window at (200, 150) with a white block in its middle.
  ASSERT_TRUE(client_->showWindow(200, 150, 800, 600, 0xff0000, {{300, 200, 200, 200, 0xffffff}}));
  // Both encoders run in turn on the same drawn screen; record replaces the recorder and collector
  // each round.
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hardware path (libavcodec)" : "software path (x264)");
    auto pic = record(hard, 0);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 1920);
    EXPECT_EQ(pic->height, 1080);
    EXPECT_EQ(collector_->recSize, (Size{1920, 1080}));
    // The window spans x 200–1000, y 150–750, and its block, placed relative to it, spans x
    // 500–700, y 350–550. So (100, 100) and (1500, 900) lie outside the window, (300, 250) on its
    // red part and (600, 450) in the block. The tolerance of 8 absorbs encoding loss.
    EXPECT_NEAR(lumaAt(*pic, 100, 100), kBlack, 8);
    EXPECT_NEAR(lumaAt(*pic, 300, 250), kRed, 8);
    EXPECT_NEAR(lumaAt(*pic, 600, 450), kWhite, 8);
    EXPECT_NEAR(lumaAt(*pic, 1500, 900), kBlack, 8);
    // Prints the average encoded size per decoded picture. max<size_t>(1, …) keeps a run with no
    // decoded picture from dividing by zero.
    std::cout << "[ figure ] " << (hard ? "hardware path (libavcodec libx264)" : "software path (x264)")
              << " 1920x1080 screen at outStream 3: " << collector_->totalBytes() / std::max<size_t>(1, collector_->pictureCount)
              << " bytes per picture over " << collector_->pictureCount << " pictures\n";
  }
}

TEST_F(RecorderXvfbTest, WideScreenIsScaledToFitBothWays) {
  startServer(2560, 1080);
  if (!xvfb_) return;
  ASSERT_TRUE(client_->showWindow(800, 400, 400, 200, 0xffffff, {}));
  auto pic = record(true, 0);
  ASSERT_TRUE(pic);
  // Factor 0.75: 1920 × 810, the window now at (600, 300) and 300 × 150.
  EXPECT_EQ(pic->width, 1920);
  EXPECT_EQ(pic->height, 810);
  // Scaled by 0.75, the window covers x 600–900, y 300–450. So 750 is its centre, and 550 and 950
  // lie 50 pixels to either side of it.
  EXPECT_NEAR(lumaAt(*pic, 750, 375), kWhite, 8);
  EXPECT_NEAR(lumaAt(*pic, 550, 375), kBlack, 8);
  EXPECT_NEAR(lumaAt(*pic, 950, 375), kBlack, 8);
}

TEST_F(RecorderXvfbTest, LastScreenPathCapturesTheLastMonitor) {
  startServer(2560, 720);
  if (!xvfb_) return;
  std::string out;
  // Splits the 2560-pixel screen into two 1280 × 720 monitors; the last one, RIGHT, starts at x
  // 1280.
  ASSERT_TRUE(xvfb_->setMonitors({{"LEFT", 0, 0, 1280, 720}, {"RIGHT", 1280, 0, 1280, 720}}, &out)) << out;
  // Red on the left monitor, white on the right one.
  ASSERT_TRUE(client_->showWindow(100, 100, 400, 300, 0xff0000, {}));
  ASSERT_TRUE(client_->showWindow(1280 + 600, 300, 400, 300, 0xffffff, {}));
  // -1 selects the last screen. The white window at x 1880 sits at 600–1000, 300–600 in RIGHT's
  // coordinates, so (800, 450) is its centre; the red window lies wholly on LEFT.
  auto pic = record(true, -1);
  ASSERT_TRUE(pic);
  EXPECT_EQ(recorder_->lastScreen()->name, "RIGHT");
  EXPECT_EQ(pic->width, 1280);
  EXPECT_EQ(pic->height, 720);
  EXPECT_NEAR(lumaAt(*pic, 800, 450), kWhite, 8);
  EXPECT_NEAR(lumaAt(*pic, 300, 250), kBlack, 8) << "nothing of the left monitor";

  // Screen 0 on the same server: there the red window at 100–500, 100–400 covers (300, 250).
  auto main = record(true, 0);
  ASSERT_TRUE(main);
  EXPECT_NEAR(lumaAt(*main, 300, 250), kRed, 8) << "the main screen is the left one";
}

TEST_F(RecorderXvfbTest, WindowCastEncodesThatWindowAloneAtItsSize) {
  startServer(1280, 720);
  if (!xvfb_) return;
  // A red window with a white block, partly covered by a blue one.
  ASSERT_TRUE(client_->showWindow(200, 150, 640, 360, 0xff0000, {{400, 200, 120, 100, 0xffffff}}));
  // Read right after the red window is shown, before the blue one becomes the last window.
  const uint32_t window = client_->lastWindow();
  ASSERT_TRUE(client_->showWindow(100, 100, 200, 200, 0x0000ff, {}));
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hardware path (libavcodec)" : "software path (x264)");
    begin(hard, window);
    // Waits for a segment at the window's own 640 × 360 rather than the 1920 × 1080 output size,
    // and decodes that segment alone.
    ASSERT_TRUE(collector_->waitForSegment({640, 360}, 12));
    recorder_->stop();
    auto pic = collector_->decodeLastSegment();
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 640);
    EXPECT_EQ(pic->height, 360);
    // The blue window covers screen 200–300, 150–300, which is the window's own 0–100, 0–150; (20,
    // 20) lies there. The white block at window 400–520, 200–300 holds (460, 250).
    EXPECT_NEAR(lumaAt(*pic, 20, 20), kRed, 8) << "the covered corner shows the window's own contents";
    EXPECT_NEAR(lumaAt(*pic, 600, 300), kRed, 8);
    EXPECT_NEAR(lumaAt(*pic, 460, 250), kWhite, 8);
  }
}

TEST_F(RecorderXvfbTest, WindowCastFollowsAnotherWindowAndStopsItsPictures) {
  startServer(1280, 720);
  if (!xvfb_) return;
  ASSERT_TRUE(client_->showWindow(50, 50, 320, 240, 0xff0000, {}));
  const uint32_t first = client_->lastWindow();
  ASSERT_TRUE(client_->showWindow(600, 300, 400, 200, 0xffffff, {{0, 0, 100, 100, 0xff0000}}));
  const uint32_t second = client_->lastWindow();
  // Software encoder on the 320 × 240 first window; five units are enough to decode a picture.
  begin(false, first);
  ASSERT_TRUE(collector_->waitForSegment({320, 240}, 5));
  auto pic = collector_->decodeLastSegment();
  ASSERT_TRUE(pic);
  EXPECT_NEAR(lumaAt(*pic, 160, 120), kRed, 8);

  // What the mirror session does on a change of window: no restart.
  recorder_->setRecScreenId(second);
  // The switch shows up as a parameter-set call at 400 × 200. Waiting on that segment shows the
  // recorder followed the new window.
  ASSERT_TRUE(collector_->waitForSegment({400, 200}, 5));
  pic = collector_->decodeLastSegment();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 400);
  // The red block fills the window's top-left 100 × 100, so (50, 50) is red and (300, 150) white.
  EXPECT_NEAR(lumaAt(*pic, 50, 50), kRed, 8);
  EXPECT_NEAR(lumaAt(*pic, 300, 150), kWhite, 8);

  recorder_->stop();
  // Callbacks are counted at stop and again after 150 ms; any call delivered late would raise the
  // count.
  const size_t callbacks = collector_->callbackCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(collector_->callbackCount(), callbacks) << "no delegate call once stop has returned";
}

TEST_F(RecorderXvfbTest, ClosedWindowIsReportedAndTheRecorderSurvives) {
  startServer(1280, 720);
  if (!xvfb_) return;
  ASSERT_TRUE(client_->showWindow(50, 50, 320, 240, 0xff0000, {}));
  const uint32_t window = client_->lastWindow();
  std::mutex m;
  std::condition_variable cv;
  std::vector<Value> posted;
  // The observer may be called on another thread, so it records under a mutex and wakes the
  // waiting test.
  ScopedObservation observation(NotificationCenter::defaultCenter(),
                                NotificationCenter::defaultCenter().addObserver(
                                    "KXRECWindowGetEmptyDataNotification", nullptr, [&](const Notification& n) {
                                      std::lock_guard lock(m);
                                      posted.push_back(n.userInfo.at("kCGWindowNumber"));
                                      cv.notify_all();
                                    }));
  begin(true, window);
  ASSERT_TRUE(collector_->waitForUnits(3));
  // Closing makes the capture loop find no image. That ends the loop and posts the empty-data
  // notification with the window number.
  client_->closeWindow(window);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !posted.empty(); }));
    EXPECT_EQ(posted[0], Value(int64_t(window)));
  }
  // Only the capture loop ends; the recording itself goes on.
  EXPECT_TRUE(recorder_->recording());
  // Another window on the same recording gives pictures again.
  ASSERT_TRUE(client_->showWindow(400, 300, 200, 100, 0xffffff, {}));
  // The next timer tick starts a loop that shoots the new window.
  recorder_->setRecScreenId(client_->lastWindow());
  ASSERT_TRUE(collector_->waitForSegment({200, 100}, 3));
  recorder_->stop();
  auto pic = collector_->decodeLastSegment();
  ASSERT_TRUE(pic);
  EXPECT_NEAR(lumaAt(*pic, 100, 50), kWhite, 8);
  std::lock_guard lock(m);
  // Later ticks on the closed window find it already remembered as empty and post nothing more.
  EXPECT_EQ(posted.size(), 1u) << "reported once";
}

TEST_F(RecorderXvfbTest, LastScreenTimerFollowsSetRecFps) {
  startServer(2560, 720);
  if (!xvfb_) return;
  std::string out;
  ASSERT_TRUE(xvfb_->setMonitors({{"LEFT", 0, 0, 1280, 720}, {"RIGHT", 1280, 0, 1280, 720}}, &out)) << out;
  ASSERT_TRUE(client_->showWindow(1280 + 600, 300, 400, 300, 0xffffff, {}));
  // Ticks on the loop's virtual clock: one picture per tick, at the rate's interval.
  RunLoop::main().setVirtualTime(true);
  // 5 pictures per second is one tick every 0.2 s.
  begin(false, -1, 5);
  auto picturesAfter = [&](double seconds) {
    RunLoop::main().advance(seconds);
    // The empty sync returns only after the shots already posted to the capture queue have run, so
    // the count is read after them.
    recorder_->screenCaptureQueue()->sync([] {});
    return collector_->unitCount();
  };
  // Cumulative times are 0.19, 0.21 and 0.41 s, with ticks at 0.2 and 0.4 s.
  EXPECT_EQ(picturesAfter(0.19), 0u);
  EXPECT_EQ(picturesAfter(0.02), 1u);
  EXPECT_EQ(picturesAfter(0.2), 2u);
  // At 25 per second the interval is 0.04 s, and each of the next three advances adds one picture.
  recorder_->setRecFps(25);
  EXPECT_EQ(picturesAfter(0.041), 3u);
  EXPECT_EQ(picturesAfter(0.04), 4u);
  EXPECT_EQ(picturesAfter(0.04), 5u);
  recorder_->stop();
  // Once stopped, further virtual time adds no picture.
  EXPECT_EQ(picturesAfter(0.2), 5u);
  auto pic = collector_->decodeLast();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 1280);
  EXPECT_NEAR(lumaAt(*pic, 800, 450), kWhite, 8);
}

}  // namespace
}  // namespace kx
