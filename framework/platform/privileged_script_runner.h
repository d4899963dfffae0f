#pragma once
// Running a script with administrator rights, in the shape the driver
// installer expects of its privileged script runner: authorise, redirect the
// script's output, start it with a verb and arguments, wait for its end.
// The Linux backend starts "pkexec /bin/sh <script> <verb> <arguments...>"
// from an argument vector; no shell ever parses our text. Arguments of the
// placeholder forms are replaced before the start:
//   "#$APPLICATION_PATH" → applicationBundlePath()
//   "#$RESOURCE_PATH"    → applicationResourcesPath()
//   "#$=NAME"            → the environment variable NAME of this process
// and one that cannot be resolved becomes an empty argument.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx::platform {

class PrivilegedScriptRunner {
 public:
  static constexpr size_t kMaxArguments = 7;
  virtual ~PrivilegedScriptRunner() = default;
  virtual bool authorise() = 0;
  virtual bool setRedirect(const std::string& stdoutPath, const std::string& stderrPath) = 0;
  virtual bool startScript(const std::string& verb, const std::vector<std::string>& arguments) = 0;
  // The script's exit status once it has ended; none when it was not started
  // or did not exit normally.
  virtual std::optional<int> wait() = 0;
  // True after wait() when the rights were refused at the start (the dialog
  // was dismissed or the user is not allowed).
  virtual bool authorisationRefused() const = 0;
};

// Makes a runner for a script path relative to the application's resources.
using PrivilegedScriptRunnerFactory =
    std::function<std::unique_ptr<PrivilegedScriptRunner>(const std::string& scriptPath)>;
PrivilegedScriptRunnerFactory privilegedScriptRunnerFactory();
void setPrivilegedScriptRunnerFactoryForTesting(PrivilegedScriptRunnerFactory factory);

class PkexecScriptRunner final : public PrivilegedScriptRunner {
 public:
  // The launcher is pkexec; tests put a stand-in that records its arguments.
  explicit PkexecScriptRunner(std::string scriptPath, std::string launcher = "/usr/bin/pkexec");
  ~PkexecScriptRunner() override;
  bool authorise() override;
  bool setRedirect(const std::string& stdoutPath, const std::string& stderrPath) override;
  bool startScript(const std::string& verb, const std::vector<std::string>& arguments) override;
  std::optional<int> wait() override;
  bool authorisationRefused() const override { return refused_; }
  std::filesystem::path absoluteScriptPath() const;

 private:
  std::string scriptPath_;
  std::string launcher_;
  std::string stdoutPath_, stderrPath_;
  int pid_ = -1;
  bool refused_ = false;
};

std::string resolveScriptArgument(const std::string& argument);

// The application's folder (protocol setting "applicationBundlePath"; by
// default the running executable's folder) and its resources folder
// ("applicationResourcesPath"; by default "Resources" beside the framework library).
std::string applicationBundlePath();
std::string applicationResourcesPath();

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is ours and
// closed to others, else /tmp/kxdeskbeam-<uid>, made with mode 0700. Errors
// when the folder is a link, another user's, or open to others.
Result<std::filesystem::path> privateRuntimeDirectory();

// Opens a file for writing in such a folder: never follows a link, truncates,
// mode 0600. Returns the descriptor or -1.
int openPrivateOutputFile(const std::filesystem::path& path);

}  // namespace kx::platform
