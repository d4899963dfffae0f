// The X11 screen layer against an Xvfb server of our own.
#include "platform/x11_screen.h"

#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>

#include <xcb/xcb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "platform/xcb_connect.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace kx::platform {
namespace {

using testing::XPatternClient;
using testing::XvfbFixture;

// Y, U, V of a full-range-free BT.601 colour as libyuv makes it.
std::array<int, 3> yuvOf(uint32_t rgb) {
  // Builds a 2 × 2 picture of one colour in BGRX byte order (blue, green, red, then 0xff) with a
  // stride of 8 bytes, and passes it through the same converter. The expected Y, U and V therefore
  // come from the code under test. For example, 0xff0000 is stored as 00 00 ff ff.
  uint8_t argb[4 * 4];
  for (int i = 0; i < 4; ++i) {
    argb[i * 4 + 0] = rgb & 0xff;
    argb[i * 4 + 1] = (rgb >> 8) & 0xff;
    argb[i * 4 + 2] = (rgb >> 16) & 0xff;
    argb[i * 4 + 3] = 0xff;
  }
  VideoFrame f(2, 2);
  std::vector<uint8_t> scratch;
  convertBGRXToI420(argb, 8, 2, 2, f, scratch);
  return {f.dataY()[0], f.dataU()[0], f.dataV()[0]};
}

// Luma is read at full resolution and chroma at half in both directions, so pixel (70, 70) reads U
// and V at (35, 35).
std::array<int, 3> sample(const VideoFrame& f, int x, int y) {
  return {f.dataY()[y * f.strideY() + x], f.dataU()[(y / 2) * f.strideU() + x / 2],
          f.dataV()[(y / 2) * f.strideV() + x / 2]};
}

// Returns true only when each of the three components differs by at most tolerance.
bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

TEST(X11Screen, TwoMonitorsListPrimaryFirstAndGrabEachOne) {
  std::string why;
  auto xvfb = XvfbFixture::start(1600, 600, &why);
  if (!xvfb) GTEST_SKIP() << why;
  std::string out;
  // Two 800 × 600 monitors side by side fill the 1600 × 600 screen, and LEFT is expected first in
  // x11Screens.
  ASSERT_TRUE(xvfb->setMonitors({{"LEFT", 0, 0, 800, 600}, {"RIGHT", 800, 0, 800, 600}}, &out)) << out;

  auto screens = x11Screens(xvfb->display());
  ASSERT_TRUE(screens) << screens.error().description();
  ASSERT_EQ(screens->size(), 2u);
  EXPECT_EQ((*screens)[0].name, "LEFT");
  EXPECT_EQ((*screens)[1].name, "RIGHT");
  EXPECT_EQ((*screens)[1].x, 800);
  EXPECT_EQ((*screens)[1].width, 800);
  EXPECT_EQ((*screens)[1].backingScaleFactor, 1);

  auto client = XPatternClient::open(xvfb->display(), &why);
  ASSERT_TRUE(client) << why;
  // Shows a red 200 × 100 window at (900, 100) with a blue 100 × 100 square in its right half.
  // Grabbed from x = 800, red spans x 100–200 and blue x 200–300 over rows 100–200, and the rest
  // stays black.
  ASSERT_TRUE(client->showWindow(900, 100, 200, 100, 0xff0000, {{100, 0, 100, 100, 0x0000ff}}));

  auto grabber = X11ScreenGrabber::open(xvfb->display());
  ASSERT_TRUE(grabber) << grabber.error().description();
  auto pic = (*grabber)->grab(800, 0, 800, 600);
  ASSERT_TRUE(pic);
  EXPECT_TRUE((*grabber)->usesSharedMemory());
  auto px = [&](int x, int y) {
    const uint8_t* p = pic->pixels + y * pic->stride + x * 4;
    // Pixels are BGRX in memory, so byte 2 is red and byte 0 is blue.
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  };
  EXPECT_EQ(px(150, 150), 0xff0000u);  // window at 900-800 = 100
  EXPECT_EQ(px(250, 150), 0x0000ffu);
  EXPECT_EQ(px(50, 50), 0x000000u);

  // Converted and halved: colours land where they belong.
  VideoFrame half(400, 300);
  std::vector<uint8_t> scratch;
  // The 800 × 600 grab goes into 400 × 300. Half-frame (70, 70) comes from (140, 140), inside the
  // red part, and (130, 70) comes from (260, 140), inside the blue. A tolerance of 3 leaves room
  // for chroma averaging.
  convertBGRXToI420(pic->pixels, pic->stride, pic->width, pic->height, half, scratch);
  EXPECT_TRUE(near(sample(half, 70, 70), yuvOf(0xff0000), 3));
  EXPECT_TRUE(near(sample(half, 130, 70), yuvOf(0x0000ff), 3));
}

TEST(X11Screen, InputDeliversScaledPicturesOnTheQueueAndStops) {
  std::string why;
  auto xvfb = XvfbFixture::start(640, 480, &why);
  if (!xvfb) GTEST_SKIP() << why;
  auto screens = x11Screens(xvfb->display());
  ASSERT_TRUE(screens && !screens->empty());
  // The screen stays still here: unchanged pictures every 20 ms.
  testing::ScopedSettingsRoot settings;
  // A 20 ms still interval makes an unchanging screen keep delivering pictures, so three arrive
  // quickly. The 0.5 scale turns 640 × 480 into 320 × 240.
  Settings::suite(kProtocolSettingsDomain).set("screenCapture.unchangedInterval", Value(0.02));
  SerialQueue queue("com.quandel.queue.video.output");
  X11ScreenInput input(xvfb->display(), screens->front().displayId);
  input.setMinFrameDuration(1.0 / 120);
  input.setScaleFactor(0.5);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const VideoFrame>> got;
  bool onQueue = true;
  input.setSampleHandler(&queue, [&](std::shared_ptr<const VideoFrame> f) {
    std::lock_guard lock(m);
    // Stays true only if every delivery ran on the given queue.
    onQueue = onQueue && queue.isCurrent();
    got.push_back(f);
    cv.notify_all();
  });
  ASSERT_TRUE(input.startRunning());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= 3; }));
  }
  input.stopRunning();
  size_t n;
  {
    std::lock_guard lock(m);
    n = got.size();
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(got[0]->width(), 320);
    EXPECT_EQ(got[0]->height(), 240);
    // Later pictures carry larger sequence numbers.
    EXPECT_LT(got[0]->sequence(), got[2]->sequence());
  }
  // An empty sync waits for any handler call already queued. The count taken before it must not
  // have grown, so nothing was delivered after stopRunning returned.
  queue.sync([] {});
  std::lock_guard lock(m);
  EXPECT_EQ(got.size(), n) << "no picture after stopRunning";
}

// A still screen gives its first picture and then none within the still
// interval; a window drawn, and then a pointer move, each bring a picture at once.
TEST(X11Screen, InputTakesAChangeAtOnceAndLeavesAStillScreenAlone) {
  std::string why;
  auto xvfb = XvfbFixture::start(320, 240, &why);
  if (!xvfb) GTEST_SKIP() << why;
  auto client = XPatternClient::open(xvfb->display(), &why);
  ASSERT_TRUE(client) << why;
  testing::ScopedSettingsRoot settings;
  // A 600 s still interval means an unchanged screen is not taken again during the test.
  Settings::suite(kProtocolSettingsDomain).set("screenCapture.unchangedInterval", Value(600.0));
  SerialQueue queue("com.quandel.queue.video.output");
  X11ScreenInput input(xvfb->display(), 0);
  input.setMinFrameDuration(1.0 / 30);
  std::mutex m;
  std::condition_variable cv;
  std::vector<double> times;
  input.setSampleHandler(&queue, [&](std::shared_ptr<const VideoFrame> f) {
    std::lock_guard lock(m);
    times.push_back(f->presentationTime());
    cv.notify_all();
  });
  auto waitFor = [&](size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return times.size() >= n; });
  };
  ASSERT_TRUE(input.startRunning());
  ASSERT_TRUE(waitFor(1, std::chrono::seconds(10)));
  // Nothing changes for 300 ms, so a second picture here would be a retake of a still screen.
  EXPECT_FALSE(waitFor(2, std::chrono::milliseconds(300)))
      << "an unchanged screen was taken again, " << times[1] - times[0] << " s after the first";

  ASSERT_TRUE(client->showWindow(10, 10, 100, 80, 0x2080e0, {}));
  EXPECT_TRUE(waitFor(2, std::chrono::seconds(10))) << "a changed screen was not taken";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t afterWindow;
  {
    std::lock_guard lock(m);
    afterWindow = times.size();
  }
  // Allows the first picture, the window's picture, and at most one more.
  EXPECT_LE(afterWindow, 3u) << "pictures of nothing new after the window was drawn";

  // The pointer is drawn into the pictures: its moving is a change.
  xcb_connection_t* conn = connectToDisplay(xvfb->display());
  ASSERT_TRUE(conn && !xcb_connection_has_error(conn));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  // A second connection warps the pointer on the root to (200, 150). The input-focus round trip
  // returns only after the server has handled the warp.
  xcb_warp_pointer(conn, XCB_NONE, root, 0, 0, 0, 0, 200, 150);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  EXPECT_TRUE(waitFor(afterWindow + 1, std::chrono::seconds(10))) << "a pointer move was not taken";
  xcb_disconnect(conn);
  input.stopRunning();
}

TEST(X11Screen, MissingDisplayIsAnError) {
  // With no server on this display, both calls return an error.
  auto screens = x11Screens(":65000");
  EXPECT_FALSE(screens);
  auto grabber = X11ScreenGrabber::open(":65000");
  EXPECT_FALSE(grabber);
}

}  // namespace
}  // namespace kx::platform
