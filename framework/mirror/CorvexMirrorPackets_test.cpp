/*
 * Checks the packet builders and key-frame encryption against independently computed values: the
 * header time fields, the codec record byte by byte, the fixed frame sizes, and the audio counters
 * and their wrap-around. It also checks the encrypted span and CBC chaining against a plain
 * mbedtls reference.
 */
#include "mirror/CorvexMirrorPackets.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/digest.h"
#include "crypto/pairing_settings.h"
#include "testing/test_env.h"

namespace {

// Only the top byte is widened before the shift by 24, so the int-promoted byte cannot shift into
// the sign bit.
uint32_t le32(const kx::Bytes& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t(b[off + 3]) << 24);
}

float lef(const kx::Bytes& b, size_t off) {
  uint32_t v = le32(b, off);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// A start code followed by bodyLength bytes that begin with first, so size() - 4 == bodyLength;
// nal(25, ...) gives the S = 25 that the record's length field then shows.
kx::Bytes nal(size_t bodyLength, uint8_t first) {
  kx::Bytes b = {0, 0, 0, 1, first};
  for (size_t i = 1; i < bodyLength; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

}  // namespace

TEST(MirrorPackets, HeaderTimeFields) {
  auto t = CorvexMirrorPacketHeader::timeFields(1700000000.25);
  EXPECT_EQ(t.seconds, 1700000000u);
  EXPECT_EQ(t.fraction, 1073741824u);  // a quarter second in units of 2^-32 s
  // Whole seconds leave no remainder, so the fraction is 0.
  EXPECT_EQ(CorvexMirrorPacketHeader::timeFields(5.0).fraction, 0u);
}

TEST(MirrorPackets, CodecPacketLayout) {
  kx::Bytes sps = nal(25, 0x67), pps = nal(4, 0x68);
  sps[5] = 0x64;
  sps[6] = 0x00;
  sps[7] = 0x28;
  auto p = CorvexMirrorCodecPacket::build(sps, pps, 1920, 1080, 1700000000.5);
  ASSERT_TRUE(p);
  // 128 header bytes plus 8 + 25 + 3 + 4 record bytes.
  ASSERT_EQ(p->size(), 168u);
  EXPECT_EQ(le32(*p, 0), 40u);
  EXPECT_EQ(kx::Bytes(p->begin() + 4, p->begin() + 8), (kx::Bytes{1, 0, 6, 1}));
  EXPECT_EQ(le32(*p, 12), 1700000000u);
  // The little-endian single-precision bits of 1920 and 1080.
  EXPECT_EQ(kx::Bytes(p->begin() + 16, p->begin() + 24), (kx::Bytes{0, 0, 0xF0, 0x44, 0, 0, 0x87, 0x44}));
  for (size_t off : {40u, 56u}) EXPECT_EQ(lef(*p, off), 1920.f);
  for (size_t off : {44u, 60u}) EXPECT_EQ(lef(*p, off), 1080.f);
  EXPECT_EQ(lef(*p, 48), 0.f);
  EXPECT_EQ(lef(*p, 52), 0.f);
  for (size_t i = 24; i < 40; ++i) EXPECT_EQ((*p)[i], 0) << i;
  for (size_t i = 64; i < 128; ++i) EXPECT_EQ((*p)[i], 0) << i;
  const uint8_t* c = p->data() + 128;
  EXPECT_EQ(kx::Bytes(c, c + 8), (kx::Bytes{0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 25}));
  EXPECT_EQ(kx::Bytes(c + 8, c + 33), kx::Bytes(sps.begin() + 4, sps.end()));
  EXPECT_EQ(kx::Bytes(c + 33, c + 36), (kx::Bytes{0x01, 0x00, 4}));
  EXPECT_EQ(kx::Bytes(c + 36, c + 40), kx::Bytes(pps.begin() + 4, pps.end()));
}

TEST(MirrorPackets, CodecPacketRefusesWhatItsLengthFieldsCannotHold) {
  kx::testing::LogCapture log;
  // A 256-byte SPS or PPS exceeds the limit, and a 5-byte SPS is too short to read bytes 5 to 7.
  // Each refusal logs one line, hence 3, while 255 and 255 are accepted.
  EXPECT_FALSE(CorvexMirrorCodecPacket::build(nal(256, 0x67), nal(4, 0x68), 1920, 1080, 0));
  EXPECT_FALSE(CorvexMirrorCodecPacket::build(nal(25, 0x67), nal(256, 0x68), 1920, 1080, 0));
  EXPECT_FALSE(CorvexMirrorCodecPacket::build(kx::Bytes{0, 0, 0, 1, 0x67}, nal(4, 0x68), 1920, 1080, 0));
  EXPECT_TRUE(CorvexMirrorCodecPacket::build(nal(255, 0x67), nal(255, 0x68), 1920, 1080, 0));
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(MirrorPackets, FramePacketAlwaysSays1920x1080) {
  kx::Bytes payload(1000, 0xAB);
  auto p = CorvexMirrorFramePacket::build(payload, 1700000000.0);
  ASSERT_EQ(p.size(), 1128u);
  EXPECT_EQ(le32(p, 0), 1000u);
  EXPECT_EQ(le32(p, 4), 0u);
  for (size_t off : {16u, 40u, 56u}) EXPECT_EQ(le32(p, off), 1920u);
  for (size_t off : {20u, 44u, 60u}) EXPECT_EQ(le32(p, off), 1080u);
  EXPECT_EQ(le32(p, 48), 0u);
  EXPECT_EQ(le32(p, 52), 0u);
  EXPECT_EQ(kx::Bytes(p.begin() + 128, p.end()), payload);
}

TEST(MirrorPackets, AudioDatagramsCountFromOneAndWrap) {
  uint16_t sn = 0;
  uint32_t pts = 480;
  uint8_t au[3] = {9, 8, 7};
  auto a = CorvexMirrorAudioPacket::build(au, 3, sn, pts);
  // sn starts at 0 and pts at 480, so the first datagram carries 1 and 960 (03 C0).
  EXPECT_EQ(a, (kx::Bytes{0x80, 0x60, 0, 1, 0, 0, 0x03, 0xC0, 0, 0, 0, 0, 9, 8, 7}));
  auto b = CorvexMirrorAudioPacket::build(au, 3, sn, pts);
  EXPECT_EQ(b[3], 2);
  EXPECT_EQ((b[6] << 8) | b[7], 1440);
  sn = 65535;
  // 65535 + 1 wraps sn to 0, and 0xFFFFFFFF - 100 + 480 wraps pts to 379.
  pts = 0xFFFFFFFFu - 100;
  auto c = CorvexMirrorAudioPacket::build(au, 3, sn, pts);
  EXPECT_EQ(sn, 0);
  EXPECT_EQ(c[2], 0);
  EXPECT_EQ(c[3], 0);
  EXPECT_EQ(pts, 379u);
}

TEST(KeyFrameEncryption, SpanAndChaining) {
  kx::testing::ScopedSettingsRoot root;
  std::string agent = kZWCorvexClientAgent(), stamp = "1700000000";
  auto session = KeyFrameAesSession::make(agent, stamp);
  ASSERT_TRUE(session);

  // Independent reference: the key and IV derived as the receiver derives
  // them, and plain AES-CBC over the expected spans.
  uint8_t mask = kx::pairing::keyFrameMaskByte();
  // The key is the md5 of the agent text and the IV the md5 of the stamp, each XORed byte by byte
  // with the mask byte.
  auto key = kx::md5(agent), iv = kx::md5(stamp);
  for (auto& b : key) b ^= mask;
  for (auto& b : iv) b ^= mask;
  mbedtls_aes_context ref;
  mbedtls_aes_init(&ref);
  mbedtls_aes_setkey_enc(&ref, key.data(), 128);

  struct Case {
    size_t length;
    size_t encrypted;
  } cases[] = {{36, 0}, {37, 16}, {1005, 496}, {5, 0}, {0, 0}, {68, 16}, {69, 32}};
  for (auto& c : cases) {
    kx::Bytes data(c.length);
    for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(i * 7);
    kx::Bytes expected = data;
    if (c.encrypted)
      mbedtls_aes_crypt_cbc(&ref, MBEDTLS_AES_ENCRYPT, c.encrypted, iv.data(), expected.data() + 5, expected.data() + 5);
    ASSERT_TRUE(ZWKeyFramesEncryTool::keyFramesEncry(data, session.get()));
    EXPECT_EQ(data, expected) << "length " << c.length;
  }
  mbedtls_aes_free(&ref);

  kx::Bytes frame(100, 1);
  // Without a session the call fails and the frame is left as it was.
  EXPECT_FALSE(ZWKeyFramesEncryTool::keyFramesEncry(frame, nullptr));
  EXPECT_EQ(frame, kx::Bytes(100, 1));
}
