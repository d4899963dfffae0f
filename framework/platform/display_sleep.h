#pragma once
// Keeping the display awake while a cast runs (the platform's power
// assertion "NoDisplaySleepAssertion"). An assertion has a non-zero id while
// held; 0 means none could be made.
//
// The Linux backend asks the desktop's screensaver over the session D-Bus
// (org.freedesktop.ScreenSaver.Inhibit) when a session bus is named in the
// environment, and otherwise suspends the X screen saver of $DISPLAY
// (the screen-saver extension's Suspend request, as XScreenSaverSuspend sends it). Both
// are undone by release and, should the process end first, by the system
// when the bus or display connection closes.
#include <cstdint>
#include <memory>
#include <string>

namespace kx::platform {

class DisplaySleepInhibitor {
 public:
  virtual ~DisplaySleepInhibitor() = default;
  // A held assertion's id, or 0 when none could be made.
  virtual uint32_t createAssertion(const std::string& name) = 0;
  // True when the assertion was held and is now released.
  virtual bool releaseAssertion(uint32_t assertionID) = 0;
};

// The desktop backend (one per process).
std::shared_ptr<DisplaySleepInhibitor> displaySleepInhibitor();

}  // namespace kx::platform
