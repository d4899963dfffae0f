/*
 * Tests the window and last-screen capture with a fake window server and a fake host in place of
 * X11 and the recorder. FakeServer serves window images by id, one screen image and an optional
 * pointer, and records when each window shot is taken and which screen rectangles are asked for.
 * Host records each encoded picture's size, two luma samples and arrival time, and lets a test
 * block until enough pictures have arrived. Fixture runs the capture on a real serial queue with a
 * short shot interval. On destruction it clears recording before calling stop, the order stop
 * requires.
 */
#include "recorder/KXWindowCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/notification_center.h"
#include "testing/test_env.h"

namespace {

using kx::platform::BGRAImage;
using kx::platform::CursorImage;
using kx::platform::WindowRect;
using Clock = std::chrono::steady_clock;

// Fills a tightly packed, fully opaque image in byte order blue, green, red, alpha. The origin
// places it on screen for the pointer tests.
BGRAImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, double x = 0, double y = 0) {
  BGRAImage img;
  img.width = w;
  img.height = h;
  img.stride = w * 4;
  img.originX = x;
  img.originY = y;
  img.pixels.resize(size_t(img.stride) * h);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = b;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = r;
    img.pixels[i + 3] = 255;
  }
  return img;
}

struct FakeServer : kx::platform::WindowServer {
  std::mutex mutex;
  std::map<uint32_t, BGRAImage> windows;
  std::optional<CursorImage> cursor;
  BGRAImage screen = solid(64, 48, 0, 0, 255);
  std::vector<WindowRect> screenRequests;
  bool isAvailable() override { return true; }
  std::vector<kx::platform::WindowDescription> windowList(bool) override { return {}; }
  std::vector<Clock::time_point> shots;
  // Every request is timestamped, even for a missing window, so pacing can be measured. An unknown
  // id gives none, as a closed window does.
  std::optional<BGRAImage> windowImage(uint32_t n) override {
    std::lock_guard lock(mutex);
    shots.push_back(Clock::now());
    auto it = windows.find(n);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  std::optional<BGRAImage> screenImage(const WindowRect& r) override {
    std::lock_guard lock(mutex);
    screenRequests.push_back(r);
    BGRAImage img = screen;
    // The origin comes from the requested rectangle, so the image lands where the capture asked
    // for it.
    img.originX = r.x;
    img.originY = r.y;
    return img;
  }
  std::optional<CursorImage> cursorImage() override {
    std::lock_guard lock(mutex);
    return cursor;
  }
  std::optional<WindowRect> mainScreenFrame() override { return WindowRect{0, 0, 64, 48}; }
  void setWindow(uint32_t n, std::optional<BGRAImage> img) {
    std::lock_guard lock(mutex);
    if (img)
      windows[n] = *img;
    else
      windows.erase(n);
  }
};

struct Host : kx::KXWindowCaptureHost {
  std::atomic<bool> isRecording{true};
  std::atomic<bool> isSuspended{false};
  int64_t screenId = 7;
  double maxW = 1920, maxH = 1080;
  struct Picture {
    int width, height;
    uint8_t y0;   // luma of the top-left pixel
    uint8_t yAt;  // luma at (probeX, probeY)
    Clock::time_point when;
  };
  int probeX = 0, probeY = 0;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Picture> pictures;

  bool recording() const override { return isRecording.load(); }
  bool suspended() const override { return isSuspended.load(); }
  int64_t recScreenId() const override { return screenId; }
  double maxOutputWidth() const override { return maxW; }
  double maxOutputHeight() const override { return maxH; }
  // A screen to the right of a 1920-wide first one; the last-screen test checks that exactly this
  // rectangle is requested.
  std::optional<WindowRect> lastScreenFrame() const override { return WindowRect{1920, 0, 64, 48}; }
  void encodePicture(const std::shared_ptr<const kx::platform::VideoFrame>& f) override {
    std::lock_guard lock(mutex);
    // The probe is clamped into the picture, so a probe meant for a larger image still samples a
    // valid pixel.
    const int px = std::min(probeX, f->width() - 1), py = std::min(probeY, f->height() - 1);
    pictures.push_back(
        {f->width(), f->height(), f->dataY()[0], f->dataY()[size_t(py) * f->strideY() + px], Clock::now()});
    changed.notify_all();
  }
  // Waits (at most two seconds) until there are at least n pictures.
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(2), [&] { return pictures.size() >= n; });
  }
  size_t count() const {
    std::lock_guard lock(mutex);
    return pictures.size();
  }
  Picture last() const {
    std::lock_guard lock(mutex);
    return pictures.back();
  }
};

struct Fixture {
  Host host;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  kx::SerialQueue queue{"com.quandel.queue.video.output"};
  std::unique_ptr<KXWindowCapture> capture;
  // The 5 ms default interval keeps the loop-based tests quick.
  explicit Fixture(double interval = 0.005) {
    capture = std::make_unique<KXWindowCapture>(host, server, interval);
    capture->setScreenCaptureQueue(&queue);
  }
  ~Fixture() {
    // Recording is cleared first, so a running loop ends before stop waits on the queue.
    host.isRecording = false;
    capture->stop();
  }
  bool waitLoopEnded() {
    // Polls every millisecond for up to two seconds; true once no loop runs.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (capture->recordingWindowShotCycle() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !capture->recordingWindowShotCycle();
  }
};

// Luma of pure colours as the 4:2:0 conversion gives them (BT.601, limited range).
constexpr int kRedY = 82, kBlueY = 41, kGreenY = 145;

}  // namespace

TEST(KXWindowCapture, ConversionScalesEachSideToTheMaximumOnItsOwn) {
  struct Case {
    int w, h;
    double scale, maxW, maxH;
    int outW, outH;
  };
  // 4000 × 1000 at scale 2 halves to 2000 × 500, and only the width is capped, to 1920. 1280 × 720
  // passes unchanged. 3000 × 3000 is capped on both sides to 1920 × 1080, changing its shape. 641
  // × 361 checks odd sizes.
  for (const Case& c : {Case{4000, 1000, 2, 1920, 1080, 1920, 500}, Case{1280, 720, 1, 1920, 1080, 1280, 720},
                        Case{3000, 3000, 1, 1920, 1080, 1920, 1080}, Case{641, 361, 1, 1920, 1080, 641, 361}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const BGRAImage img = solid(c.w, c.h, 255, 0, 0);
    for (auto fn : {kx::pixelBufferFromCGImage, kx::pixelBufferFromCGImage2}) {
      auto pb = fn(img, c.scale, c.maxW, c.maxH);
      ASSERT_NE(pb, nullptr);
      EXPECT_EQ(pb->width(), c.outW);
      EXPECT_EQ(pb->height(), c.outH);
      const kx::KXI420Picture p = pb->picture();
      EXPECT_NEAR(p.planes[0][0], kRedY, 2);
      // Pure red gives U near 90 and V near 240.
      EXPECT_NEAR(p.planes[1][0], 90, 2);
      EXPECT_NEAR(p.planes[2][0], 240, 2);
    }
  }
}

TEST(KXWindowCapture, WindowImagesTooSmallAreLoggedAndSkipped) {
  kx::testing::LogCapture log;
  // One column or one row is refused, and the log shows width and height in %f format; an empty
  // image also gives none.
  EXPECT_EQ(kx::pixelBufferFromCGImage2(solid(1, 500, 1, 2, 3), 1, 1920, 1080), nullptr);
  EXPECT_TRUE(log.contains("采集到pxbuffer异常(1.000000,500.000000)"));
  EXPECT_EQ(kx::pixelBufferFromCGImage2(solid(500, 1, 1, 2, 3), 1, 1920, 1080), nullptr);
  EXPECT_TRUE(log.contains("采集到pxbuffer异常(500.000000,1.000000)"));
  EXPECT_EQ(kx::pixelBufferFromCGImage2(BGRAImage{}, 1, 1920, 1080), nullptr);
}

TEST(KXWindowCapture, WindowLoopTakesPicturesNoFasterThanItsIntervalWhateverTheTimer) {
  Fixture f(0.02);
  f.server->setWindow(7, solid(320, 200, 0, 255, 0));
  f.capture->scheduledScreenCaptureWindowShot();
  EXPECT_TRUE(f.capture->recordingWindowShotCycle());
  // The second tick finds cycle_ set and returns without posting.
  f.capture->scheduledScreenCaptureWindowShot();  // a running loop is not started twice
  // Six pictures after a single tick show that the loop keeps shooting without the timer.
  ASSERT_TRUE(f.host.waitFor(6));                 // from a single timer tick
  {
    // The loop spaces the moments it starts a shot; the server notes a shot a
    // little later, after the loop has asked the host what to take, and that
    // delay varies (a busy machine, a sanitizer). A loop that does not pace
    // takes its shots back to back (or every other one so), far under this bound.
    std::lock_guard lock(f.server->mutex);
    const auto& shots = f.server->shots;
    for (size_t i = 1; i < shots.size(); ++i)
      EXPECT_GE(shots[i] - shots[i - 1], std::chrono::milliseconds(15));
  }
  std::lock_guard lock(f.host.mutex);
  EXPECT_EQ(f.host.pictures[0].width, 320);
  EXPECT_EQ(f.host.pictures[0].height, 200);
  EXPECT_NEAR(f.host.pictures[0].y0, kGreenY, 2);
}

TEST(KXWindowCapture, ClosedWindowPostsTheNotificationOnceUntilItGivesImagesAgain) {
  Fixture f;
  std::mutex m;
  std::vector<kx::Dictionary> posted;
  auto token = kx::NotificationCenter::defaultCenter().addObserver(KXWindowCapture::kEmptyDataNotification, nullptr,
                                                                   [&](const kx::Notification& n) {
                                                                     std::lock_guard lock(m);
                                                                     posted.push_back(n.userInfo);
                                                                   });
  kx::ScopedObservation observation(kx::NotificationCenter::defaultCenter(), token);

  f.server->setWindow(7, solid(64, 48, 255, 0, 0));
  f.capture->scheduledScreenCaptureWindowShot();
  ASSERT_TRUE(f.host.waitFor(2));
  f.server->setWindow(7, std::nullopt);  // closed
  ASSERT_TRUE(f.waitLoopEnded());
  // The loop has ended and remembers window 7 as empty.
  EXPECT_EQ(f.capture->notDateScreenId(), 7);
  for (int tick = 0; tick < 3; ++tick) {  // later ticks find it still closed
    f.capture->scheduledScreenCaptureWindowShot();
    ASSERT_TRUE(f.waitLoopEnded());
  }
  // The notification is posted through the main run loop, which must be drained before the count
  // is checked.
  kx::RunLoop::main().drain();
  {
    std::lock_guard lock(m);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].at("kCGWindowNumber"), kx::Value(7));
  }

  // Reopened: the next tick resumes pictures; closing again posts again.
  const size_t before = f.host.count();
  f.server->setWindow(7, solid(64, 48, 0, 0, 255));
  f.capture->scheduledScreenCaptureWindowShot();
  ASSERT_TRUE(f.host.waitFor(before + 1));
  // The blue picture and the reset notDateScreenId_ show that the loop took an image again, so the
  // next close posts a second time.
  EXPECT_NEAR(f.host.last().y0, kBlueY, 2);
  EXPECT_EQ(f.capture->notDateScreenId(), 0);
  f.server->setWindow(7, std::nullopt);
  ASSERT_TRUE(f.waitLoopEnded());
  kx::RunLoop::main().drain();
  std::lock_guard lock(m);
  EXPECT_EQ(posted.size(), 2u);
}

TEST(KXWindowCapture, SuspensionFreezesTheFirstPictureAfterItAndResumingReleasesIt) {
  Fixture f;
  f.server->setWindow(7, solid(64, 48, 255, 0, 0));
  f.capture->scheduledScreenCaptureWindowShot();
  ASSERT_TRUE(f.host.waitFor(1));
  f.host.isSuspended = true;
  // Two more pictures after suspension make sure a red one has been frozen before the window turns
  // green.
  ASSERT_TRUE(f.host.waitFor(f.host.count() + 2));
  f.server->setWindow(7, solid(64, 48, 0, 255, 0));  // changes while suspended
  ASSERT_TRUE(f.host.waitFor(f.host.count() + 3));
  EXPECT_NEAR(f.host.last().y0, kRedY, 2);
  // Even a window that closes while suspended keeps giving the frozen picture.
  f.server->setWindow(7, std::nullopt);
  ASSERT_TRUE(f.host.waitFor(f.host.count() + 2));
  EXPECT_NEAR(f.host.last().y0, kRedY, 2);
  // The frozen picture keeps the loop alive even with no window image.
  EXPECT_TRUE(f.capture->recordingWindowShotCycle());

  f.server->setWindow(7, solid(64, 48, 0, 255, 0));
  f.host.isSuspended = false;
  ASSERT_TRUE(f.host.waitFor(f.host.count() + 3));
  EXPECT_NEAR(f.host.last().y0, kGreenY, 2);
}

TEST(KXWindowCapture, CursorIsDrawnOnlyWhileWhollyInsideTheWindow) {
  Fixture f;
  f.server->setWindow(7, solid(100, 80, 0, 0, 255, /*x=*/200, /*y=*/100));
  CursorImage c;
  c.width = 8;
  c.height = 8;
  c.xhot = 1;
  c.yhot = 1;
  c.argb.assign(64, 0xFFFFFFFFu);  // opaque white
  c.x = 250;
  c.y = 140;
  f.server->cursor = c;
  // The pointer's top-left is its position minus the hot spot, (249, 139), which is (49, 39) in
  // the window at (200, 100). Adding 3 gives probe (52, 42) inside the 8 × 8 pointer.
  f.host.probeX = 250 - 1 - 200 + 3;  // inside the drawn cursor
  f.host.probeY = 140 - 1 - 100 + 3;
  f.capture->scheduledScreenCaptureWindowShot();
  ASSERT_TRUE(f.host.waitFor(2));
  EXPECT_GE(f.host.last().yAt, 230);         // white
  EXPECT_NEAR(f.host.last().y0, kBlueY, 2);  // the rest untouched

  // At the window's edge, partly outside: not drawn.
  {
    std::lock_guard lock(f.server->mutex);
    // At x 296 the pointer spans 295–303, past the window's right edge at 300. It is not drawn, so
    // probe x 96 shows blue.
    f.server->cursor->x = 296;
  }
  {
    // The capture thread reads the probe while it encodes.
    std::lock_guard lock(f.host.mutex);
    f.host.probeX = 296 - 1 - 200 + 1;
  }
  const size_t n = f.host.count();
  ASSERT_TRUE(f.host.waitFor(n + 3));
  EXPECT_NEAR(f.host.last().yAt, kBlueY, 2);
}

TEST(KXWindowCapture, LastScreenShotsFollowTheLastScreenAndFreezeWhileSuspended) {
  Fixture f;
  f.host.screenId = -1;
  f.capture->scheduledScreenCapture();
  ASSERT_TRUE(f.host.waitFor(1));
  {
    std::lock_guard lock(f.server->mutex);
    ASSERT_EQ(f.server->screenRequests.size(), 1u);
    // The rectangle asked for is the host's last-screen frame, not the main screen's.
    EXPECT_EQ(f.server->screenRequests[0], (WindowRect{1920, 0, 64, 48}));
  }
  EXPECT_EQ(f.host.last().width, 64);
  EXPECT_NEAR(f.host.last().y0, kBlueY, 2);

  // The first shot after suspension, still blue, is frozen, so the green screen set next does not
  // appear.
  f.host.isSuspended = true;
  f.capture->scheduledScreenCapture();
  ASSERT_TRUE(f.host.waitFor(2));
  {
    std::lock_guard lock(f.server->mutex);
    f.server->screen = solid(64, 48, 0, 255, 0);
  }
  f.capture->scheduledScreenCapture();
  ASSERT_TRUE(f.host.waitFor(3));
  EXPECT_NEAR(f.host.last().y0, kBlueY, 2);
  f.host.isSuspended = false;
  f.capture->scheduledScreenCapture();
  ASSERT_TRUE(f.host.waitFor(4));
  // Resuming drops the frozen picture, and the green screen comes through.
  EXPECT_NEAR(f.host.last().y0, kGreenY, 2);

  // Not recording: nothing is taken.
  f.host.isRecording = false;
  f.capture->scheduledScreenCapture();
  // The sync returns after the posted job, which leaves at once because recording is false, so the
  // count is final.
  f.queue.sync([] {});
  EXPECT_EQ(f.host.count(), 4u);
}

TEST(KXWindowCapture, StopEndsTheLoopAndANewStartCapturesAgain) {
  Fixture f;
  f.server->setWindow(7, solid(64, 48, 255, 0, 0));
  f.capture->scheduledScreenCaptureWindowShot();
  ASSERT_TRUE(f.host.waitFor(2));
  f.host.isRecording = false;
  // stop's sync waits for the loop's queue job, so the loop has ended when it returns.
  f.capture->stop();
  EXPECT_FALSE(f.capture->recordingWindowShotCycle());
  const size_t n = f.host.count();
  // Not recording, the tick returns before it touches cycle_.
  f.capture->scheduledScreenCaptureWindowShot();  // not recording: no loop
  EXPECT_FALSE(f.capture->recordingWindowShotCycle());
  EXPECT_EQ(f.host.count(), n);

  f.host.isRecording = true;
  // The same capture and queue serve again: a new tick starts a fresh loop.
  f.capture->scheduledScreenCaptureWindowShot();
  ASSERT_TRUE(f.host.waitFor(n + 2));
}
