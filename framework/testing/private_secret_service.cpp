/*
 * Builds a throwaway secret service out of child processes. start finds the daemons, makes a
 * temporary folder holding the daemons' home, XDG folders and bus configuration, then runs
 * dbus-daemon and reads its address. With a keyring it also runs gnome-keyring-daemon, unlocked
 * with a random password, and waits with gdbus until it owns org.freedesktop.secrets.
 * DBUS_SESSION_BUS_ADDRESS points at the private bus only after full success. stop restores the
 * saved address, ends the keyring before the bus and removes the folder; it runs both after a
 * failed start and from the destructor, and terminate resets each pid so a second run does
 * nothing.
 */
#include "testing/private_secret_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace kx::testing {

namespace {

// Searches each PATH entry, then the fixed folders appended after it, and returns the first
// executable match as a full path; empty entries are skipped, and an empty string means not found.
std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/bin:/usr/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Starts argv with the given environment; stdin/stdout become the given
// descriptors when not -1, stderr (and an unset stdout) goes to errPath. The
// child gets SIGTERM when this thread ends, so a test that crashes leaves no
// daemon behind. Only async-signal-safe calls run between fork and exec.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
            const std::string& errPath) {
  // The argument and environment arrays are built before fork so the child needs no allocation
  // before execve.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  // A failed fork returns -1, which the callers treat as a failed start.
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect the death signal would never come, so the child
  // quits at once.
  if (getppid() != parent) _exit(127);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int nul = open("/dev/null", O_RDONLY);
  if (err < 0 || nul < 0) _exit(127);
  dup2(in >= 0 ? in : nul, STDIN_FILENO);
  dup2(out >= 0 ? out : err, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  // execve does no PATH search, so argv[0] must be a full path such as findProgram returns; exit
  // status 127 marks a child that could not start.
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// Waits up to the limit for the child; true with its status when it ended.
bool waitFor(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    // ECHILD counts as ended without filling in status.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void terminate(pid_t& pid) {
  if (pid <= 0) return;
  int status = 0;
  kill(pid, SIGTERM);
  // Three seconds of grace after SIGTERM, then SIGKILL and a blocking reap; pid becomes -1 so
  // later calls return at once.
  if (!waitFor(pid, std::chrono::seconds(3), &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

std::string randomPassword() {
  std::random_device random;
  std::string text;
  const char* digits = "0123456789abcdef";
  // 32 hex digits of 4 bits each, 128 bits in all, drawn from std::random_device.
  for (int i = 0; i < 32; ++i) text += digits[random() % 16];
  return text;
}

}  // namespace

PrivateSecretService::PrivateSecretService(bool withKeyring) {
  // The caller's bus address is saved before start can change it, so stop can restore it, or unset
  // it when there was none.
  if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress_ = true;
    oldAddress_ = old;
  }
  // stop also runs on failure, ending any daemon already started.
  if (!start(withKeyring)) stop();
}

PrivateSecretService::~PrivateSecretService() { stop(); }

bool PrivateSecretService::start(bool withKeyring) {
  std::string busDaemon = findProgram("dbus-daemon");
  std::string keyring = findProgram("gnome-keyring-daemon");
  std::string gdbus = findProgram("gdbus");
  if (busDaemon.empty()) return fail("dbus-daemon is not installed");
  if (withKeyring && keyring.empty()) return fail("gnome-keyring-daemon is not installed");
  if (withKeyring && gdbus.empty()) return fail("gdbus is not installed");

  char templ[] = "/tmp/kx-secret-XXXXXX";
  // mkdtemp replaces the six X's and creates the folder with owner-only access.
  if (!mkdtemp(templ)) return fail("cannot create a temporary folder");
  folder_ = templ;
  namespace fs = std::filesystem;
  for (const char* sub : {"home", "run", "config", "data", "cache"}) {
    fs::create_directories(folder_ + "/" + sub);
    chmod((folder_ + "/" + sub).c_str(), 0700);
  }
  std::string log = folder_ + "/daemons.log";
  {
    std::ofstream conf(folder_ + "/bus.conf");
    // The bus listens on a unix:dir socket inside the temporary folder, and no service folders are
    // configured, so nothing is activated on demand.
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir="
         << folder_
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n";
  }
  // Nothing from this process's environment reaches the daemons, so they cannot find the user's
  // own bus or keyring.
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8",
      "HOME=" + folder_ + "/home",          "XDG_RUNTIME_DIR=" + folder_ + "/run",
      "XDG_CONFIG_HOME=" + folder_ + "/config", "XDG_DATA_HOME=" + folder_ + "/data",
      "XDG_CACHE_HOME=" + folder_ + "/cache",
  };

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  // --print-address=1 writes the address to descriptor 1, which spawn set to the pipe's write end.
  busPid_ = spawn({busDaemon, "--config-file=" + folder_ + "/bus.conf", "--nofork", "--nopidfile", "--print-address=1"},
                  env, -1, out[1], log);
  // Closing the parent's write end lets read see end of file if the daemon exits without printing.
  close(out[1]);
  if (busPid_ < 0) {
    close(out[0]);
    return fail("cannot start dbus-daemon");
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) return fail("dbus-daemon printed no address");
  // Only the first line is kept, without its newline.
  busAddress_ = line.substr(0, line.find('\n'));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);

  if (withKeyring) {
    // A socket pair, not a pipe: a daemon that dies before reading must not
    // kill this process with SIGPIPE.
    int in[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail("socketpair failed");
    keyringPid_ = spawn({keyring, "--foreground", "--unlock", "--components=secrets"}, env, in[0], -1, log);
    close(in[0]);
    if (keyringPid_ < 0) {
      close(in[1]);
      return fail("cannot start gnome-keyring-daemon");
    }
    // The daemon reads the new login keyring's password until end of input.
    std::string password = randomPassword();
    // The password is sent and the socket closed at once, so the daemon reads up to end of input;
    // MSG_NOSIGNAL also suppresses SIGPIPE on this send.
    ssize_t written = send(in[1], password.data(), password.size(), MSG_NOSIGNAL);
    close(in[1]);
    if (written != static_cast<ssize_t>(password.size())) return fail("cannot unlock the keyring");

    // gdbus gives up after 10 seconds, and the 15-second wait below leaves it room to exit on its
    // own before it is terminated.
    pid_t waiter = spawn({gdbus, "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"}, env, -1, -1, log);
    int status = 0;
    bool ended = waiter > 0 && waitFor(waiter, std::chrono::seconds(15), &status);
    if (waiter > 0 && !ended) terminate(waiter);
    // Success needs gdbus to have exited normally with status 0.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return fail("gnome-keyring-daemon did not offer org.freedesktop.secrets on a private bus (see " + log + ")");
  }
  // Set last, so a failed start never leaves this process pointed at the private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  return true;
}

void PrivateSecretService::stop() {
  // The address is restored before the daemons stop.
  if (hadAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  terminate(keyringPid_);
  terminate(busPid_);
  // The folder, daemons.log included, is removed only when startup succeeded.
  if (!folder_.empty() && running()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

}  // namespace kx::testing
