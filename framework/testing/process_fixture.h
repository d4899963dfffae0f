#pragma once
// Helpers for tests that start their own services: a private temporary
// folder, child processes started from an argument vector and stopped by
// their process id, and waiting for a socket to appear.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_env.h"

namespace kx::testing {

// Starts argv[0] (looked up on PATH) with the extra environment; output and
// errors go to the log file when one is given. Returns the pid or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   const std::filesystem::path& logFile = {});
// SIGTERM, then SIGKILL after the grace period; reaps the child.
void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
// True while the child runs (reaps it when it has ended).
bool processAlive(pid_t pid);
// Polls until the path exists, the process ends or the time-out passes.
bool waitForPath(const std::filesystem::path& path, pid_t pid, std::chrono::milliseconds timeout);

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and errors
};
// Runs a command to its end (argument vector, no shell).
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

bool haveProgram(const std::string& name);

}  // namespace kx::testing
