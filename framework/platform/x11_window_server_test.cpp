// The X11 window server and what is built on it (castable windows, window
// capture, permissions) against an Xvfb server of the test's own.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/xcb_connect.h"
#include "base/notification_center.h"
#include "cast/KXCastableWindows.h"
#include "cast/KXSystemAuthorize.h"
#include "platform/window_server.h"
#include "recorder/KXWindowCapture.h"
#include "testing/xvfb_fixture.h"

namespace {

using kx::Value;
using kx::platform::BGRAImage;
using kx::platform::WindowRect;
using Clock = std::chrono::steady_clock;

// A plain X client that makes top-level windows of known geometry, names and colours.
class Client {
 public:
  // Opens its own connection. The constructor does not check it, and ok() reports whether it
  // worked.
  explicit Client(const std::string& display) {
    conn_ = kx::platform::connectToDisplay(display);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~Client() { xcb_disconnect(conn_); }
  bool ok() const { return !xcb_connection_has_error(conn_); }
  xcb_window_t root() const { return screen_->root; }

  // Creates a top-level window on the root whose background pixel is rgb, optionally with WM_CLASS
  // and _NET_WM_PID. It maps the window unless told not to, then waits until the server has
  // handled all of it.
  xcb_window_t window(int x, int y, int w, int h, uint32_t rgb, const char* wmClass, std::optional<uint32_t> pid,
                      bool map = true) {
    const xcb_window_t win = xcb_generate_id(conn_);
    const uint32_t values[] = {rgb};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, screen_->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    if (wmClass) {
      // instance and class, each ending in NUL
      const std::string instance(wmClass),
          cls = instance.empty() ? "" : std::string(1, char(toupper(instance[0]))) + instance.substr(1);
      // The class is the instance with its first letter upper-cased, so "alpha" gives
      // "alpha\0Alpha\0".
      std::string v = instance + '\0' + cls + '\0';
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(v.size()),
                          v.data());
    }
    if (pid) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*pid);
    }
    if (map) xcb_map_window(conn_, win);
    sync();
    return win;
  }
  void move(xcb_window_t w, int x, int y, int width, int height) {
    const uint32_t v[] = {uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)};
    xcb_configure_window(
        conn_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
  }
  // Changes the background and clears the whole window, since zero width and height mean all of
  // it, so the new colour is painted.
  void fill(xcb_window_t w, uint32_t rgb) {
    const uint32_t v[] = {rgb};
    xcb_change_window_attributes(conn_, w, XCB_CW_BACK_PIXEL, v);
    xcb_clear_area(conn_, 0, w, 0, 0, 0, 0);
    sync();
  }
  void raise(xcb_window_t w) {
    const uint32_t v[] = {XCB_STACK_MODE_ABOVE};
    // Puts the window on top of its siblings.
    xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_STACK_MODE, v);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(conn_, w);
    sync();
  }
  // Writes a list of windows as a 32-bit WINDOW property, which lets the tests act as a window
  // manager.
  void setWindows(xcb_window_t w, const char* prop, const std::vector<xcb_window_t>& list) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(prop), XCB_ATOM_WINDOW, 32, uint32_t(list.size()),
                        list.data());
    sync();
  }
  void movePointer(int x, int y) {
    // Sends an XTEST motion to absolute root coordinates.
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, int16_t(x), int16_t(y), 0);
    sync();
  }
  // Replies come in request order, so when this round trip returns the server has handled every
  // earlier request.
  void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
  }
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

// Each test gets its own 1280 × 720 Xvfb, a client on it, and a window server for that display
// rather than the process-wide one. SetUp skips the test when Xvfb cannot start.
struct X11Test : ::testing::Test {
  std::unique_ptr<kx::testing::XvfbFixture> xvfb;
  std::unique_ptr<Client> client;
  std::shared_ptr<kx::platform::WindowServer> server;
  void SetUp() override {
    std::string why;
    xvfb = kx::testing::XvfbFixture::start(1280, 720, &why);
    if (!xvfb) GTEST_SKIP() << why;
    client = std::make_unique<Client>(xvfb->display());
    ASSERT_TRUE(client->ok());
    server = kx::platform::makeX11WindowServer(xvfb->display());
  }
  // The listed entries of our own windows, in list order.
  static std::vector<const kx::Dictionary*> entriesOf(const kx::Array& list, const std::vector<xcb_window_t>& ours) {
    // Keeps only the entries whose windowID is one of ours, in the list's order rather than the
    // order of ours.
    std::vector<const kx::Dictionary*> out;
    for (const Value& v : list)
      for (xcb_window_t w : ours)
        if (v["windowID"] == Value(int64_t(w))) out.push_back(v.asDictionary());
    return out;
  }
};

// Reads the RGB at (x, y) from BGRX bytes.
uint32_t pixelAt(const BGRAImage& img, int x, int y) {
  const uint8_t* p = img.pixels.data() + size_t(y) * img.stride + size_t(x) * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

}  // namespace

TEST_F(X11Test, CastableWindowsWithoutAWindowManagerFollowTheServersStacking) {
  // Created in order a, b, c, the windows stack bottom to top as a, b, c. Raising a makes that b,
  // c, a, which the list shows reversed.
  const xcb_window_t a = client->window(100, 50, 300, 200, 0xff0000, "alpha", 1111);
  const xcb_window_t b = client->window(500, 400, 200, 100, 0x00ff00, nullptr, 2222);
  const xcb_window_t c = client->window(20, 30, 40, 50, 0x0000ff, "gamma", 3333, /*map=*/false);
  client->raise(a);  // front to back now: a, c, b

  const kx::Array list = kx::searchCanMirAllAppWindowInfo(*server);
  ASSERT_GE(list.size(), 4u);
  // The first entry stands for the whole screen, at the display's 1280 × 720.
  EXPECT_EQ(list[0]["windowAppName"], Value("主屏"));
  EXPECT_EQ(list[0]["windowSize"], Value("1280*720"));
  const auto ours = entriesOf(list, {a, b, c});
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0]->at("windowID"), Value(int64_t(a)));
  EXPECT_EQ(ours[0]->at("windowAppName"), Value("Alpha"));
  EXPECT_EQ(ours[0]->at("windowOriginPoint"), Value("100,50"));
  EXPECT_EQ(ours[0]->at("windowSize"), Value("300*200"));
  EXPECT_EQ(ours[0]->at("windowLevel"), Value(0));
  // The owner PID comes through from _NET_WM_PID unchanged.
  EXPECT_EQ(ours[0]->at("originalData")["kCGWindowOwnerPID"], Value(1111));
  EXPECT_EQ(ours[1]->at("windowID"), Value(int64_t(c)));  // off screen, listed too
  EXPECT_EQ(ours[1]->at("originalData")["kCGWindowIsOnscreen"], Value(false));
  EXPECT_EQ(ours[2]->at("windowID"), Value(int64_t(b)));
  // b has no WM_CLASS, so its name is built from the PID alone.
  EXPECT_EQ(ours[2]->at("windowAppName"), Value("((unknown)) (2222)"));
  EXPECT_EQ(ours[2]->at("windowOriginPoint"), Value("500,400"));
  // windowOrder counts up from 0 in list order.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["windowOrder"], Value(int64_t(i)));
  // On-screen only leaves out the unmapped window.
  for (const auto& d : server->windowList(true)) EXPECT_NE(d.number, c);
}

TEST_F(X11Test, CastableWindowsComeFromTheWindowManagersStackingList) {
  const xcb_window_t a = client->window(10, 10, 100, 100, 0xff0000, "alpha", 1);
  const xcb_window_t b = client->window(200, 10, 100, 100, 0x00ff00, "beta", 2);
  const xcb_window_t c = client->window(400, 10, 100, 100, 0x0000ff, "gamma", 3);
  // A stand-in window manager: its check window and a stacking list, bottom to top.
  const xcb_window_t wm = client->window(0, 0, 1, 1, 0, nullptr, std::nullopt, /*map=*/false);
  // The check window names itself and the root names it, which is what stackingList looks for. The
  // stacking list puts c at the bottom and b on top.
  client->setWindows(wm, "_NET_SUPPORTING_WM_CHECK", {wm});
  client->setWindows(client->root(), "_NET_SUPPORTING_WM_CHECK", {wm});
  client->setWindows(client->root(), "_NET_CLIENT_LIST_STACKING", {c, a, b});
  const kx::Array list = kx::searchCanMirAllAppWindowInfo(*server);
  ASSERT_EQ(list.size(), 4u);  // the manager's own windows are not clients
  // After the screen entry the order is b, a, c, the reverse of the property.
  EXPECT_EQ(list[1]["windowID"], Value(int64_t(b)));
  EXPECT_EQ(list[2]["windowID"], Value(int64_t(a)));
  EXPECT_EQ(list[3]["windowID"], Value(int64_t(c)));
  EXPECT_EQ(list[1]["windowAppName"], Value("Beta"));

  // A manager that has gone leaves its list behind; the fall-back takes over.
  client->destroy(wm);
  const kx::Array after = kx::searchCanMirAllAppWindowInfo(*server);
  // The check window no longer exists, so the root's children are read instead and all three
  // windows are still listed.
  EXPECT_EQ(entriesOf(after, {a, b, c}).size(), 3u);
}

TEST_F(X11Test, WindowImageFollowsItsWindowEvenWhenCovered) {
  const xcb_window_t a = client->window(100, 50, 300, 200, 0xff0000, "alpha", 1);
  // The image carries the window's root position as its origin, so frame() is its on-screen
  // rectangle.
  auto img = server->windowImage(a);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 300);
  EXPECT_EQ(img->height, 200);
  EXPECT_EQ(img->frame(), (WindowRect{100, 50, 300, 200}));
  EXPECT_EQ(pixelAt(*img, 150, 100), 0xff0000u);

  client->move(a, 400, 300, 320, 240);
  client->fill(a, 0x00ff00);
  // cover spans 380–580 by 280–480. Window pixel (10, 10), at screen (410, 310), lies under it,
  // while (300, 200), at (700, 500), is uncovered. Both must still read green from the window's
  // own pixmap.
  const xcb_window_t cover = client->window(380, 280, 200, 200, 0x0000ff, "cover", 2);  // covers a's corner
  img = server->windowImage(a);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->frame(), (WindowRect{400, 300, 320, 240}));
  EXPECT_EQ(pixelAt(*img, 10, 10), 0x00ff00u);  // under the covering window
  EXPECT_EQ(pixelAt(*img, 300, 200), 0x00ff00u);
  client->destroy(cover);

  client->destroy(a);
  // A destroyed window and window 0 both give no image.
  EXPECT_FALSE(server->windowImage(a));
  EXPECT_FALSE(server->windowImage(0));
  // The screen image of a rectangle, clipped to the display.
  auto screen = server->screenImage({1200, 700, 200, 200});
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 80);
  EXPECT_EQ(screen->height, 20);
}

namespace {

// Plays the recorder's part. It records while isRecording holds, names the window to capture
// through id, and keeps each encoded picture's luma plane and size. Both vectors are read and
// written under mutex.
struct CaptureHost : kx::KXWindowCaptureHost {
  std::atomic<bool> isRecording{true};
  int64_t id = 0;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> lumas;
  std::vector<std::pair<int, int>> sizes;
  bool recording() const override { return isRecording; }
  bool suspended() const override { return false; }
  int64_t recScreenId() const override { return id; }
  double maxOutputWidth() const override { return 1920; }
  double maxOutputHeight() const override { return 1080; }
  std::optional<WindowRect> lastScreenFrame() const override { return std::nullopt; }
  void encodePicture(const std::shared_ptr<const kx::platform::VideoFrame>& f) override {
    std::lock_guard lock(mutex);
    std::vector<uint8_t> y(size_t(f->width()) * f->height());
    for (int r = 0; r < f->height(); ++r)
      memcpy(y.data() + size_t(r) * f->width(), f->dataY() + size_t(r) * f->strideY(), f->width());
    lumas.push_back(std::move(y));
    sizes.emplace_back(f->width(), f->height());
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return sizes.size();
  }
};

// Polls cond every 2 ms for up to 5 s, and returns false when it never became true.
bool waitUntil(const std::function<bool()>& cond) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST_F(X11Test, WindowCaptureFollowsTheWindowDrawsThePointerAndReportsItsClosingOnce) {
  const xcb_window_t a = client->window(100, 100, 320, 240, 0xff0000, "alpha", 1);
  CaptureHost host;
  // The window id doubles as the screen id the capture follows.
  host.id = a;
  kx::SerialQueue queue("com.quandel.queue.video.output");
  KXWindowCapture capture(host, server);
  capture.setScreenCaptureQueue(&queue);
  std::atomic<int> posted{0};
  // Counts empty-data notifications for this window only, and the observation ends with the scope.
  kx::ScopedObservation obs(kx::NotificationCenter::defaultCenter(),
                            kx::NotificationCenter::defaultCenter().addObserver(
                                KXWindowCapture::kEmptyDataNotification, nullptr, [&](const kx::Notification& n) {
                                  if (n.userInfo.at("kCGWindowNumber") == Value(int64_t(a))) posted++;
                                }));

  // The pointer inside the window: its image is drawn into the pictures.
  client->movePointer(260, 220);
  auto cursor = server->cursorImage();
  ASSERT_TRUE(cursor);
  ASSERT_GT(cursor->width, 0);
  capture.scheduledScreenCaptureWindowShot();
  // Waits for at least two encoded pictures, then checks the latest.
  ASSERT_TRUE(waitUntil([&] { return host.count() >= 2; }));
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.sizes.back(), (std::pair<int, int>{320, 240}));
    // Some pixel of the pointer's frame differs from the plain red window.
    const auto& y = host.lumas.back();
    const WindowRect f = cursor->frame();
    int differing = 0;
    // The cursor frame is in screen coordinates. Subtracting the window origin (100, 100) turns it
    // into picture rows and columns, clipped to 320 × 240. 82 is the luma the test expects of the
    // red window, as the y[0] check shows.
    for (int r = int(f.y) - 100; r < int(f.y + f.height) - 100; ++r)
      for (int c = int(f.x) - 100; c < int(f.x + f.width) - 100; ++c)
        if (r >= 0 && c >= 0 && r < 240 && c < 320 && std::abs(int(y[size_t(r) * 320 + c]) - 82) > 10) ++differing;
    EXPECT_GT(differing, 0);
    EXPECT_NEAR(y[0], 82, 3);
  }

  // Resized and recoloured: the pictures follow.
  client->move(a, 50, 60, 400, 300);
  client->fill(a, 0x0000ff);
  client->movePointer(5, 5);  // outside: no pointer drawn
  // Polls until the latest picture has the new size and a luma near 41, the value expected of the
  // blue window.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(host.mutex);
    return host.sizes.back() == std::pair<int, int>{400, 300} && std::abs(int(host.lumas.back()[0]) - 41) <= 3;
  }));

  // Closed: the loop ends and the notification comes once.
  client->destroy(a);
  ASSERT_TRUE(waitUntil([&] { return !capture.recordingWindowShotCycle(); }));
  capture.scheduledScreenCaptureWindowShot();
  ASSERT_TRUE(waitUntil([&] { return !capture.recordingWindowShotCycle(); }));
  kx::RunLoop::main().drain();
  EXPECT_EQ(posted.load(), 1);
  // Recording is switched off before stop.
  host.isRecording = false;
  capture.stop();
}

// canRecordScreen uses the process-wide server, so it is pointed at this test's Xvfb. It is reset
// to null afterwards, so a later windowServer() builds its own.
TEST_F(X11Test, ScreenMayBeRecordedWhenTheDisplayAnswers) {
  kx::platform::setWindowServerForTesting(server);
  EXPECT_TRUE(KXSystemAuthorize::canRecordScreen());
  kx::platform::setWindowServerForTesting(nullptr);
}
