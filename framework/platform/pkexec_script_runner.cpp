/*
 * Resolves the application's folders, prepares private output files, and starts an installer
 * script through a launcher (pkexec by default) with posix_spawn, then reaps it and reads its exit
 * status. Callers get a runner from privilegedScriptRunnerFactory, which returns the installed
 * factory if there is one, else one that makes a PkexecScriptRunner. A runner is used in order:
 * authorise checks that the launcher and script exist, setRedirect records output paths,
 * startScript builds the argument vector, opens the files and spawns, and wait blocks until the
 * child ends. pid_ links startScript, wait and the destructor.
 */
#include "platform/privileged_script_runner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/settings.h"
#include "log/ZWNLog.h"

// The current environment, passed unchanged to the spawned launcher.
extern char** environ;

KX_PROTOCOL_DEFAULT(applicationBundlePath, "applicationBundlePath", "",
                    "the application's folder for the installer's #$APPLICATION_PATH; empty: the executable's folder");
KX_PROTOCOL_DEFAULT(applicationResourcesPath, "applicationResourcesPath", "",
                    "the application's resources folder (holds KXDeskbeamResources.bundle); empty: \"Resources\" "
                    "beside libKXDeskbeamWork.so");

namespace kx::platform {

namespace {
// Guards gRunnerFactory, which stays empty until a factory is installed for testing.
std::mutex gRunnerMutex;
PrivilegedScriptRunnerFactory gRunnerFactory;
constexpr const char* kRunnerErrorDomain = "KXPrivilegedScriptErrorDomain";
}  // namespace

// Returns a copy taken under the lock, so a later install does not change a factory the caller
// already holds. With none installed, each runner uses the default launcher.
PrivilegedScriptRunnerFactory privilegedScriptRunnerFactory() {
  std::lock_guard lock(gRunnerMutex);
  if (gRunnerFactory) return gRunnerFactory;
  return [](const std::string& path) { return std::make_unique<PkexecScriptRunner>(path); };
}

// Passing an empty function restores the default factory, because an empty gRunnerFactory fails
// the check in privilegedScriptRunnerFactory.
void setPrivilegedScriptRunnerFactoryForTesting(PrivilegedScriptRunnerFactory factory) {
  std::lock_guard lock(gRunnerMutex);
  gRunnerFactory = std::move(factory);
}

// A non-empty setting wins. Otherwise the link /proc/self/exe is read and its folder returned; for
// example, /opt/app/bin/tool gives /opt/app/bin. An unreadable link gives an empty string.
std::string applicationBundlePath() {
  auto configured = protocolSettingString("applicationBundlePath");
  if (!configured.empty()) return configured;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::string applicationResourcesPath() {
  auto configured = protocolSettingString("applicationResourcesPath");
  if (!configured.empty()) return configured;
  Dl_info info{};
  // dladdr on a function of this library finds the file the library was loaded from. canonical
  // resolves links, so Resources is looked for beside the real file. The result is empty when
  // either step fails.
  if (dladdr(reinterpret_cast<void*>(&applicationResourcesPath), &info) && info.dli_fname) {
    std::error_code ec;
    auto lib = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return (lib.parent_path() / "Resources").string();
  }
  return {};
}

// Only exact matches of the two path placeholders are replaced. "#$=HOME" reads HOME from this
// process, while a bare "#$=" or an unset variable gives "". Any other text passes through
// unchanged, even if it contains a placeholder.
std::string resolveScriptArgument(const std::string& a) {
  if (a == "#$APPLICATION_PATH") return applicationBundlePath();
  if (a == "#$RESOURCE_PATH") return applicationResourcesPath();
  if (a.rfind("#$=", 0) == 0) {
    const char* v = a.size() > 3 ? std::getenv(a.c_str() + 3) : nullptr;
    return v ? v : "";
  }
  return a;
}

namespace {
// lstat refuses a symbolic link instead of following it. The folder must belong to the effective
// user and grant nothing to group or others; for example, 0700 passes and 0750 fails.
bool privateFolder(const std::filesystem::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}
}  // namespace

Result<std::filesystem::path> privateRuntimeDirectory() {
  // XDG_RUNTIME_DIR counts only when it is absolute and private; otherwise a per-uid folder under
  // /tmp is made or reused.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && privateFolder(xdg))
    return std::filesystem::path(xdg);
  std::filesystem::path fallback = "/tmp/kxdeskbeam-" + std::to_string(geteuid());
  // EEXIST is accepted because the folder may already exist. The privateFolder check that follows
  // decides whether that folder may be used.
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::make(kRunnerErrorDomain, -1, "cannot make the private runtime folder");
  if (!privateFolder(fallback))
    return Error::make(kRunnerErrorDomain, -2, "the private runtime folder is not private: " + fallback.string());
  return fallback;
}

int openPrivateOutputFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail on a final symbolic link, and O_CLOEXEC keeps the descriptor out of
  // later exec'd children. The 0600 mode applies only when the file is created.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

PkexecScriptRunner::PkexecScriptRunner(std::string scriptPath, std::string launcher)
    : scriptPath_(std::move(scriptPath)), launcher_(std::move(launcher)) {}

PkexecScriptRunner::~PkexecScriptRunner() {
  // Reaps a started child, which blocks until the script ends.
  if (pid_ > 0) wait();
}

std::filesystem::path PkexecScriptRunner::absoluteScriptPath() const {
  return std::filesystem::path(applicationResourcesPath()) / scriptPath_;
}

bool PkexecScriptRunner::authorise() {
  // pkexec asks for the rights when the script starts; here we only make sure
  // that it can ask at all and that the script is where it belongs.
  struct stat st {};
  const auto script = absoluteScriptPath();
  // Each failure is logged and reported only as false.
  if (access(launcher_.c_str(), X_OK) != 0) {
    ZWNLOG_ERROR("privileged launcher %@ is missing", launcher_);
    return false;
  }
  if (stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ZWNLOG_ERROR("installer script %@ is missing", script.string());
    return false;
  }
  return true;
}

bool PkexecScriptRunner::setRedirect(const std::string& out, const std::string& err) {
  // Only records the paths; the files are opened, and can fail, in startScript. An empty path
  // leaves that stream inherited from this process.
  stdoutPath_ = out;
  stderrPath_ = err;
  return true;
}

bool PkexecScriptRunner::startScript(const std::string& verb, const std::vector<std::string>& arguments) {
  // Refuses a second start while a child is unreaped, and more than kMaxArguments caller
  // arguments. The four leading elements are not counted.
  if (pid_ > 0 || arguments.size() > kMaxArguments) return false;
  // For example, verb "install" with ["#$RESOURCE_PATH"] gives launcher, /bin/sh,
  // <resources>/<script>, install, <resources>. /bin/sh runs the script, so the script need not be
  // executable.
  std::vector<std::string> argv = {launcher_, "/bin/sh", absoluteScriptPath().string(), verb};
  for (auto& a : arguments) argv.push_back(resolveScriptArgument(a));
  std::vector<char*> cargv;
  // cargv points into argv's strings, so argv must outlive posix_spawn. The trailing null is the
  // terminator the exec family requires.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int outFd = -1, errFd = -1;
  if (!stdoutPath_.empty() && (outFd = openPrivateOutputFile(stdoutPath_)) < 0) {
    ZWNLOG_ERROR("cannot open %@ for the script's output", stdoutPath_);
    return false;
  }
  if (!stderrPath_.empty() && (errFd = openPrivateOutputFile(stderrPath_)) < 0) {
    ZWNLOG_ERROR("cannot open %@ for the script's errors", stderrPath_);
    if (outFd >= 0) close(outFd);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin always reads /dev/null. The dup2 actions place the opened files on
  // descriptors 1 and 2 in the child only.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, launcher_.c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies are closed whether or not the spawn succeeded.
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  // posix_spawn returns its error number directly; pid_ stays -1 on failure.
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

std::optional<int> PkexecScriptRunner::wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  // Retries when a signal interrupts waitpid. pid_ is cleared either way, so the destructor does
  // not wait again.
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  // A child ended by a signal, or a waitpid failure, gives no code and leaves refused_ unchanged.
  if (r < 0 || !WIFEXITED(status)) return std::nullopt;
  const int code = WEXITSTATUS(status);
  // pkexec: 126 when the dialog was dismissed, 127 when not authorised.
  refused_ = code == 126 || code == 127;
  return code;
}

}  // namespace kx::platform
