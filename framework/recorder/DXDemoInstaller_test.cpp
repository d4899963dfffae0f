// The driver installer: the pkexec runner with a stand-in launcher and a
// stand-in script (arguments, placeholders, output files, exit statuses),
// a refusing runner, and our installer script against a PulseAudio daemon.
#include "recorder/DXDemoInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/run_loop.h"
#include "base/settings.h"
#include "platform/privileged_script_runner.h"
#include "platform/pulse_audio.h"
#include "recorder/AOCOutputSwitcher.h"
#include "testing/process_fixture.h"
#include "testing/pulse_fixture.h"
#include "testing/test_env.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using platform::PkexecScriptRunner;

// Reads the whole file; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on newlines so each launcher argument, spaces included, stays one entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

void writeExecutable(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  chmod(p.c_str(), 0755);
}

// Sets or unsets an environment variable for one scope and restores the previous value, or its
// absence, on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    runtime_ = root_ / "runtime";
    fs::create_directories(runtime_);
    // Mode 0700 keeps the folder private; SharedRuntimeFolderIsNotUsed shows that a world-writable
    // one is passed over.
    chmod(runtime_.c_str(), 0700);
    resources_ = root_ / "Resources";
    Settings::suite(kProtocolSettingsDomain).set("applicationResourcesPath", resources_.string());
    Settings::suite(kProtocolSettingsDomain).set("applicationBundlePath", "/opt/KXDeskbeam");
    // The launcher stands in for pkexec: it notes its arguments and runs them
    // without any privilege; the script notes its own and exits as told.
    launcher_ = root_ / "fake-pkexec";
    // Writes one argument per line to the file named by KX_FAKE_LAUNCHER_LOG, then runs the
    // arguments unchanged; that log therefore exists only if the launcher ran.
    writeExecutable(launcher_,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KX_FAKE_LAUNCHER_LOG\"\n"
                    "exec \"$@\"\n");
    // Prints the verb to stdout and a fixed line to stderr, then exits with KX_FAKE_SCRIPT_EXIT,
    // or 0 when it is unset.
    writeExecutable(resources_ / DXDemoInstaller::kInstallerScriptPath,
                    "#!/bin/sh\n"
                    "echo \"script $1 ran\"\n"
                    "echo \"script complains\" >&2\n"
                    "exit ${KX_FAKE_SCRIPT_EXIT:-0}\n");
    platform::setPrivilegedScriptRunnerFactoryForTesting([l = launcher_.string()](const std::string& path) {
      return std::make_unique<PkexecScriptRunner>(path, l);
    });
  }
  // Resets the factory so later tests get the default runner again.
  void TearDown() override { platform::setPrivilegedScriptRunnerFactoryForTesting(nullptr); }

  testing::ScopedSettingsRoot settings_;
  testing::TempDir tmp_;
  testing::LogCapture log_;
  fs::path root_, runtime_, resources_, launcher_;
};

TEST_F(InstallerTest, InstallRunsTheScriptThroughTheLauncherWithResolvedPlaceholders) {
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime_.c_str());
  ScopedEnv user("USER", "alice");
  // The launcher log records the shell, the script path, the verb, the application path, the
  // resources path, the user and the home folder, one per line.
  ScopedEnv home("HOME", "/home/alice dir");  // a space stays inside one argument
  ScopedEnv logPath("KX_FAKE_LAUNCHER_LOG", (root_ / "argv").c_str());
  ASSERT_TRUE(DXDemoInstaller::doInstall());
  EXPECT_EQ(lines(readFile(root_ / "argv")),
            (std::vector<std::string>{"/bin/sh", (resources_ / DXDemoInstaller::kInstallerScriptPath).string(),
                                      "install", "/opt/KXDeskbeam", resources_.string(), "alice",
                                      "/home/alice dir"}));
  EXPECT_EQ(readFile(runtime_ / "dxdemo_install_stdout.txt"), "script install ran\n");
  EXPECT_EQ(readFile(runtime_ / "dxdemo_install_stderr.txt"), "script complains\n");
  struct stat st {};
  ASSERT_EQ(stat((runtime_ / "dxdemo_install_stdout.txt").c_str(), &st), 0);
  // The redirected output files are created readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(DXDemoInstaller::doRemove());
  // Index 2 of the launcher arguments is the verb that was passed.
  EXPECT_EQ(lines(readFile(root_ / "argv"))[2], "remove");
  EXPECT_EQ(readFile(runtime_ / "dfu_install_stdout.txt"), "script remove ran\n");
  EXPECT_EQ(readFile(runtime_ / "dfu_install_stderr.txt"), "script complains\n");
}

TEST_F(InstallerTest, UnresolvedPlaceholderBecomesAnEmptyArgument) {
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime_.c_str());
  ScopedEnv user("USER", nullptr);
  ScopedEnv logPath("KX_FAKE_LAUNCHER_LOG", (root_ / "argv").c_str());
  ASSERT_TRUE(DXDemoInstaller::doInstall());
  auto argv = lines(readFile(root_ / "argv"));
  // Seven entries are still there: the unset USER becomes an empty line at index 5 rather than
  // disappearing.
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[5], "");
  // An unset variable and an empty name both resolve to empty; text without the placeholder prefix
  // passes through unchanged.
  EXPECT_EQ(platform::resolveScriptArgument("#$=KX_NO_SUCH_VARIABLE"), "");
  EXPECT_EQ(platform::resolveScriptArgument("#$="), "");
  EXPECT_EQ(platform::resolveScriptArgument("plain"), "plain");
}

TEST_F(InstallerTest, ExitStatusMapping) {
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime_.c_str());
  ScopedEnv logPath("KX_FAKE_LAUNCHER_LOG", (root_ / "argv").c_str());
  struct Case {
    const char* exit;
    bool result;
    const char* logged;
  };
  // The exit code picks the log text: 0 succeeds, 3 logs the failure text, and 126 or 127 log the
  // cancel text.
  const Case cases[] = {
      {"0", true, nullptr},
      {"3", false, "install Driver Failure,The kernel extension could not be installed on this computer."},
      {"126", false, "install Driver User Cancel Authorisation"},  // pkexec: dialog dismissed
      {"127", false, "install Driver User Cancel Authorisation"},  // pkexec: not authorised
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.exit);
    // Declared inside the loop, so every case starts from the variable's earlier state.
    ScopedEnv code("KX_FAKE_SCRIPT_EXIT", c.exit);
    log_.clear();
    EXPECT_EQ(DXDemoInstaller::doInstall(), c.result);
    if (c.logged) {
      EXPECT_TRUE(log_.contains(c.logged)) << log_.joined();
    }
  }
  ScopedEnv code("KX_FAKE_SCRIPT_EXIT", "1");
  log_.clear();
  EXPECT_FALSE(DXDemoInstaller::doRemove());
  // Remove logs its own failure text for a non-zero exit.
  EXPECT_TRUE(log_.contains("uninstall Driver FailedUser Cancel Authorisation,The kernel extension could not be removed"));
}

TEST_F(InstallerTest, OutputFilesNeverFollowLinks) {
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime_.c_str());
  ScopedEnv logPath("KX_FAKE_LAUNCHER_LOG", (root_ / "argv").c_str());
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "precious";
  // A symbolic link stands where the stdout file goes; the install must fail, the target must keep
  // its content, and the launcher must never run.
  fs::create_symlink(victim, runtime_ / "dxdemo_install_stdout.txt");
  EXPECT_FALSE(DXDemoInstaller::doInstall());
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(fs::exists(root_ / "argv")) << "the script did not start";
}

TEST_F(InstallerTest, SharedRuntimeFolderIsNotUsed) {
  const fs::path open = root_ / "open";
  fs::create_directories(open);
  // A world-writable runtime folder is passed over in favour of a per-user folder under /tmp named
  // with the effective user id.
  chmod(open.c_str(), 0777);
  ScopedEnv rt("XDG_RUNTIME_DIR", open.c_str());
  ScopedEnv logPath("KX_FAKE_LAUNCHER_LOG", (root_ / "argv").c_str());
  auto dir = platform::privateRuntimeDirectory();
  ASSERT_TRUE(dir) << dir.error().description();
  EXPECT_EQ(*dir, fs::path("/tmp/kxdeskbeam-" + std::to_string(geteuid())));
  ASSERT_TRUE(DXDemoInstaller::doInstall());
  EXPECT_FALSE(fs::exists(open / "dxdemo_install_stdout.txt"));
  EXPECT_TRUE(fs::exists(*dir / "dxdemo_install_stdout.txt"));
}

TEST_F(InstallerTest, RefusedAuthorisationStartsNothing) {
  // A runner that refuses authorisation and records whether startScript was reached; startScript
  // assigns true and returns it.
  struct Refusing : platform::PrivilegedScriptRunner {
    bool* started;
    explicit Refusing(bool* s) : started(s) {}
    bool authorise() override { return false; }
    bool setRedirect(const std::string&, const std::string&) override { return true; }
    bool startScript(const std::string&, const std::vector<std::string>&) override { return *started = true; }
    std::optional<int> wait() override { return 0; }
    bool authorisationRefused() const override { return true; }
  };
  bool started = false;
  platform::setPrivilegedScriptRunnerFactoryForTesting(
      [&](const std::string&) { return std::make_unique<Refusing>(&started); });
  EXPECT_FALSE(DXDemoInstaller::doInstall());
  EXPECT_TRUE(log_.contains("install Driver User Cancel Authorisation"));
  EXPECT_FALSE(DXDemoInstaller::doRemove());
  EXPECT_TRUE(log_.contains("uninstall Driver User Cancel Authorisation"));
  EXPECT_FALSE(started);

  // Without pkexec there is nobody to ask: the same answer.
  platform::setPrivilegedScriptRunnerFactoryForTesting([](const std::string& path) {
    return std::make_unique<PkexecScriptRunner>(path, "/nonexistent/pkexec");
  });
  log_.clear();
  EXPECT_FALSE(DXDemoInstaller::doInstall());
  EXPECT_TRUE(log_.contains("install Driver User Cancel Authorisation"));
}

TEST_F(InstallerTest, NeverBlocksTheRunLoopThread) {
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime_.c_str());
  ScopedEnv logPath("KX_FAKE_LAUNCHER_LOG", (root_ / "argv").c_str());
  bool result = true;
  // The call runs on the run loop thread, so it must return false and log the refusal before the
  // launcher runs.
  RunLoop::main().sync([&] { result = DXDemoInstaller::doInstall(); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(fs::exists(root_ / "argv"));
  EXPECT_TRUE(log_.contains("install refused on the run loop thread"));
}

// Our installer script against a PulseAudio daemon of our own.
TEST(InstallerScript, InstallsAndRemovesTheLoopbackSink) {
  std::string why;
  auto pulse = testing::PulseFixture::start({{"speakers", "Built-in Output"}}, &why);
  if (!pulse) GTEST_SKIP() << why;
  testing::TempDir conf;
  const std::string script = std::string(KX_SOURCE_DIR) + "/framework/resources/" + DXDemoInstaller::kInstallerScriptPath;
  // Both variables point the script at a temporary config folder and at this test's daemon.
  const std::map<std::string, std::string> env{{"KX_PULSE_CONF_DIR", (conf.path() / "default.pa.d").string()},
                                               {"KX_PULSE_SERVER", pulse->server()}};
  auto system = std::make_shared<platform::PulseAudioSystem>(pulse->server());
  // AOCOutputSwitcher now queries this daemon; it is reset at the end of the test.
  platform::setAudioSystemForTesting(system);

  // The arguments after the verb fill the same four slots the placeholders fill.
  auto r = testing::runCommand({"/bin/sh", script, "install", "/opt/app", "/opt/app/Resources", "nobody", "/"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  const auto file = conf.path() / "default.pa.d" / "kx-cast-audio.pa";
  EXPECT_EQ(readFile(file),
            "load-module module-null-sink sink_name=kx_cast_audio sink_properties=\"device.description='Cast Audio'\"\n");
  auto names = AOCOutputSwitcher::outputDeviceNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Cast Audio"), 1) << r.output;

  // A second install must not load a second sink of the same name.
  r = testing::runCommand({"/bin/sh", script, "install", "/opt/app", "/opt/app/Resources", "nobody", "/"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  names = AOCOutputSwitcher::outputDeviceNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Cast Audio"), 1) << "installing twice loads one sink";

  r = testing::runCommand({"/bin/sh", script, "remove", "/opt/app", "/opt/app/Resources", "nobody", "/"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(file));
  names = AOCOutputSwitcher::outputDeviceNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Cast Audio"), 0);

  // An unknown verb exits with status 2.
  r = testing::runCommand({"/bin/sh", script, "bogus"}, env);
  EXPECT_EQ(r.status, 2);
  platform::setAudioSystemForTesting(nullptr);
}

}  // namespace
}  // namespace kx
