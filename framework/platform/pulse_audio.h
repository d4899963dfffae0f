#pragma once
// The PulseAudio backend of the audio layer. Devices are sinks (identifier =
// sink index + 1) followed by the sources that are not monitors (identifier =
// 0x40000000 | (source index + 1)); 0 stays "no device". A device's name is
// its description. Every sink's monitor is a capture device; the monitor of a
// virtual sink (a null sink or any other sink without the hardware flag) bears
// the sink's name, which is what makes it a loopback device. A hardware sink's
// monitor keeps its own description ("Monitor of ...").
// Requests wait at most a few seconds for the server, so a stuck server gives
// an error instead of a hang.
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_system.h"

namespace kx::platform {

struct PulseConnection;

class PulseAudioSystem final : public AudioSystem {
 public:
  static constexpr uint32_t kSourceFlag = 0x40000000;
  // An empty server means libpulse's default (PULSE_SERVER, then the user's runtime folder).
  explicit PulseAudioSystem(std::string server = {});
  ~PulseAudioSystem() override;

  std::vector<uint32_t> deviceIDs() override;
  std::optional<uint32_t> outputStreamCount(uint32_t deviceID) override;
  std::optional<std::string> deviceName(uint32_t deviceID) override;
  std::optional<uint32_t> defaultOutputDevice() override;
  bool setDefaultOutputDevice(uint32_t deviceID) override;
  std::optional<double> outputVolume() override;
  bool setOutputVolume(double volume) override;
  std::optional<bool> outputMuted() override;
  bool setOutputMuted(bool muted) override;
  uint64_t addChangeListener(ChangeListener listener) override;
  void removeChangeListener(uint64_t token) override;
  std::vector<AudioCaptureDevice> captureDevices() override;
  Result<std::unique_ptr<AudioInput>> makeAudioInput(const AudioCaptureDevice& device) override;

 private:
  std::shared_ptr<PulseConnection> connection();

  std::string server_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> conn_;
  struct Listeners;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace kx::platform
