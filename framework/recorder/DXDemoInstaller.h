#pragma once
// DXDemoInstaller: installs and removes the loopback audio device by running
// the installer script of the resource bundle with administrator rights. Both
// operations block until the script has ended, so they refuse to run on the
// framework's run loop thread. YES only when the script ran to its end with
// exit status 0.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kx {

class DXDemoInstaller {
 public:
  // Relative to the application's resources folder.
  static constexpr const char* kInstallerScriptPath =
      "KXDeskbeamResources.bundle/Contents/Resources/KXCastDriveInstaller.sh";

  // Shows an alert through the registered presenter and returns the pressed
  // button's response code; 0 when no presenter is registered.
  static int64_t modalAlert(const std::string& message, const std::string& info, uint64_t style,
                            const std::optional<std::string>& button0, const std::optional<std::string>& button1);
  static bool doInstall();
  static bool doRemove();

  using AlertPresenter = std::function<int64_t(const std::string& message, const std::string& info, uint64_t style,
                                               const std::vector<std::string>& buttons)>;
  static void setAlertPresenter(AlertPresenter presenter);
};

}  // namespace kx

using kx::DXDemoInstaller;
