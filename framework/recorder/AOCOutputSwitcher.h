#pragma once
// AOCOutputSwitcher: the audio devices that have outputs, their names, and the
// system's default output. Stateless; callable from any thread. On Linux the
// devices are PulseAudio's sinks and sources, and the loopback device is a
// null sink whose monitor records what it plays.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx {

class AOCOutputSwitcher {
 public:
  // At most this many devices of the system's list are looked at.
  static constexpr size_t kMaxDevices = 64;

  static std::vector<std::string> outputDeviceNames();
  // Empty when the default output has no readable name.
  static std::optional<std::string> currentlySelectedOutputDeviceName();
  static void setDeviceByName(const std::string& name);
  static bool isOutputDevice(uint32_t deviceID);
  static std::vector<uint32_t> availableOutputDeviceIDs();
  static uint32_t currentOutputDeviceID();
  static std::optional<std::string> deviceNameForID(uint32_t deviceID);
  static uint32_t deviceIDForName(const std::string& name);
  static void setDeviceByID(uint32_t deviceID);
};

}  // namespace kx

using kx::AOCOutputSwitcher;
