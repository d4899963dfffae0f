// Every crypto test reads the protocol settings from a private, empty folder,
// so a developer's stored values cannot change the expected bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/settings.h"

namespace {
class PrivateSettingsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kx_crypto_tests_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    kx::Settings::setStorageRoot(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateSettingsEnvironment);
}  // namespace
