/*
 * Starts child processes with posix_spawnp from an argument vector. The caller's variables are
 * laid over this process's environment, standard input comes from /dev/null, and output and errors
 * are appended to one log file. processAlive and waitForPath reap a child that has ended, and
 * stopProcess reaps the child it stops. runCommand runs a command to its end and reads the output
 * back from a log in a TempDir. haveProgram searches PATH for an executable.
 */
#include "testing/process_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace kx::testing {

namespace {
// Drops each inherited entry whose name is a key of extra, then appends extra's entries, so HOME,
// for example, appears once with the caller's value. Entries without '=' are kept as they are.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}
}  // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& logFile) {
  // An empty argument vector has no program to run and fails with -1, as a failed spawn does.
  if (argv.empty()) return -1;
  auto envs = mergedEnvironment(env);
  std::vector<char*> cenv, cargv;
  // The pointers point into envs and argv, which outlive the spawn call. The null at the end
  // terminates each array.
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = logFile.empty() ? "/dev/null" : logFile.string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Descriptor 2 is duplicated from 1 after 1 is opened, so errors and output share the log. With
  // no log file, both go to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number instead of setting errno, and any non-zero value becomes
  // -1.
  return rc == 0 ? pid : -1;
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  int status;
  // WNOHANG gives 0 while the child runs. An ended child is reaped here, and -1 (not our child)
  // also counts as not alive.
  return waitpid(pid, &status, WNOHANG) == 0;
}

void stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // r < 0 means the pid is no longer a child to wait for, so there is nothing left to kill.
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The grace period ran out. SIGKILL cannot be caught, so the blocking wait returns.
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

bool waitForPath(const std::filesystem::path& path, pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return true;
    // A child that ended before creating the path never will. This check also reaps it.
    if (pid > 0 && !processAlive(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  CommandResult result;
  TempDir dir;
  auto log = dir.path() / "out";
  pid_t pid = spawnProcess(argv, env, log);
  if (pid < 0) return result;
  int status = 0;
  // Retries only while a signal interrupted the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, the same as a failed spawn.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  result.output = ss.str();
  return result;
}

bool haveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without PATH, only /usr/bin and /bin are searched.
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace kx::testing
