/*
 * Builds the mirror stream's wire bytes. baseHeader fills a zeroed 128-byte header with the
 * length, type and time fields, and codec or frame then add the size fields. The codec and frame
 * builders put that header in front of their payload, while audio datagrams carry a 12-byte
 * big-endian header instead. Key frames are partly encrypted in place under a KeyFrameAesSession
 * whose IV every call advances, so calls must come in send order.
 */
#include "mirror/CorvexMirrorPackets.h"

#include <cmath>
#include <cstring>

#include "base/digest.h"
#include "crypto/ZWSslWrapperTool.h"
#include "log/ZWNLog.h"

namespace {

// Header fields are little-endian; putBE16 and putBE32 serve the codec record lengths and the
// audio header.
void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void putFloat(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  putLE32(p, bits);
}

void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Zero-initialised, so any byte that neither this nor codec or frame writes stays 0.
std::array<uint8_t, CorvexMirrorPacketHeader::kSize> baseHeader(uint32_t payloadLength, const uint8_t type[4],
                                                                 double unixSeconds) {
  std::array<uint8_t, CorvexMirrorPacketHeader::kSize> h{};
  putLE32(&h[0], payloadLength);
  std::memcpy(&h[4], type, 4);
  auto t = CorvexMirrorPacketHeader::timeFields(unixSeconds);
  putLE32(&h[8], t.fraction);
  putLE32(&h[12], t.seconds);
  return h;
}

}  // namespace

// Truncates to whole microseconds, then seconds = us / 10^6 and fraction = remainder × 2^32 /
// 10^6. For 1700000000.25 the remainder 250000 gives 1073741824.
CorvexMirrorPacketHeader::Time CorvexMirrorPacketHeader::timeFields(double unixSeconds) {
  int64_t us = static_cast<int64_t>(unixSeconds * 1000000.0);
  Time t;
  t.seconds = static_cast<uint32_t>(us / 1000000);
  t.fraction = static_cast<uint32_t>(static_cast<double>(us % 1000000) * 4294.967296);
  return t;
}

std::array<uint8_t, CorvexMirrorPacketHeader::kSize> CorvexMirrorPacketHeader::codec(uint32_t payloadLength, float w,
                                                                                    float h, double unixSeconds) {
  static const uint8_t type[4] = {0x01, 0x00, 0x06, 0x01};
  auto hdr = baseHeader(payloadLength, type, unixSeconds);
  volatile float ratio = w / h;  // single precision, as the receiver computes it
  // H is the height recomputed from the float ratio and truncated: 1920 / (1920 / 1080) gives back
  // 1080, so offset 52, (h - H) / 2, is 0. Had the result landed just under h, H would be h - 1
  // and offset 52 would be 0.5.
  float H = std::trunc(static_cast<float>(w / ratio));
  putFloat(&hdr[16], w);
  putFloat(&hdr[20], h);
  putFloat(&hdr[40], w);
  putFloat(&hdr[44], h);
  putFloat(&hdr[48], (w - w) * 0.5f);
  putFloat(&hdr[52], (h - H) * 0.5f);
  putFloat(&hdr[56], w);
  putFloat(&hdr[60], H);
  return hdr;
}

std::array<uint8_t, CorvexMirrorPacketHeader::kSize> CorvexMirrorPacketHeader::frame(uint32_t payloadLength,
                                                                                    double unixSeconds) {
  static const uint8_t type[4] = {0, 0, 0, 0};
  auto hdr = baseHeader(payloadLength, type, unixSeconds);
  // Unlike codec, these sizes are written as 32-bit integers, not floats; offsets 48 and 52 stay
  // 0.
  for (size_t off : {16, 40, 56}) putLE32(&hdr[off], 1920);
  for (size_t off : {20, 44, 60}) putLE32(&hdr[off], 1080);
  return hdr;
}

std::optional<kx::Bytes> CorvexMirrorCodecPacket::build(const kx::Bytes& sps, const kx::Bytes& pps, float width,
                                                        float height, double unixSeconds) {
  // Profile, constraints and level are read from SPS bytes 5 to 7.
  if (sps.size() < 8 || pps.size() < 5) {
    ZWNLOG(ZWNLogLevelError, "codec packet skipped: sps %zd bytes, pps %zd bytes", sps.size(), pps.size());
    return std::nullopt;
  }
  // Lengths without the 4-byte start codes; the size checks above make S at least 4 and P at least
  // 1.
  size_t S = sps.size() - 4, P = pps.size() - 4;
  if (S > 255 || P > 255) {
    ZWNLOG(ZWNLogLevelError, "codec packet skipped: sps %zd bytes, pps %zd bytes exceed the length fields", S, P);
    return std::nullopt;
  }
  // 8 bytes come before the SPS and 3 before the PPS: a 29-byte SPS and an 8-byte PPS give S = 25,
  // P = 4, a payload of 40 and a 168-byte packet.
  uint32_t payload = static_cast<uint32_t>(S + P + 11);
  kx::Bytes out(CorvexMirrorPacketHeader::kSize + payload);
  auto hdr = CorvexMirrorPacketHeader::codec(payload, width, height, unixSeconds);
  std::memcpy(out.data(), hdr.data(), hdr.size());
  uint8_t* p = out.data() + CorvexMirrorPacketHeader::kSize;
  p[0] = 0x01;
  p[1] = sps[5];
  p[2] = sps[6];
  p[3] = sps[7];
  p[4] = 0xFF;
  p[5] = 0xE1;
  putBE16(p + 6, static_cast<uint16_t>(S));
  std::memcpy(p + 8, sps.data() + 4, S);
  p[8 + S] = 0x01;
  putBE16(p + 9 + S, static_cast<uint16_t>(P));
  std::memcpy(p + 11 + S, pps.data() + 4, P);
  return out;
}

kx::Bytes CorvexMirrorFramePacket::build(const kx::Bytes& payload, double unixSeconds) {
  kx::Bytes out(CorvexMirrorPacketHeader::kSize + payload.size());
  auto hdr = CorvexMirrorPacketHeader::frame(static_cast<uint32_t>(payload.size()), unixSeconds);
  std::memcpy(out.data(), hdr.data(), hdr.size());
  if (!payload.empty()) std::memcpy(out.data() + CorvexMirrorPacketHeader::kSize, payload.data(), payload.size());
  return out;
}

// Both counters advance before being written, and both wrap: sn 65535 becomes 0, and startPts
// 0xFFFFFFFF - 100 becomes 379. Bytes 8 to 11 stay 0.
kx::Bytes CorvexMirrorAudioPacket::build(const uint8_t* accessUnit, size_t size, uint16_t& sn, uint32_t& startPts) {
  ++sn;
  startPts += 480;
  kx::Bytes out(12 + size);
  out[0] = 0x80;
  out[1] = 0x60;
  putBE16(&out[2], sn);
  putBE32(&out[4], startPts);
  if (size) std::memcpy(out.data() + 12, accessUnit, size);
  return out;
}

KeyFrameAesSession::KeyFrameAesSession() { mbedtls_aes_init(&aes_); }

KeyFrameAesSession::~KeyFrameAesSession() {
  mbedtls_aes_free(&aes_);
  kx::secureZero(key_, sizeof key_);
  kx::secureZero(iv_, sizeof iv_);
}

std::shared_ptr<KeyFrameAesSession> KeyFrameAesSession::make(const std::string& keyText,
                                                             const std::string& streamTimeText) {
  // Built with new because the constructor is private; on either failure the session is dropped,
  // and its destructor wipes any key or IV already written.
  std::shared_ptr<KeyFrameAesSession> s(new KeyFrameAesSession());
  if (icrypt_get_key_iv(reinterpret_cast<const uint8_t*>(streamTimeText.data()), static_cast<int>(streamTimeText.size()),
                        reinterpret_cast<const uint8_t*>(keyText.data()), static_cast<int>(keyText.size()), s->key_,
                        16, s->iv_, 16) != 1)
    return nullptr;
  if (mbedtls_aes_setkey_enc(&s->aes_, s->key_, 128) != 0) return nullptr;
  return s;
}

bool ZWKeyFramesEncryTool::keyFramesEncry(kx::Bytes& data, KeyFrameAesSession* session) {
  if (!session) return false;
  int32_t L = static_cast<int32_t>(data.size());
  // Half the bytes after the 5-byte prefix, in whole 16-byte blocks: L = 37 gives 16, 68 gives 16,
  // 69 gives 32 and 1005 gives 496. Below 37 nothing is encrypted and the chain is left as it was.
  int32_t n = L >= 37 ? ((L - 5) / 32) * 16 : 0;
  if (n <= 0) return true;
  // Serialises calls on the shared IV, which each call advances for the next.
  std::lock_guard lock(session->mutex_);
  return zw_aes_crypt_cbc(&session->aes_, session->key_, session->iv_, data.data() + 5, static_cast<size_t>(n),
                          data.data() + 5) == 1;
}
