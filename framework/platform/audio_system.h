#pragma once
// The audio system as the output switcher and the recorder expect it: a list
// of devices with unsigned identifiers (0 = no device), which of them have
// outputs, their names, the default output with its volume and mute and a
// change listener, and sound capture from a capture device.
// The PulseAudio backend (pulse_audio.cpp) serves the process; tests may swap
// in another.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/run_loop.h"

namespace kx::platform {

// One block of captured sound: 16-bit signed little-endian PCM, interleaved.
struct AudioSampleBuffer {
  static constexpr int kSampleRate = 44100;
  static constexpr int kChannels = 2;
  std::vector<int16_t> samples;
  double presentationTime = 0;
  size_t frameCount() const { return samples.size() / kChannels; }
};

struct AudioCaptureDevice {
  std::string uniqueID;       // the backend's own name of the source
  std::string localizedName;  // what users see; a loopback device bears its output's name
  std::string description() const { return localizedName; }
};

class AudioInput {
 public:
  using SampleHandler = std::function<void(std::shared_ptr<const AudioSampleBuffer>)>;
  virtual ~AudioInput() = default;
  virtual const AudioCaptureDevice& device() const = 0;
  virtual void setSampleHandler(SerialQueue* queue, SampleHandler handler) = 0;
  virtual bool startRunning() = 0;
  // Returns once no further block will be handed over.
  virtual void stopRunning() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Every device, outputs and inputs, in the system's order.
  virtual std::vector<uint32_t> deviceIDs() = 0;
  // Number of output streams; none when the query fails.
  virtual std::optional<uint32_t> outputStreamCount(uint32_t deviceID) = 0;
  virtual std::optional<std::string> deviceName(uint32_t deviceID) = 0;
  virtual std::optional<uint32_t> defaultOutputDevice() = 0;
  // False when the system refuses the device (unknown or not an output).
  virtual bool setDefaultOutputDevice(uint32_t deviceID) = 0;

  // Volume of the default output, 0 … 1, and its mute state.
  virtual std::optional<double> outputVolume() = 0;
  virtual bool setOutputVolume(double volume) = 0;
  virtual std::optional<bool> outputMuted() = 0;
  virtual bool setOutputMuted(bool muted) = 0;
  // Called (on a thread of the backend) after the default output changes or
  // the volume or mute of an output changes.
  using ChangeListener = std::function<void()>;
  virtual uint64_t addChangeListener(ChangeListener listener) = 0;
  virtual void removeChangeListener(uint64_t token) = 0;

  // Capture devices in the system's order.
  virtual std::vector<AudioCaptureDevice> captureDevices() = 0;
  virtual Result<std::unique_ptr<AudioInput>> makeAudioInput(const AudioCaptureDevice& device) = 0;
};

// The process's audio system: PulseAudio unless a test replaced it.
AudioSystem& audioSystem();
void setAudioSystemForTesting(std::shared_ptr<AudioSystem> system);

}  // namespace kx::platform
