/*
 * Computes MD5, SHA-1 and SHA-512 digests through mbedtls, converts bytes to and from hex text,
 * and draws random bytes and bounded random numbers from libsodium. Every random call first passes
 * through ensureSodium, which initializes the library once per process and aborts if that fails.
 */
#include "base/digest.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha512.h>
#include <sodium.h>

#include <cstdlib>

namespace kx {

namespace {
void ensureSodium() {
  // The static local runs sodium_init exactly once, even when several threads call first at the
  // same time; a negative result means initialization failed.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secure random source: nothing safe can continue
}
}  // namespace

std::array<uint8_t, 16> md5(const void* data, size_t size) {
  std::array<uint8_t, 16> out{};
  mbedtls_md5_ret(static_cast<const unsigned char*>(data), size, out.data());
  return out;
}

std::array<uint8_t, 20> sha1(const void* data, size_t size) {
  std::array<uint8_t, 20> out{};
  mbedtls_sha1_ret(static_cast<const unsigned char*>(data), size, out.data());
  return out;
}

std::array<uint8_t, 64> sha512(const void* data, size_t size) {
  std::array<uint8_t, 64> out{};
  // The final 0 selects SHA-512 rather than SHA-384.
  mbedtls_sha512_ret(static_cast<const unsigned char*>(data), size, out.data(), 0);
  return out;
}

static std::string hex(const uint8_t* d, size_t n, const char* digits) {
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so the byte 0xA5 becomes 'a' then '5'.
    s[2 * i] = digits[d[i] >> 4];
    s[2 * i + 1] = digits[d[i] & 15];
  }
  return s;
}

std::string hexLower(const uint8_t* data, size_t size) { return hex(data, size, "0123456789abcdef"); }
std::string hexUpper(const uint8_t* data, size_t size) { return hex(data, size, "0123456789ABCDEF"); }

bool hexDecode(std::string_view h, std::vector<uint8_t>& out) {
  if (h.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Because out is cleared before decoding, a bad digit leaves only the bytes decoded before it;
  // empty input returns true with out empty.
  out.clear();
  out.reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  return true;
}

void randomBytes(void* out, size_t size) {
  if (size == 0) return;  // an empty buffer may have no address at all
  ensureSodium();
  randombytes_buf(out, size);
}

std::vector<uint8_t> randomBytes(size_t size) {
  std::vector<uint8_t> v(size);
  randomBytes(v.data(), size);
  return v;
}

uint32_t randomUniform(uint32_t upperBound) {
  ensureSodium();
  // Returns a value from 0 to upperBound - 1.
  return randombytes_uniform(upperBound);
}

void secureZero(void* p, size_t size) { sodium_memzero(p, size); }

}  // namespace kx
