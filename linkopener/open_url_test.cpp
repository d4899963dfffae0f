// Opens URLs through the real desktop launcher, with a handler registered the
// way the desktop registers one: a .desktop file in $XDG_DATA_HOME/applications
// named as the scheme's default in $XDG_CONFIG_HOME/mimeapps.list. Every XDG
// folder points into a private temporary folder, and no display or session
// bus is visible, so neither the machine's handlers nor a bus are involved.

#include "open_url.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kx {
namespace {

namespace fs = std::filesystem;

// How long waitForHandler polls for the handler's output before it reports that the handler never
// ran.
constexpr auto kHandlerDeadline = std::chrono::seconds(20);

class OpenURLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* base = std::getenv("KX_TEST_TMP");
    // mkdtemp replaces the XXXXXX in place, so the pattern string becomes the created folder's
    // path.
    std::string pattern = fs::path(base && *base ? base : "/tmp") / "linkopener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    received_ = root_ / "received";
    for (const char* sub : {"home", "data/applications", "config", "dirs", "run", "received"}) {
      fs::create_directories(root_ / sub);
    }
    // The runtime folder is owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    fs::permissions(root_ / "run", fs::perms::owner_all);

    const fs::path handler = root_ / "handler.sh";
    // The handler writes its arguments to a temporary file named by its pid and then renames it to
    // got.<pid>, so a got. file is complete whenever waitForHandler reads it.
    std::ofstream(handler) << "#!/bin/sh\n"
                           << "printf '%s' \"$*\" > \"" << received_.string() << "/.tmp.$$\"\n"
                           << "mv \"" << received_.string() << "/.tmp.$$\" \"" << received_.string()
                           << "/got.$$\"\n";
    fs::permissions(handler, fs::perms::owner_all);
    // Exec passes the URL to the handler script as a single %u argument.
    std::ofstream(root_ / "data/applications/kxopener-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test handler\nNoDisplay=true\n"
        << "Exec=" << handler.string() << " %u\nMimeType=x-scheme-handler/kxopener;\n";
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/kxopener=kxopener-handler.desktop\n";

    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The data and config search folders point at an empty folder, so no system-wide .desktop file
    // or mimeapps.list is found.
    setenv("XDG_DATA_DIRS", (root_ / "dirs").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "dirs").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                             "GTK_USE_PORTAL", "GIO_USE_PORTALS"}) {
      unsetenv(name);
    }
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void SetUp() override {
    // Each test starts with an empty received folder, so a file left by an earlier open is never
    // taken for this one.
    for (const auto& entry : fs::directory_iterator(received_)) fs::remove(entry.path());
  }

  // What the handler received, once it has run; "" if it never ran.
  static std::string waitForHandler() {
    const auto deadline = std::chrono::steady_clock::now() + kHandlerDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(received_)) {
        // rfind at position 0 is a prefix test; the .tmp. files of a handler that is still writing
        // are skipped.
        if (entry.path().filename().string().rfind("got.", 0) == 0) {
          std::ifstream in(entry.path());
          return std::string(std::istreambuf_iterator<char>(in), {});
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  static inline fs::path root_;
  static inline fs::path received_;
};

TEST_F(OpenURLTest, OpenURLHandsTheURLToTheRegisteredHandler) {
  for (bool activate : {true, false}) {
    // SetUp runs again for each pass, so the second open is not satisfied by the first pass's
    // file.
    SetUp();
    const auto url = URL::URLWithString("kxopener://host/p?q=1;x='a'&y=$(z)");
    ASSERT_TRUE(url);
    EXPECT_EQ(Open_URL(*url, activate), "");
    // The handler must receive the URL byte for byte, with the quotes, ";", "&" and "$( )"
    // included.
    EXPECT_EQ(waitForHandler(), "kxopener://host/p?q=1;x='a'&y=$(z)") << "activate " << activate;
  }
}

TEST_F(OpenURLTest, OpenURLWithoutHandlerFails) {
  const auto url = URL::URLWithString("kxnohandler://host/");
  ASSERT_TRUE(url);
  // A scheme with no registered handler fails both through Open_URL and through openURLs, which
  // then also fills in an error text.
  EXPECT_EQ(Open_URL(*url, true), "Failed to open URL");
  std::string error;
  EXPECT_FALSE(openURLs({*url}, kLaunchDefault, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(OpenURLTest, OpenURLTextIsEscapedFirst) {
  EXPECT_TRUE(openURL("kxopener://host/a b\"c\"|"));
  // The space, the double quotes and "|" are escaped before the handler sees them.
  EXPECT_EQ(waitForHandler(), "kxopener://host/a%20b%22c%22%7C");
  EXPECT_FALSE(openURL("kxnohandler:x"));
  // Text starting with "-" and empty text are refused by URL::URLWithString, so nothing is
  // launched.
  EXPECT_FALSE(openURL("-kxopener://host/"));
  EXPECT_FALSE(openURL(""));
}

}  // namespace
}  // namespace kx
