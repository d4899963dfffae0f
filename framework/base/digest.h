#pragma once
// Digests (mbedtls) and secure randomness (libsodium).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

std::array<uint8_t, 16> md5(const void* data, size_t size);
std::array<uint8_t, 20> sha1(const void* data, size_t size);
std::array<uint8_t, 64> sha512(const void* data, size_t size);
inline std::array<uint8_t, 16> md5(std::string_view s) { return md5(s.data(), s.size()); }

std::string hexLower(const uint8_t* data, size_t size);
std::string hexUpper(const uint8_t* data, size_t size);
template <size_t N>
std::string hexLower(const std::array<uint8_t, N>& a) { return hexLower(a.data(), N); }
inline std::string hexLower(const std::vector<uint8_t>& v) { return hexLower(v.data(), v.size()); }
// Decodes hex text (either case); empty optional on a bad digit or odd length.
bool hexDecode(std::string_view hex, std::vector<uint8_t>& out);

// Fills with cryptographically secure random bytes.
void randomBytes(void* out, size_t size);
std::vector<uint8_t> randomBytes(size_t size);
uint32_t randomUniform(uint32_t upperBound);

// Overwrites memory in a way the compiler cannot drop.
void secureZero(void* p, size_t size);

}  // namespace kx
