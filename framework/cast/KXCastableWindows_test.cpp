/*
 * Checks the castable window list and the authorisation answers against scripted platform
 * services. ListServer serves fixed descriptions, filtered by onscreen when asked. It also has a
 * settable main frame and an availability flag, and it returns no images. window() builds one
 * description whose defaults are layer 0, shareable and on screen.
 */
#include "cast/KXCastableWindows.h"

#include <gtest/gtest.h>

#include "cast/KXSystemAuthorize.h"
#include "testing/test_env.h"

namespace {

using kx::Value;
using kx::platform::WindowDescription;

struct ListServer : kx::platform::WindowServer {
  std::vector<WindowDescription> windows;
  std::optional<kx::platform::WindowRect> main = kx::platform::WindowRect{0, 0, 1920, 1080};
  bool available = true;
  bool isAvailable() override { return available; }
  // With onscreenOnly, off-screen windows are left out, like a real server. The list under test
  // asks for all of them.
  std::vector<WindowDescription> windowList(bool onscreenOnly) override {
    std::vector<WindowDescription> out;
    for (auto& w : windows)
      if (!onscreenOnly || w.onscreen) out.push_back(w);
    return out;
  }
  std::optional<kx::platform::BGRAImage> windowImage(uint32_t) override { return std::nullopt; }
  std::optional<kx::platform::BGRAImage> screenImage(const kx::platform::WindowRect&) override { return std::nullopt; }
  std::optional<kx::platform::CursorImage> cursorImage() override { return std::nullopt; }
  std::optional<kx::platform::WindowRect> mainScreenFrame() override { return main; }
};

WindowDescription window(uint32_t n, std::optional<std::string> owner, std::optional<int64_t> pid,
                         kx::platform::WindowRect b, int64_t layer = 0, int64_t sharing = 1, bool onscreen = true) {
  WindowDescription d;
  d.number = n;
  d.ownerName = std::move(owner);
  d.ownerPID = pid;
  d.bounds = b;
  d.layer = layer;
  d.sharingState = sharing;
  d.onscreen = onscreen;
  d.name = "title";
  return d;
}

}  // namespace

TEST(KXCastableWindows, MainScreenFirstThenShareableWindowsInOrderAndFormats) {
  ListServer server;
  // Of these five, only "Hidden" (sharing 0) is dropped. The third has no owner name, and the
  // fifth has neither a name nor a PID.
  server.windows = {
      window(0x400001, "Writer", 1234, {10.4, 20.6, 800, 600.5}),
      window(0x400002, "Hidden", 1235, {0, 0, 1, 1}, 0, /*sharing=*/0),
      window(0x400003, std::nullopt, 4321, {-50, 1100, 300, 200}, 0, 1, /*onscreen=*/false),
      window(0x400004, "Panel", 99, {0, 1040, 1920, 40}, kx::platform::kWindowLayerDock),
      window(0x400005, std::nullopt, std::nullopt, {1, 2, 3, 4}),
  };
  kx::testing::LogCapture log;
  const kx::Array list = kx::searchCanMirAllAppWindowInfo(server);
  // The main screen plus the four shareable windows.
  ASSERT_EQ(list.size(), 5u);

  const kx::Dictionary& main = *list[0].asDictionary();
  EXPECT_EQ(main.at("windowAppName"), Value("主屏"));
  EXPECT_EQ(main.at("windowOriginPoint"), Value("0,0"));
  EXPECT_EQ(main.at("windowSize"), Value("1920*1080"));
  EXPECT_EQ(main.at("windowID"), Value(0));
  EXPECT_EQ(main.at("windowLevel"), Value(0));
  EXPECT_EQ(main.at("windowOrder"), Value(0));
  EXPECT_FALSE(main.contains("originalData"));

  struct Expected {
    const char* app;
    const char* origin;
    const char* size;
    int64_t id, level;
  };
  // Panel's expected level 20 is the value kWindowLayerDock has here. The third and fifth entries
  // show the PID and null fallbacks for the app name.
  const Expected expected[] = {
      {"Writer", "10,21", "800*600", 0x400001, 0},
      {"((unknown)) (4321)", "-50,1100", "300*200", 0x400003, 0},  // off screen, listed too
      {"Panel", "0,1040", "1920*40", 0x400004, 20},
      {"((unknown)) ((null))", "1,2", "3*4", 0x400005, 0},
  };
  // i + 1 skips the main screen, so each window's order equals its list index.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const kx::Dictionary& e = *list[i + 1].asDictionary();
    EXPECT_EQ(e.at("windowAppName"), Value(expected[i].app));
    EXPECT_EQ(e.at("windowOriginPoint"), Value(expected[i].origin));
    EXPECT_EQ(e.at("windowSize"), Value(expected[i].size));
    EXPECT_EQ(e.at("windowID"), Value(expected[i].id));
    EXPECT_EQ(e.at("windowLevel"), Value(expected[i].level));
    EXPECT_EQ(e.at("windowOrder"), Value(int64_t(i + 1)));
    ASSERT_TRUE(e.at("originalData").isDictionary());
    // originalData keeps the window server's own description, so its number matches windowID.
    EXPECT_EQ(e.at("originalData")["kCGWindowNumber"], Value(expected[i].id));
  }
  EXPECT_TRUE(log.contains("appWindowList:"));
}

TEST(KXCastableWindows, WithoutShareableWindowsOrMainScreen) {
  ListServer server;
  // The only window is not shareable and there is no main frame, so only the main entry remains.
  server.windows = {window(5, "Only input", 1, {0, 0, 10, 10}, 0, 0)};
  server.main = std::nullopt;
  const kx::Array list = kx::searchCanMirAllAppWindowInfo(server);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["windowSize"], Value("0*0"));
}

TEST(KXCastableWindows, BoundsThatCannotBeReadCountAsZero) {
  kx::Array list;
  // Y is text, so these bounds cannot be read.
  kx::Dictionary d{{"kCGWindowSharingState", Value(1)},
                   {"kCGWindowNumber", Value(9)},
                   {"kCGWindowLayer", Value(0)},
                   {"kCGWindowOwnerName", Value("App")},
                   {"kCGWindowBounds", Value(kx::Dictionary{{"X", Value(5)}, {"Y", Value("x")}})}};
  kx::WindowListApplierFunction(d, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["windowOriginPoint"], Value("0,0"));
  EXPECT_EQ(list[0]["windowSize"], Value("0*0"));
  // Order 0 because the list started empty. A direct call adds no main-screen entry.
  EXPECT_EQ(list[0]["windowOrder"], Value(0));
  d.set("kCGWindowSharingState", Value(0));
  // With sharing set to 0, the same description is now skipped.
  kx::WindowListApplierFunction(d, list);
  EXPECT_EQ(list.size(), 1u);
}

TEST(KXSystemAuthorize, AnswersFromTheDisplayAndTheSoundServer) {
  kx::testing::LogCapture log;
  auto server = std::make_shared<ListServer>();
  // Routes canRecordScreen through the fake, whose availability decides the answer.
  kx::platform::setWindowServerForTesting(server);
  EXPECT_TRUE(KXSystemAuthorize::canRecordScreen());
  EXPECT_TRUE(log.contains("canRecordScreen:1"));
  server->available = false;
  EXPECT_FALSE(KXSystemAuthorize::canRecordScreen());
  EXPECT_TRUE(log.contains("canRecordScreen:0"));
  // With the window server unavailable, canRecord answers no as well.
  EXPECT_FALSE(KXSystemAuthorize::canRecord());
  // Cleared so later tests do not see this fake.
  kx::platform::setWindowServerForTesting(nullptr);

  // No settings pages to open here.
  log.clear();
  EXPECT_FALSE(KXSystemAuthorize::openSystemSettingRecordScreenAuthorize());
  EXPECT_FALSE(KXSystemAuthorize::openSystemSettingRecordAudioAuthorize());
  // Each of the two calls logs exactly one line.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.contains("isOpen : 0"));

  // A sound server that does not answer.
  const char* old = getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  // Points at a socket that does not exist, so no sound server answers.
  setenv("PULSE_SERVER", "unix:/nonexistent/kx-pulse-socket", 1);
  EXPECT_FALSE(KXSystemAuthorize::canRecordAudio());
  EXPECT_TRUE(log.contains("麦克风权限被限制"));
  if (old)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

TEST(KXSystemAuthorize, X11DisplayThatCannotBeOpenedAnswersNo) {
  // No X server is expected at display 65000. Every query then answers empty or none instead of
  // failing.
  auto server = kx::platform::makeX11WindowServer(":65000");
  EXPECT_FALSE(server->isAvailable());
  EXPECT_TRUE(server->windowList(false).empty());
  EXPECT_FALSE(server->windowImage(1));
  EXPECT_FALSE(server->cursorImage());
  EXPECT_FALSE(server->mainScreenFrame());
}
