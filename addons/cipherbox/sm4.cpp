/*
 * Implements the SM4 block cipher with PKCS#7 padding in ECB or CBC mode for the `sm4` class.
 * ExpandKey turns the 16-byte key into 32 round keys, and CryptBlock runs one 16-byte block
 * through 32 rounds, using them forwards to encrypt and backwards to decrypt. The pointer forms of
 * encrypt and decrypt check the key, IV and length, then pad or unpad and chain the blocks into a
 * malloc'd result. The string forms wrap them. Every call of encrypt or decrypt, whether it
 * succeeds or fails, ends by wiping the key and IV, so setKey and setIv must come again before the
 * next call.
 */
#include "cipherbox/sm4.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Substitution table that Tau looks up once for each of a word's four bytes.
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// XORed into the four big-endian key words before the 32 schedule rounds.
constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK[i] bytes are (4i + j) * 7 mod 256, j = 0..3, big-endian.
constexpr std::array<uint32_t, 32> MakeCK() {
  std::array<uint32_t, 32> ck{};
  for (uint32_t i = 0; i < 32; ++i) {
    uint32_t v = 0;
    // For example, i = 0 gives bytes 0, 7, 14, 21, so the word is 0x00070e15; the mask wraps
    // larger products, so i = 9, j = 1 gives 259 & 0xFF = 3.
    for (uint32_t j = 0; j < 4; ++j) v = (v << 8) | (((4 * i + j) * 7) & 0xFF);
    ck[i] = v;
  }
  return ck;
}
// Built at compile time, so no table is computed at run time.
constexpr std::array<uint32_t, 32> kCK = MakeCK();

// Every caller passes n from 2 to 24, so neither shift reaches 32.
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t Tau(uint32_t a) {
  return (uint32_t(kSbox[a >> 24]) << 24) | (uint32_t(kSbox[(a >> 16) & 0xFF]) << 16) |
         (uint32_t(kSbox[(a >> 8) & 0xFF]) << 8) | uint32_t(kSbox[a & 0xFF]);
}

// Encryption-round transform: substitution followed by XOR of four rotations.
uint32_t RoundT(uint32_t x) {
  uint32_t b = Tau(x);
  return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}

// Key-schedule transform: the same substitution with a lighter mix of two rotations.
uint32_t KeyT(uint32_t x) {
  uint32_t b = Tau(x);
  return b ^ Rotl(b, 13) ^ Rotl(b, 23);
}

// Words are big-endian; Store32 is its inverse.
uint32_t Load32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Store32(uint32_t v, uint8_t* p) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void ExpandKey(const uint8_t key[16], uint32_t rk[32]) {
  uint32_t k[4];
  // k works as a sliding window of four words; each new round key replaces the oldest, so rk[i]
  // depends on the three keys before it.
  for (int i = 0; i < 4; ++i) k[i] = Load32(key + 4 * i) ^ kFK[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t next = k[0] ^ KeyT(k[1] ^ k[2] ^ k[3] ^ kCK[i]);
    rk[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  sm4SecureZero(k, sizeof k);
}

// One block; decryption passes the round keys in reverse order.
void CryptBlock(const uint32_t rk[32], bool reverse, const uint8_t in[16], uint8_t out[16]) {
  uint32_t x[4];
  for (int i = 0; i < 4; ++i) x[i] = Load32(in + 4 * i);
  for (int i = 0; i < 32; ++i) {
    uint32_t next = x[0] ^ RoundT(x[1] ^ x[2] ^ x[3] ^ rk[reverse ? 31 - i : i]);
    x[0] = x[1];
    x[1] = x[2];
    x[2] = x[3];
    x[3] = next;
  }
  // Words are written back in reverse order; all input is loaded first, so in and out may be the
  // same buffer, as encrypt uses it.
  for (int i = 0; i < 4; ++i) Store32(x[3 - i], out + 4 * i);
  sm4SecureZero(x, sizeof x);
}

// Wipes and frees a work block.
void FreeWiped(uint8_t* p, size_t n) {
  // Null is accepted, so failure paths can call it unconditionally.
  if (p == nullptr) return;
  sm4SecureZero(p, n);
  std::free(p);
}

// Largest inputs that keep the padded length within signed 32-bit arithmetic.
constexpr size_t kMaxEncryptInput = size_t(INT32_MAX) - 15;  // refuse >= 2^31 - 16
constexpr size_t kMaxDecryptInput = size_t(INT32_MAX);       // refuse >= 2^31

}  // namespace

void sm4SecureZero(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

sm4::~sm4() { wipeKeyMaterial(); }

void sm4::setKey(const std::string& key) {
  sm4SecureZero(key_.data(), key_.size());
  key_ = key;
}

void sm4::setIv(const std::string& iv) {
  sm4SecureZero(iv_.data(), iv_.size());
  iv_ = iv;
}

void sm4::setType(Type type) { type_ = type; }

void sm4::wipeKeyMaterial() {
  sm4SecureZero(key_.data(), key_.size());
  sm4SecureZero(iv_.data(), iv_.size());
  key_.clear();
  iv_.clear();
}

bool sm4::encrypt(const uint8_t* in, size_t length, uint8_t** out, size_t* outLength) {
  *out = nullptr;
  *outLength = 0;
  // Refusal happens before any allocation and still wipes the key and IV, as every return of this
  // method does.
  if (key_.size() != kBlock || iv_.size() != kBlock || length >= kMaxEncryptInput) {
    wipeKeyMaterial();
    return false;
  }
  // A full block of padding is always added: length 5 gives 16 with eleven bytes of 0x0b, length
  // 16 gives 32 with sixteen bytes of 0x10, and length 0 gives 16 bytes of 0x10.
  const size_t padded = (length / kBlock) * kBlock + kBlock;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(padded));
  if (block == nullptr) {
    wipeKeyMaterial();
    return false;
  }
  if (length > 0) std::memcpy(block, in, length);
  std::memset(block + length, int(padded - length), padded - length);

  uint32_t rk[32];
  uint8_t chain[kBlock];
  ExpandKey(reinterpret_cast<const uint8_t*>(key_.data()), rk);
  std::memcpy(chain, iv_.data(), kBlock);
  for (size_t off = 0; off < padded; off += kBlock) {
    uint8_t* b = block + off;
    // ECB leaves each block unchained; CBC XORs in the IV or the previous ciphertext block first.
    if (type_ == CBC) {
      for (size_t i = 0; i < kBlock; ++i) b[i] ^= chain[i];
    }
    CryptBlock(rk, false, b, b);
    // The block just encrypted becomes the chain for the next one.
    if (type_ == CBC) std::memcpy(chain, b, kBlock);
  }
  sm4SecureZero(rk, sizeof rk);
  sm4SecureZero(chain, sizeof chain);
  wipeKeyMaterial();
  *out = block;
  *outLength = padded;
  return true;
}

bool sm4::decrypt(const uint8_t* in, size_t length, uint8_t** out, size_t* outLength) {
  *out = nullptr;
  *outLength = 0;
  // Empty input and input shorter than one block are refused here, because a valid ciphertext
  // always holds at least the padding block.
  if (key_.size() != kBlock || iv_.size() != kBlock || length < kBlock || length % kBlock != 0 ||
      length >= kMaxDecryptInput) {
    wipeKeyMaterial();
    return false;
  }
  uint8_t* block = static_cast<uint8_t*>(std::malloc(length));
  if (block == nullptr) {
    wipeKeyMaterial();
    return false;
  }
  uint32_t rk[32];
  uint8_t chain[kBlock];
  uint8_t saved[kBlock];
  ExpandKey(reinterpret_cast<const uint8_t*>(key_.data()), rk);
  std::memcpy(chain, iv_.data(), kBlock);
  for (size_t off = 0; off < length; off += kBlock) {
    const uint8_t* c = in + off;
    uint8_t* p = block + off;
    std::memcpy(saved, c, kBlock);  // `in` and `block` never alias, but keep the chain explicit
    CryptBlock(rk, true, c, p);
    if (type_ == CBC) {
      for (size_t i = 0; i < kBlock; ++i) p[i] ^= chain[i];
      // The chain takes the saved ciphertext, not the plaintext that was just written.
      std::memcpy(chain, saved, kBlock);
    }
  }
  sm4SecureZero(rk, sizeof rk);
  sm4SecureZero(chain, sizeof chain);
  sm4SecureZero(saved, sizeof saved);
  wipeKeyMaterial();

  // The last plaintext byte is the pad count, which must be 1 to 16; 0 or anything larger is
  // refused.
  const size_t count = block[length - 1];
  if (count == 0 || count > kBlock) {
    // The decrypted bytes are wiped before the block is freed.
    FreeWiped(block, length);
    return false;
  }
  // The padding bytes past the result stay in the block; they are not secret.
  *out = block;
  *outLength = length - count;
  return true;
}

std::string sm4::encrypt(const std::string& in) {
  // Empty input returns empty without encrypting, whereas the pointer form would give a 16-byte
  // padding block.
  if (in.empty()) {
    wipeKeyMaterial();
    return {};
  }
  uint8_t* out = nullptr;
  size_t n = 0;
  if (!encrypt(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out, &n)) return {};
  // The result is copied out, then the malloc'd block is wiped and freed.
  std::string result(reinterpret_cast<char*>(out), n);
  FreeWiped(out, n);
  return result;
}

std::string sm4::decrypt(const std::string& in) {
  uint8_t* out = nullptr;
  size_t n = 0;
  if (!decrypt(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out, &n)) return {};
  std::string result(reinterpret_cast<char*>(out), n);
  // The block was allocated at the full input length, so the whole block is wiped, not only the
  // shorter result.
  FreeWiped(out, in.size());
  return result;
}
