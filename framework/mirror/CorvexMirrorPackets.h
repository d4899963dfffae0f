#pragma once
// The bytes of the mirror streams: the 128-byte header in front of every video
// payload, the codec packet (avcC record), the frame packet, the RTP audio
// datagram, and the partial AES-128-CBC encryption of key frames. Receivers
// read exactly these layouts.
#include <mbedtls/aes.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"

struct CorvexMirrorPacketHeader {
  static constexpr size_t kSize = 128;
  // The time fields of a packet built at Unix time t (seconds).
  struct Time {
    uint32_t seconds;
    uint32_t fraction;  // sub-second part in units of 2^-32 s
  };
  static Time timeFields(double unixSeconds);
  // A codec packet's header: sizes as single-precision values.
  static std::array<uint8_t, kSize> codec(uint32_t payloadLength, float width, float height, double unixSeconds);
  // A frame packet's header: 1920 x 1080 whatever the capture size is.
  static std::array<uint8_t, kSize> frame(uint32_t payloadLength, double unixSeconds);
};

struct CorvexMirrorCodecPacket {
  // sps and pps each begin with the start code 00 00 00 01. None (logged) when
  // a NAL unit is too short or longer than the 255 bytes its length field holds.
  static std::optional<kx::Bytes> build(const kx::Bytes& sps, const kx::Bytes& pps, float width, float height,
                                        double unixSeconds);
};

struct CorvexMirrorFramePacket {
  static kx::Bytes build(const kx::Bytes& payload, double unixSeconds);
};

struct CorvexMirrorAudioPacket {
  // Increments sn by 1 and startPts by 480 first, then writes them.
  static kx::Bytes build(const uint8_t* accessUnit, size_t size, uint16_t& sn, uint32_t& startPts);
};

// The key-frame cipher state of one stream set-up: the AES-128 key schedule,
// the key, and the running CBC chaining value. Key frames are encrypted one at
// a time under its lock, in the order they are sent; the key and IV are wiped
// when the session goes away and never logged.
class KeyFrameAesSession {
 public:
  // Key from the client agent text, IV from the stream-time text (the decimal
  // Unix seconds sent in the video SETUP). None when derivation fails.
  static std::shared_ptr<KeyFrameAesSession> make(const std::string& keyText, const std::string& streamTimeText);
  ~KeyFrameAesSession();
  KeyFrameAesSession(const KeyFrameAesSession&) = delete;
  KeyFrameAesSession& operator=(const KeyFrameAesSession&) = delete;

 private:
  friend class ZWKeyFramesEncryTool;
  KeyFrameAesSession();
  std::mutex mutex_;
  mbedtls_aes_context aes_;
  uint8_t key_[16];
  uint8_t iv_[16];
};

class ZWKeyFramesEncryTool {
 public:
  // Encrypts the span [5, 5 + n) of the payload in place, n = ((L - 5) / 32) * 16,
  // continuing the session's CBC chain. False (nothing changed) without a
  // session: such a frame must be dropped, never sent plain.
  static bool keyFramesEncry(kx::Bytes& data, KeyFrameAesSession* session);
};
