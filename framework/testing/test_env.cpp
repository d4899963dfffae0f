/*
 * Implements the small fixtures. TempDir makes a unique folder with mkdtemp under KX_TEST_TMP (or
 * /tmp) and removes it with all its contents when destroyed. ScopedSettingsRoot points Settings at
 * such a folder for its lifetime and clears the root afterwards. LogCapture installs a system log
 * sink that appends each line to a State it shares with that sink.
 */
#include "testing/test_env.h"

#include <cstdlib>

#include "base/settings.h"
#include "log/ZWNLog.h"

namespace kx::testing {

TempDir::TempDir() {
  const char* base = std::getenv("KX_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kxt.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The base folder is created first, because mkdtemp does not create parent folders.
  std::filesystem::create_directories(std::filesystem::path(tmpl).parent_path());
  char* p = mkdtemp(buf.data());
  // If mkdtemp fails, the path is /tmp itself, which the destructor never removes.
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

ScopedSettingsRoot::ScopedSettingsRoot() { Settings::setStorageRoot(dir_.path()); }
ScopedSettingsRoot::~ScopedSettingsRoot() { Settings::setStorageRoot({}); }

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto s = state_;
  // The sink holds its own shared_ptr to the state, so the state outlives the LogCapture for as
  // long as the sink is kept.
  ZWNLog::setSystemLogSink([s](unsigned, const std::string& line) {
    std::lock_guard lock(s->mutex);
    s->lines.push_back(line);
  });
}

LogCapture::~LogCapture() { ZWNLog::setSystemLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::string LogCapture::joined() const {
  std::string out;
  // Each line gets a trailing newline, so contains() can match across line boundaries.
  for (auto& l : lines()) out += l + "\n";
  return out;
}

bool LogCapture::contains(const std::string& needle) const { return joined().find(needle) != std::string::npos; }

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace kx::testing
