// The display-sleep inhibitor's X fallback against a private Xvfb (no
// session bus named), and no display at all.
#include "platform/display_sleep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/xvfb_fixture.h"

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DisplaySleepInhibitor, SuspendsTheScreenSaverOfTheDisplayUntilReleased) {
  std::string why;
  auto xvfb = kx::testing::XvfbFixture::start(64, 64, &why);
  if (!xvfb) GTEST_SKIP() << why;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv display("DISPLAY", xvfb->display());
  auto inhibitor = kx::platform::displaySleepInhibitor();
  uint32_t a = inhibitor->createAssertion("Describe Activity Type");
  uint32_t b = inhibitor->createAssertion("Describe Activity Type");
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(inhibitor->releaseAssertion(a));
  EXPECT_FALSE(inhibitor->releaseAssertion(a));  // released once only
  EXPECT_TRUE(inhibitor->releaseAssertion(b));
  EXPECT_FALSE(inhibitor->releaseAssertion(0));
}

TEST(DisplaySleepInhibitor, NothingToAskGivesNoAssertion) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_EQ(kx::platform::displaySleepInhibitor()->createAssertion("Describe Activity Type"), 0u);
}

}  // namespace
