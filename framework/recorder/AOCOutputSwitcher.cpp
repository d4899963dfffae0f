#include "recorder/AOCOutputSwitcher.h"

#include "platform/audio_system.h"

namespace kx {

using platform::audioSystem;

std::vector<std::string> AOCOutputSwitcher::outputDeviceNames() {
  std::vector<std::string> names;
  for (uint32_t id : availableOutputDeviceIDs()) {
    // A device whose name cannot be read has no place in a list of texts.
    if (auto n = deviceNameForID(id)) names.push_back(*n);
  }
  return names;
}

std::optional<std::string> AOCOutputSwitcher::currentlySelectedOutputDeviceName() {
  return deviceNameForID(currentOutputDeviceID());
}

void AOCOutputSwitcher::setDeviceByName(const std::string& name) { setDeviceByID(deviceIDForName(name)); }

bool AOCOutputSwitcher::isOutputDevice(uint32_t deviceID) {
  // A failed query counts as an output, as the platform's size starts non-zero.
  auto count = audioSystem().outputStreamCount(deviceID);
  return !count || *count != 0;
}

std::vector<uint32_t> AOCOutputSwitcher::availableOutputDeviceIDs() {
  auto all = audioSystem().deviceIDs();
  if (all.size() > kMaxDevices) all.resize(kMaxDevices);
  std::vector<uint32_t> out;
  for (uint32_t id : all)
    if (isOutputDevice(id)) out.push_back(id);
  return out;
}

uint32_t AOCOutputSwitcher::currentOutputDeviceID() { return audioSystem().defaultOutputDevice().value_or(0); }

std::optional<std::string> AOCOutputSwitcher::deviceNameForID(uint32_t deviceID) {
  if (deviceID == 0) return std::nullopt;
  return audioSystem().deviceName(deviceID);
}

uint32_t AOCOutputSwitcher::deviceIDForName(const std::string& name) {
  for (uint32_t id : availableOutputDeviceIDs()) {
    auto n = deviceNameForID(id);
    if (n && *n == name) return id;
  }
  return 0;
}

void AOCOutputSwitcher::setDeviceByID(uint32_t deviceID) {
  // The system refuses unknown identifiers (0 among them); the default stays.
  audioSystem().setDefaultOutputDevice(deviceID);
}

}  // namespace kx
