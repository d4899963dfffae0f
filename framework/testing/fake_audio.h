#pragma once
// A scripted audio system: devices with names, outputs, a default output,
// failing queries on demand, capture devices whose inputs tests feed by hand.
#include <map>
#include <mutex>
#include <set>

#include "platform/audio_system.h"

namespace kx::testing {

class FakeAudioSystem final : public platform::AudioSystem {
 public:
  struct Device {
    uint32_t id;
    std::string name;
    bool output = true;
    bool nameFails = false;
    bool streamQueryFails = false;
  };
  std::vector<Device> devices;
  uint32_t defaultOutput = 0;
  std::vector<platform::AudioCaptureDevice> capture;
  std::set<std::string> failingInputs;
  std::vector<std::string> madeInputs;  // uniqueIDs, in order

  std::vector<uint32_t> deviceIDs() override;
  std::optional<uint32_t> outputStreamCount(uint32_t id) override;
  std::optional<std::string> deviceName(uint32_t id) override;
  std::optional<uint32_t> defaultOutputDevice() override;
  bool setDefaultOutputDevice(uint32_t id) override;
  std::optional<double> outputVolume() override { return volume; }
  bool setOutputVolume(double v) override {
    volume = v;
    return true;
  }
  std::optional<bool> outputMuted() override { return muted; }
  bool setOutputMuted(bool m) override {
    muted = m;
    return true;
  }
  uint64_t addChangeListener(ChangeListener) override { return 1; }
  void removeChangeListener(uint64_t) override {}
  std::vector<platform::AudioCaptureDevice> captureDevices() override { return capture; }
  Result<std::unique_ptr<platform::AudioInput>> makeAudioInput(const platform::AudioCaptureDevice& d) override;

  double volume = 1;
  bool muted = false;
};

// An audio input whose blocks the test hands over.
class FakeAudioInput final : public platform::AudioInput {
 public:
  explicit FakeAudioInput(platform::AudioCaptureDevice d) : device_(std::move(d)) {}
  const platform::AudioCaptureDevice& device() const override { return device_; }
  void setSampleHandler(SerialQueue* q, SampleHandler h) override {
    queue_ = q;
    handler_ = std::move(h);
  }
  bool startRunning() override {
    running_ = true;
    return true;
  }
  void stopRunning() override { running_ = false; }
  bool running() const { return running_; }
  // Hands one block over on the queue and waits for it.
  void emitAndWait(std::shared_ptr<const platform::AudioSampleBuffer> b) {
    if (queue_ && handler_ && running_) queue_->sync([&] { handler_(b); });
  }

 private:
  platform::AudioCaptureDevice device_;
  SerialQueue* queue_ = nullptr;
  SampleHandler handler_;
  bool running_ = false;
};

}  // namespace kx::testing
