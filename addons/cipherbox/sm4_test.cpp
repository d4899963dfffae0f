/*
 * Tests the cipher against the standard's published block vectors, checks that key and IV are
 * wiped after each call, and covers the refusals. ECB of a whole 16-byte block yields that block's
 * raw encryption as the first half of its 32-byte output, which is how the vectors are checked.
 */
#include "cipherbox/sm4.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string FromHex(const char* hex) {
  std::string out;
  // Reads hex digits in pairs; a trailing odd digit is dropped.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// One raw block: ECB of a whole block puts it first, before the padding block.
std::string EncryptBlock(sm4& c, const std::string& key, const std::string& block) {
  c.setType(sm4::ECB);
  c.setKey(key);
  c.setIv(std::string(16, '\0'));
  uint8_t* out = nullptr;
  size_t n = 0;
  // A 16-byte input gives 32 bytes; only the first 16 are kept, and the padding block is
  // discarded.
  EXPECT_TRUE(c.encrypt(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &out, &n));
  std::string first(reinterpret_cast<char*>(out), 16);
  std::free(out);
  return first;
}

TEST(Sm4, StandardVectors) {
  const std::string key = FromHex("0123456789abcdeffedcba9876543210");
  sm4 c;
  std::string block = EncryptBlock(c, key, key);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(block.data()), 16), "681edf34d206965e86b3e94f536e4246");
  // The standard's second example: the same block encrypted 1,000,000 times.
  block = key;
  // Each pass sets type, key and IV again inside EncryptBlock, since every encryption wipes them.
  for (int i = 0; i < 1000000; ++i) block = EncryptBlock(c, key, block);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(block.data()), 16), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4, KeyAndIvAreWipedAfterEveryCall) {
  sm4 c;
  const std::string key(16, 'k'), iv(16, 'i'), data = "secret";
  c.setType(sm4::CBC);
  c.setKey(key);
  c.setIv(iv);
  std::string once = c.encrypt(data);
  ASSERT_EQ(once.size(), 16u);
  // Without setting them again the next call has no key material to use.
  EXPECT_EQ(c.encrypt(data), "");
  c.setKey(key);
  EXPECT_EQ(c.encrypt(data), "") << "the IV was wiped as well";
  c.setKey(key);
  c.setIv(iv);
  // The same key and IV give the same output, so the ciphertext depends only on what was set for
  // that call.
  EXPECT_EQ(c.encrypt(data), once);
  c.setKey(key);
  c.setIv(iv);
  EXPECT_EQ(c.decrypt(once), data);
}

TEST(Sm4, ByteStringFormsAndRefusals) {
  sm4 c;
  const std::string key(16, 'k'), iv(16, 'i');
  auto arm = [&] {
    c.setType(sm4::CBC);
    c.setKey(key);
    c.setIv(iv);
  };
  arm();
  EXPECT_EQ(c.encrypt(std::string()), "") << "the byte-string form gives nothing for empty input";
  arm();
  // 17 bytes are not whole blocks.
  EXPECT_EQ(c.decrypt(std::string(17, 'x')), "");
  arm();
  EXPECT_EQ(c.decrypt(std::string()), "");
  // out and n start non-null and nonzero, so the assertions show that the failure path resets
  // both.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t n = 99;
  c.setKey(std::string(15, 'k'));
  c.setIv(iv);
  // A 15-byte key is refused.
  EXPECT_FALSE(c.encrypt(reinterpret_cast<const uint8_t*>("x"), 1, &out, &n));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0u);
}

}  // namespace
