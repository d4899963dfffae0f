#pragma once
// Our own ChaCha20 block function in the original layout (64-bit counter in
// words 12-13, 64-bit nonce in words 14-15). libsodium's stream takes only
// 32-byte keys and stops its counter at 64 bits; this core covers 16-byte keys
// and the carry of the counter into the nonce words, and makes the single
// blocks (the Poly1305 key, the last block of a message) that the session
// cipher keeps in its state.
#include <cstddef>
#include <cstdint>

namespace kx::crypto {

// out = the keystream block of `in` (20 rounds, then the input added word by word).
void chacha20Block(const uint32_t in[16], uint32_t out[16]);
// Advances the 64-bit counter; a carry out of word 13 runs on into words 14-15.
void chacha20Increment(uint32_t state[16]);
// Adds `blocks` to the counter with the same carry rule.
void chacha20Advance(uint32_t state[16], uint64_t blocks);
// XORs n bytes with the next ceil(n/64) blocks of `state` (advancing it) using
// our core only; the last block used is left in `lastBlock`.
void chacha20XorOwn(uint32_t state[16], uint32_t lastBlock[16], uint8_t* buf, size_t n);

}  // namespace kx::crypto
