/*
 * Implements the ChaCha20 block function on a 16-word state, steps the counter with a carry that
 * runs into the nonce words, and XORs a buffer with successive keystream blocks. chacha20XorOwn
 * calls the block function, then increments the state once per block, and writes each block out in
 * little-endian order so that the bytes are the same on any host.
 */
#include "crypto/chacha20_core.h"

#include <cstring>

namespace kx::crypto {

namespace {
// Only called with shift counts of 7, 8, 12 and 16.
inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}
inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

void chacha20Block(const uint32_t in[16], uint32_t out[16]) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Ten passes of four column rounds and four diagonal rounds give the 20 rounds.
  for (int i = 0; i < 10; ++i) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // Adding the input back into the mixed words is the feed-forward step that makes the block
  // one-way.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

void chacha20Increment(uint32_t s[16]) {
  for (int w = 12; w < 16; ++w) {
    // Stops at the first word that does not wrap to zero; an all-ones state wraps words 12 to 15
    // to zero.
    if (++s[w] != 0) break;
  }
}

void chacha20Advance(uint32_t s[16], uint64_t blocks) {
  uint64_t ctr = (static_cast<uint64_t>(s[13]) << 32) | s[12];
  uint64_t sum = ctr + blocks;
  s[12] = static_cast<uint32_t>(sum);
  s[13] = static_cast<uint32_t>(sum >> 32);
  // A 64-bit add can overflow only once, so a wrapped sum adds exactly 1 to the nonce words, and
  // word 15 is raised only when word 14 also wraps.
  if (sum < ctr) {  // carry into the nonce words
    if (++s[14] == 0) ++s[15];
  }
}

void chacha20XorOwn(uint32_t state[16], uint32_t lastBlock[16], uint8_t* buf, size_t n) {
  uint8_t ks[64];
  while (n > 0) {
    chacha20Block(state, lastBlock);
    chacha20Increment(state);
    for (int i = 0; i < 16; ++i) storeLe32(ks + 4 * i, lastBlock[i]);
    // A final partial block XORs only n bytes, but the counter has already moved past the whole
    // block.
    size_t take = n < 64 ? n : 64;
    for (size_t i = 0; i < take; ++i) buf[i] ^= ks[i];
    buf += take;
    n -= take;
  }
  // Writes through a volatile pointer so the compiler keeps the wipe of the keystream copy.
  volatile uint8_t* v = ks;
  for (size_t i = 0; i < sizeof ks; ++i) v[i] = 0;
}

}  // namespace kx::crypto
