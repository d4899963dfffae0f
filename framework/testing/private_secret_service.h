#pragma once
// A secret service of the test's own: a private D-Bus session bus (no service
// activation, socket in a temporary folder) and, unless asked not to,
// gnome-keyring's secret component on it, with a fresh login keyring unlocked
// by a random password. HOME and the XDG folders of the daemons point into the
// same temporary folder, so the user's real keyring is never touched.
//
// While it lives, this process's DBUS_SESSION_BUS_ADDRESS names the private
// bus. Destroy every libsecret store first (they drop the bus connection),
// then this: it stops the daemons by pid and removes the folder.
#include <string>
#include <sys/types.h>

namespace kx::testing {

class PrivateSecretService {
 public:
  explicit PrivateSecretService(bool withKeyring = true);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  bool running() const { return failure_.empty(); }
  // Why the service could not start (for GTEST_SKIP); empty when running.
  const std::string& failure() const { return failure_; }
  const std::string& busAddress() const { return busAddress_; }
  // The daemons' private folder (their HOME and XDG folders live inside).
  const std::string& folder() const { return folder_; }

 private:
  bool start(bool withKeyring);
  void stop();
  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  std::string folder_;
  std::string busAddress_;
  std::string failure_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  bool hadAddress_ = false;
  std::string oldAddress_;
};

}  // namespace kx::testing
