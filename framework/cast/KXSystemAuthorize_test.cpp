// Whether the sound may be recorded, against a PulseAudio server of the
// test's own and against none at all.
#include "cast/KXSystemAuthorize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/pulse_fixture.h"
#include "testing/test_env.h"

namespace {

// Sets (or, with none, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KXSystemAuthorize, SoundMayBeRecordedWhileTheSoundServerAnswers) {
  std::string why;
  auto pulse = kx::testing::PulseFixture::start({{"speakers", "Built-in Output"}}, &why);
  if (!pulse) GTEST_SKIP() << why;
  kx::testing::LogCapture log;
  std::optional<ScopedEnv> server;
  server.emplace("PULSE_SERVER", pulse->server());
  EXPECT_TRUE(KXSystemAuthorize::canRecordAudio());
  EXPECT_TRUE(log.contains("canRecordAudio:YES"));
  EXPECT_FALSE(log.contains("麦克风权限被限制"));

  // The same server once it has gone.
  pulse.reset();
  log.clear();
  EXPECT_FALSE(KXSystemAuthorize::canRecordAudio());
  EXPECT_TRUE(log.contains("麦克风权限被限制"));
}

TEST(KXSystemAuthorize, SoundMayNotBeRecordedWithoutAnySoundServer) {
  // Nowhere to look for a server: no named one, an empty private runtime
  // folder and home, no display that could name one.
  kx::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime");
  std::filesystem::create_directories(dir.path() / "home");
  ScopedEnv server("PULSE_SERVER", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "runtime").string());
  ScopedEnv pulseRuntime("PULSE_RUNTIME_PATH", (dir.path() / "runtime").string());
  ScopedEnv home("HOME", (dir.path() / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "home").string());
  ScopedEnv display("DISPLAY", std::nullopt);
  if (std::filesystem::exists("/var/run/pulse/native")) GTEST_SKIP() << "a system-wide sound server runs here";
  kx::testing::LogCapture log;
  EXPECT_FALSE(KXSystemAuthorize::canRecordAudio());
  EXPECT_TRUE(log.contains("麦克风权限被限制"));
  EXPECT_FALSE(log.contains("canRecordAudio:YES"));
}

}  // namespace
