#pragma once
// Small fixtures shared by the framework's tests: a temporary folder, a
// private settings root, and a capture of the system log.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kx::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points Settings at a fresh temporary folder for the life of the object.
class ScopedSettingsRoot {
 public:
  ScopedSettingsRoot();
  ~ScopedSettingsRoot();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Collects what ZWNLog sends to the system log while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::string joined() const;
  bool contains(const std::string& needle) const;
  void clear();

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kx::testing
