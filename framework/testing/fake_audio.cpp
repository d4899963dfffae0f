/*
 * Answers audio queries by scanning the public devices list for the id, the first match winning;
 * unknown ids and the per-device failure flags give empty answers. makeAudioInput logs each
 * requested uniqueID, refused or not, then fails for ids in failingInputs or hands out a
 * FakeAudioInput.
 */
#include "testing/fake_audio.h"

namespace kx::testing {

std::vector<uint32_t> FakeAudioSystem::deviceIDs() {
  std::vector<uint32_t> ids;
  for (auto& d : devices) ids.push_back(d.id);
  return ids;
}

std::optional<uint32_t> FakeAudioSystem::outputStreamCount(uint32_t id) {
  // Output devices report two streams and all others zero.
  for (auto& d : devices)
    if (d.id == id) return d.streamQueryFails ? std::nullopt : std::optional<uint32_t>(d.output ? 2 : 0);
  return std::nullopt;
}

std::optional<std::string> FakeAudioSystem::deviceName(uint32_t id) {
  for (auto& d : devices)
    if (d.id == id) return d.nameFails ? std::nullopt : std::optional<std::string>(d.name);
  return std::nullopt;
}

std::optional<uint32_t> FakeAudioSystem::defaultOutputDevice() {
  if (defaultOutput == 0) return std::nullopt;
  return defaultOutput;
}

bool FakeAudioSystem::setDefaultOutputDevice(uint32_t id) {
  // An unknown id or an input-only device leaves defaultOutput unchanged and returns false.
  for (auto& d : devices)
    if (d.id == id && d.output) {
      defaultOutput = id;
      return true;
    }
  return false;
}

Result<std::unique_ptr<platform::AudioInput>> FakeAudioSystem::makeAudioInput(const platform::AudioCaptureDevice& d) {
  madeInputs.push_back(d.uniqueID);
  if (failingInputs.count(d.uniqueID)) return Error::make("FakeAudio", -1, "device refused");
  std::unique_ptr<platform::AudioInput> input = std::make_unique<FakeAudioInput>(d);
  return input;
}

}  // namespace kx::testing
