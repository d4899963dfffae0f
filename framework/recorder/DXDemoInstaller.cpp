/*
 * Runs the bundled installer script with administrator rights, for both install and remove, and
 * shows alerts through a presenter the application registers. Both operations share one routine
 * that differs only in a table of verb, output file names and log texts. The presenter is a global
 * guarded by a mutex, so it can be set and used from any thread.
 */
#include "recorder/DXDemoInstaller.h"

#include <mutex>
#include <vector>

#include "base/run_loop.h"
#include "log/ZWNLog.h"
#include "platform/privileged_script_runner.h"

namespace kx {

namespace {

std::mutex gAlertMutex;
DXDemoInstaller::AlertPresenter gAlertPresenter;

// Per-operation texts: the verb is both the script's first argument and the log prefix; cancelled
// is logged when authorisation fails or is refused, failed for every other failure.
struct Texts {
  const char* verb;
  const char* stdoutName;
  const char* stderrName;
  const char* cancelled;
  const char* failed;
};

constexpr Texts kInstall{"install", "dxdemo_install_stdout.txt", "dxdemo_install_stderr.txt",
                         "install Driver User Cancel Authorisation",
                         "install Driver Failure,The kernel extension could not be installed on this "
                         "computer.Please contact support for assistance."};
constexpr Texts kRemove{"remove", "dfu_install_stdout.txt", "dfu_install_stderr.txt",
                        "uninstall Driver User Cancel Authorisation",
                        "uninstall Driver FailedUser Cancel Authorisation,The kernel extension could not be removed "
                        "from this computer.Please contact support for assistance"};

// Returns true only when the script ran and exited 0. Each earlier step that fails logs and
// returns false before the script starts.
bool runInstaller(const Texts& t) {
  // The script can wait on a password dialog for minutes; the loop must not.
  if (RunLoop::main().isCurrent()) {
    ZWNLOG_ERROR("%s refused on the run loop thread", t.verb);
    return false;
  }
  auto runner = platform::privilegedScriptRunnerFactory()(DXDemoInstaller::kInstallerScriptPath);
  if (!runner || !runner->authorise()) {
    ZWNLOG_ERROR(t.cancelled);
    return false;
  }
  auto dir = platform::privateRuntimeDirectory();
  if (!dir) {
    ZWNLOG_ERROR("%@", dir.error());
    ZWNLOG_ERROR(t.failed);
    return false;
  }
  runner->setRedirect((*dir / t.stdoutName).string(), (*dir / t.stderrName).string());
  // The runner resolves these placeholders; the tests show them becoming the application path, the
  // resources path and the USER and HOME variables.
  if (!runner->startScript(t.verb, {"#$APPLICATION_PATH", "#$RESOURCE_PATH", "#$=USER", "#$=HOME"})) {
    ZWNLOG_ERROR(t.failed);
    return false;
  }
  const auto status = runner->wait();
  if (status && *status == 0) return true;
  // A non-zero exit counts as cancelled only when the runner reports refused authorisation; with
  // pkexec the tests expect exit statuses 126 and 127 to land here.
  if (runner->authorisationRefused()) {
    ZWNLOG_ERROR(t.cancelled);
    return false;
  }
  // A script that fails is a failure, whatever ran before it stopped.
  ZWNLOG_ERROR("%s script exit status %d", t.verb, status ? *status : -1);
  ZWNLOG_ERROR(t.failed);
  return false;
}

}  // namespace

int64_t DXDemoInstaller::modalAlert(const std::string& message, const std::string& info, uint64_t style,
                                    const std::optional<std::string>& button0,
                                    const std::optional<std::string>& button1) {
  // The presenter is copied under the mutex and called after the lock is released, so a slow alert
  // or a presenter that registers another one never holds the lock.
  AlertPresenter presenter;
  {
    std::lock_guard lock(gAlertMutex);
    presenter = gAlertPresenter;
  }
  // Only the buttons that are present are passed, so a lone button1 becomes the first entry.
  std::vector<std::string> buttons;
  if (button0) buttons.push_back(*button0);
  if (button1) buttons.push_back(*button1);
  if (!presenter) {
    ZWNLOG_INFO("alert not shown (no presenter): %@ %@", message, info);
    return 0;
  }
  return presenter(message, info, style, buttons);
}

void DXDemoInstaller::setAlertPresenter(AlertPresenter presenter) {
  std::lock_guard lock(gAlertMutex);
  gAlertPresenter = std::move(presenter);
}

bool DXDemoInstaller::doInstall() { return runInstaller(kInstall); }
bool DXDemoInstaller::doRemove() { return runInstaller(kRemove); }

}  // namespace kx
