// Hover under a real X server with two RandR monitors and real windows: the
// frontmost ordinary window under the pointer wins, else the smallest raised
// one; only the screen under the pointer shows its magnifier. Its own main
// starts the server before Qt connects to it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCursor>
#include <QTest>

#include <cstdlib>
#include <cstring>

#include "frame_grab/snip_comman.h"
#include "frame_grab/snip_desktop.h"
#include "frame_grab/snip_manager.h"
#include "testing/xvfb_fixture.h"

namespace {

std::unique_ptr<kx::testing::XvfbFixture> g_x;
std::unique_ptr<kx::testing::XPatternClient> g_client;
std::string g_skip;

void setType(const char* display, uint32_t w, const char* prop, const char* value) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  auto atom = [c](const char* n) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(n)), n), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  xcb_atom_t v = atom(value);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(prop), XCB_ATOM_ATOM, 32, 1, &v);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// X coordinates (y down, 1600 x 800) to global points (y up).
NSPoint at(double x, double y) { return {x, 800 - y}; }

}  // namespace

TEST(HoverUnderX, FrontmostOrdinaryWindowElseSmallestRaised) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  auto screens = SnipDesktop::screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].frame, NSRect(0, 0, 800, 800));
  EXPECT_EQ(screens[1].frame, NSRect(800, 0, 800, 800));
  SnipManager m;
  bool reported = false;
  static bool* flag = &reported;
  m.startCapture([](bool) { *flag = true; });
  ASSERT_EQ(m.windowControllerArray.size(), 2u);
  auto hover = [&](int screen, NSPoint p) {
    SnipDesktop::noteMouseLocation(p);
    SnipWindowController* c = m.windowControllerArray[size_t(screen)];
    c->mouseMoved({1});
    return c->captureWindowRect;
  };
  // The session's own windows are not in the list taken at its start.
  EXPECT_EQ(SnipComman::sharedInstance().arrayRect.size(), 5u);
  EXPECT_EQ(hover(0, at(160, 160)), NSRect(100, 400, 300, 300));  // behind a raised window
  EXPECT_EQ(hover(0, at(25, 775)), NSRect(20, 10, 30, 20));       // smallest raised: the small panel
  EXPECT_EQ(hover(0, at(500, 780)), NSRect(0, 0, 800, 40));       // the dock, clipped to its screen
  EXPECT_EQ(hover(0, at(600, 300)), NSRect(0, 0, 800, 800));      // nothing: the whole screen
  EXPECT_EQ(hover(1, at(1000, 300)), NSRect(900, 400, 200, 200)); // the second monitor's window
  m.TerminationCapture();
  EXPECT_TRUE(reported);
}

// The pointer warped by the server from one monitor to the other: the window
// it leaves hears a leave and no more motion, and its magnifier goes; the
// window it enters shows its own.
TEST(HoverUnderX, MagnifierOnlyOnTheScreenUnderThePointer) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  SnipDesktop::clearNotedMouseLocation();
  SnipManager m;
  m.startCapture([](bool) {});
  ASSERT_EQ(m.windowControllerArray.size(), 2u);
  QTest::qWait(200);
  AmplifierView* left = m.windowControllerArray[0]->amplifierView;
  AmplifierView* right = m.windowControllerArray[1]->amplifierView;
  ASSERT_TRUE(left && right);
  auto warp = [](int x, int y) {
    QCursor::setPos(x, y);
    QTest::qWait(50);
    QCursor::setPos(x + 3, y + 2);  // motion inside the window entered
  };
  warp(600, 300);
  EXPECT_TRUE(QTest::qWaitFor([&] { return left->isVisible(); }, 3000));
  warp(1000, 300);
  EXPECT_TRUE(QTest::qWaitFor([&] { return right->isVisible(); }, 3000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !left->isVisible(); }, 3000));
  warp(500, 400);
  EXPECT_TRUE(QTest::qWaitFor([&] { return left->isVisible(); }, 3000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !right->isVisible(); }, 3000));
  m.TerminationCapture();
}

// Between sessions the pointer moves to the other monitor with no capture
// window to see it: Return in the next session, before any mouse event,
// completes on the screen the server puts the pointer on.
TEST(HoverUnderX, ReturnBeforeAnyMouseEventAsksTheServerWhereThePointerIs) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  SnipManager m;
  m.startCapture([](bool) {});
  QTest::qWait(100);
  QCursor::setPos(300, 500);
  QTest::qWait(50);
  QCursor::setPos(303, 502);
  ASSERT_TRUE(QTest::qWaitFor([&] { return m.windowControllerArray[0]->amplifierView->isVisible(); }, 3000));
  m.TerminationCapture();
  QTest::qWait(100);
  QCursor::setPos(1200, 500);
  QTest::qWait(100);
  m.startCapture([](bool) {});
  ASSERT_EQ(m.windowControllerArray.size(), 2u);
  SnipNotificationCenter::defaultCenter().post(kNotifyEnterKeyDown);
  EXPECT_EQ(m.windowControllerArray[1]->captureState, SnipCaptureStateAnnotating);
  EXPECT_EQ(m.windowControllerArray[0]->captureState, SnipCaptureStateHover);
  m.TerminationCapture();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  g_x = kx::testing::XvfbFixture::start(1600, 800, &why);
  if (!g_x) {
    g_skip = "Xvfb: " + why;
  } else if (!g_x->setMonitors({{"left", 0, 0, 800, 800}, {"right", 800, 0, 800, 800}}, &why)) {
    g_skip = "monitors: " + why;
  } else if (!(g_client = kx::testing::XPatternClient::open(g_x->display(), &why))) {
    g_skip = "client: " + why;
  } else {
    g_client->showWindow(100, 100, 300, 300, 0xff0000, {});                 // ordinary
    g_client->showWindow(0, 760, 1600, 40, 0x00ff00, {});                   // dock
    setType(g_x->display().c_str(), g_client->lastWindow(), "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
    g_client->showWindow(150, 150, 50, 50, 0x0000ff, {});                   // raised, in front of the first
    setType(g_x->display().c_str(), g_client->lastWindow(), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
    g_client->showWindow(20, 770, 30, 20, 0xffff00, {});                    // raised, over the dock
    setType(g_x->display().c_str(), g_client->lastWindow(), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
    g_client->showWindow(900, 200, 200, 200, 0x00ffff, {});                 // ordinary, second monitor
    setenv("DISPLAY", g_x->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  if (!g_skip.empty()) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  int rc = RUN_ALL_TESTS();
  g_client.reset();
  return rc;
}
