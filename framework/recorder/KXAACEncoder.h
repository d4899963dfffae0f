#pragma once
// KXAACEncoder: the recorder's sound path. Captured PCM (16-bit stereo,
// 44 100 Hz, interleaved, little-endian) is scaled by the volume of the
// system's default output (silence when muted or while the cast is
// suspended), gathered into blocks of one AAC-ELD frame (480 stereo frames,
// 1920 bytes), encoded with fdk-aac and handed to the delegate one raw access
// unit at a time.
//
// The gathering buffer is bounded (16 384 bytes): a chunk that does not fit in
// the room left is dropped with a log line rather than written past the end.
//
// Threads: initAudioEncoder and the listener calls on the recorder's main
// thread, audioEncoder on its audio queue (never at the same time as
// initAudioEncoder, which the recorder calls while capture is stopped). The
// volume is one atomic written by the change listener on the audio system's
// notification thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/value.h"

struct AACENCODER;

namespace kx {

// The default output's volume and mute, as the gain needs them.
class KXAudioVolumeSource {
 public:
  virtual ~KXAudioVolumeSource() = default;
  // None when there is no default output (or it cannot be read).
  virtual std::optional<uint32_t> defaultOutputDevice() = 0;
  // Volume of the default output, 0 … 1.
  virtual std::optional<double> outputVolume() = 0;
  virtual std::optional<bool> outputMuted() = 0;
  // Called after the default output or its volume or mute changes, on a
  // thread of the audio system. 0 when the listener could not be added.
  virtual uint64_t addChangeListener(std::function<void()> listener) = 0;
  virtual void removeChangeListener(uint64_t token) = 0;
};

class KXAACEncoderDelegate {
 public:
  virtual ~KXAACEncoderDelegate() = default;
  // One raw AAC-ELD access unit (no ADTS or LATM framing).
  virtual void gotAudioAACEncodedData(const Bytes& data) { (void)data; }
};

class KXAACEncoder {
 public:
  static constexpr int kAudioObjectType = 39;  // AAC-ELD
  static constexpr int kBitrate = 192000;
  static constexpr int kSampleRate = 44100;
  static constexpr int kChannels = 2;
  static constexpr int kAfterburner = 1;
  // fdk-aac 2.0 no longer accepts 8 (low delay, full bit reservoir); 0 is
  // constant bit rate, which for ELD keeps a small bit reservoir.
  static constexpr int kBitrateMode = 0;
  static constexpr int kGranuleLength = 480;
  static constexpr size_t kSendBufferSize = 16384;
  static constexpr size_t kOutputBufferSize = 2048;
  // Bytes per block: channels × frame length × 2.
  static constexpr size_t kBlockSize = size_t(kChannels) * kGranuleLength * 2;

  explicit KXAACEncoder(std::shared_ptr<KXAudioVolumeSource> volumeSource,
                        std::weak_ptr<KXAACEncoderDelegate> delegate = {});
  ~KXAACEncoder();
  KXAACEncoder(const KXAACEncoder&) = delete;
  KXAACEncoder& operator=(const KXAACEncoder&) = delete;

  void setDelegate(std::weak_ptr<KXAACEncoderDelegate> delegate) { delegate_ = std::move(delegate); }

  // Opens a new encoder (replacing the previous one). 0 when it is open, the
  // fdk-aac error of the failing step otherwise.
  int32_t initAudioEncoder();
  // Gain, gathering and encoding of one captured chunk of PCM bytes.
  void audioEncoder(const uint8_t* pcm, size_t length, bool suspended);

  // Reads volume and mute of the default output into the gain.
  void updateSystemVolume();
  // Watches the default output's volume and mute; removal takes away exactly
  // the listener that was added.
  void systemVolumeAddListener();
  void systemVolumeRemoveListener();

  // The gain source: volume 0 … 1, 0 when muted, -1 until first read.
  double systemVolume() const { return shared_->volume.load(std::memory_order_relaxed); }
  bool isOpen() const { return handle_ != nullptr; }
  // The encoder's AudioSpecificConfig (what a decoder needs to set itself up).
  const Bytes& audioSpecificConfig() const { return asc_; }
  uint32_t frameLength() const { return frameLength_; }
  // A parameter of the open encoder as fdk-aac reports it (0 when closed).
  uint32_t encoderParameter(uint32_t parameterId) const;
  // PCM waiting for the next block.
  size_t sendPos() const { return sendPos_; }
  const uint8_t* pendingPCM() const { return sendbuf_.get(); }

 private:
  struct Shared {
    std::atomic<double> volume{-1.0};
    std::shared_ptr<KXAudioVolumeSource> source;
  };
  static void update(Shared& shared);
  void closeEncoder();
  void encodeBlock(const uint8_t* block, bool& endOfEncoding);

  std::shared_ptr<Shared> shared_;
  std::weak_ptr<KXAACEncoderDelegate> delegate_;
  AACENCODER* handle_ = nullptr;
  uint32_t frameLength_ = 0;
  Bytes asc_;
  std::unique_ptr<uint8_t[]> sendbuf_;
  size_t sendPos_ = 0;
  std::unique_ptr<uint8_t[]> outbuf_;
  uint64_t listenerToken_ = 0;
};

}  // namespace kx

using kx::KXAACEncoder;
