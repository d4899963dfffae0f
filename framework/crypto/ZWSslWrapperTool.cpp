/*
 * Implements the session cipher and the hash and AES helpers the handshakes use for key
 * derivation. A state is the ChaCha20 input block: constants in words 0-3, key in 4-11, the 64-bit
 * block counter in 12-13 and the nonce in 14-15. Encrypt and decrypt both take one full block
 * through nextBlock as the Poly1305 key, then XOR the text through xorKeystream, so each message
 * advances the counter by 1 + ceil(n/64) blocks. The tag covers the plaintext: encrypt computes it
 * before XORing and decrypt after. libsodium is started once, lazily, from ssl_chacha_setup, and
 * temporary key material is cleared with sodium_memzero.
 */
#include "crypto/ZWSslWrapperTool.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha512.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/chacha20_core.h"
#include "crypto/pairing_settings.h"

using namespace kx::crypto;

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
constexpr uint32_t kTau[4] = {0x61707865, 0x3120646e, 0x79622d36, 0x6b206574};    // "expand 16-byte k"

inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The function-local static runs sodium_init once, even across threads, and every later call
// returns the same result, including a failure.
bool ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The next keystream block into ctx->block, advancing the counter.
void nextBlock(ssl_chacha_ctx* ctx, uint8_t out[64]) {
  // Only the first 32 bytes of the 64-byte block serve as the Poly1305 key; the counter moves on
  // so the text starts at the next block.
  chacha20Block(ctx->state, ctx->block);
  chacha20Increment(ctx->state);
  for (int i = 0; i < 16; ++i) storeLe32(out + 4 * i, ctx->block[i]);
}

// XORs n > 0 bytes with the next ceil(n/64) keystream blocks. With a 32-byte
// key the text goes through libsodium's (vectorised) stream in one call; the
// state still gets the last block, as its layout promises. 16-byte keys, and
// the rare message whose blocks would carry the counter into the nonce words
// (libsodium's counter stops at 64 bits), use our own core.
void xorKeystream(ssl_chacha_ctx* ctx, uint8_t* buf, size_t n) {
  // Rounds up, so n = 200 needs 4 blocks; callers reject len <= 0, so blocks is at least 1 and
  // blocks - 1 cannot wrap.
  const uint64_t blocks = (n + 63) / 64;
  uint32_t* s = ctx->state;
  const uint64_t ctr = (uint64_t(s[13]) << 32) | s[12];
  // The "expand 32-byte k" constants in words 0-3 show the state was set up with a 32-byte key.
  const bool key32 = std::memcmp(s, kSigma, sizeof kSigma) == 0;
  // With ctr = UINT64_MAX and 2 blocks, 1 > 0 holds, so a message whose last block counter would
  // not fit in 64 bits takes the own core.
  if (!key32 || blocks - 1 > UINT64_MAX - ctr) {
    chacha20XorOwn(s, ctx->block, buf, n);
    return;
  }
  uint8_t key[32], nonce[8];
  // libsodium takes key and nonce as bytes, so words 4-11 and 14-15 are written back out
  // little-endian.
  for (int i = 0; i < 8; ++i) storeLe32(key + 4 * i, s[4 + i]);
  storeLe32(nonce, s[14]);
  storeLe32(nonce + 4, s[15]);
  crypto_stream_chacha20_xor_ic(buf, buf, n, nonce, ctr, key);
  sodium_memzero(key, sizeof key);
  // Recomputes the block at counter ctr + blocks - 1 so ctx->block holds the same last block the
  // own core would have left.
  uint32_t last[16];
  std::memcpy(last, s, sizeof last);
  const uint64_t lastCtr = ctr + blocks - 1;
  last[12] = uint32_t(lastCtr);
  last[13] = uint32_t(lastCtr >> 32);
  chacha20Block(last, ctx->block);
  sodium_memzero(last, sizeof last);
  // Moves words 12-13 forward by the number of blocks libsodium consumed.
  chacha20Advance(s, blocks);
}

}  // namespace

extern "C" {

ssl_chacha_ctx* ssl_chacha_setup(const uint8_t* key, int key_len, const uint8_t* nonce) {
  // Any key length other than 32 or 16, or a missing key or nonce, yields no state.
  if (!key || !nonce || (key_len != 32 && key_len != 16)) return nullptr;
  if (!ensureSodium()) return nullptr;
  // calloc leaves block zeroed until the first keystream block is produced.
  auto* ctx = static_cast<ssl_chacha_ctx*>(std::calloc(1, sizeof(ssl_chacha_ctx)));
  if (!ctx) return nullptr;
  const uint32_t* c = key_len == 32 ? kSigma : kTau;
  for (int i = 0; i < 4; ++i) ctx->state[i] = c[i];
  for (int i = 0; i < 4; ++i) ctx->state[4 + i] = loadLe32(key + 4 * i);
  // A 16-byte key fills words 4-7 and again 8-11.
  const uint8_t* k2 = key_len == 32 ? key + 16 : key;
  for (int i = 0; i < 4; ++i) ctx->state[8 + i] = loadLe32(k2 + 4 * i);
  ctx->state[12] = 0;
  ctx->state[13] = 0;
  ctx->state[14] = loadLe32(nonce);
  ctx->state[15] = loadLe32(nonce + 4);
  return ctx;
}

void ssl_chacha_cleanup(ssl_chacha_ctx* ctx) {
  if (!ctx) return;
  sodium_memzero(ctx, sizeof *ctx);
  std::free(ctx);
}

int ssl_chacha_encrypt(ssl_chacha_ctx* ctx, uint8_t* buf, int32_t len, uint8_t* tag, uint32_t tag_cap) {
  // Every argument is checked before the state advances, so a refused call leaves ctx unchanged.
  if (!ctx || !buf || len <= 0 || !tag || tag_cap < 16) return -1;
  uint8_t polyKey[64];
  nextBlock(ctx, polyKey);
  uint8_t mac[16];
  // The tag is taken over the plaintext, before the XOR turns it into ciphertext.
  crypto_onetimeauth_poly1305(mac, buf, static_cast<size_t>(len), polyKey);
  sodium_memzero(polyKey, sizeof polyKey);
  xorKeystream(ctx, buf, static_cast<size_t>(len));
  std::memcpy(tag, mac, 16);
  return 0;
}

int ssl_chacha_decrypt(ssl_chacha_ctx* ctx, uint8_t* buf, int32_t len, const uint8_t* tag) {
  if (!ctx || !buf || len <= 0 || !tag) return -1;
  uint8_t polyKey[64];
  nextBlock(ctx, polyKey);
  // The text is decrypted first because the tag covers the plaintext.
  xorKeystream(ctx, buf, static_cast<size_t>(len));
  uint8_t mac[16];
  crypto_onetimeauth_poly1305(mac, buf, static_cast<size_t>(len), polyKey);
  sodium_memzero(polyKey, sizeof polyKey);
  // sodium_memcmp compares in constant time and returns 0 when equal.
  return sodium_memcmp(mac, tag, 16) == 0 ? 0 : -1;
}

int hdkf_sha512(const uint8_t* first, int first_len, const uint8_t* second, int second_len, uint8_t* out,
                int out_len) {
  if (!first || !second || !out || first_len < 0 || second_len < 0 || out_len < 0 || out_len > 64) return 0;
  mbedtls_sha512_context c;
  mbedtls_sha512_init(&c);
  uint8_t digest[64];
  // Each step runs only if the one before succeeded; the second argument 0 selects SHA-512 rather
  // than SHA-384.
  int rc = mbedtls_sha512_starts_ret(&c, 0);
  if (rc == 0) rc = mbedtls_sha512_update_ret(&c, first, static_cast<size_t>(first_len));
  if (rc == 0) rc = mbedtls_sha512_update_ret(&c, second, static_cast<size_t>(second_len));
  if (rc == 0) rc = mbedtls_sha512_finish_ret(&c, digest);
  mbedtls_sha512_free(&c);
  // out is written only on success; out_len 0 copies nothing and still returns 1.
  if (rc == 0) std::memcpy(out, digest, static_cast<size_t>(out_len));
  sodium_memzero(digest, sizeof digest);
  return rc == 0 ? 1 : 0;
}

int derive_shared_key(const uint8_t* data, int data_len, const uint8_t* label, int label_len, uint8_t* out,
                      int out_len) {
  if (!data || !label || !out) return 0;
  // The label is hashed first, then the data.
  return hdkf_sha512(label, label_len, data, data_len, out, out_len);
}

int generate_hash_key(uint8_t* out, int out_cap, const uint8_t* text, int text_len) {
  if (!out || out_cap < 16 || !text || text_len < 1) return 0;
  uint8_t digest[16];
  if (mbedtls_md5_ret(text, static_cast<size_t>(text_len), digest) != 0) return 0;
  const uint8_t mask = kx::pairing::keyFrameMaskByte();
  for (int i = 0; i < 16; ++i) out[i] = digest[i] ^ mask;
  sodium_memzero(digest, sizeof digest);
  return 1;
}

int icrypt_get_key_iv(const uint8_t* iv_text, int iv_text_len, const uint8_t* key_text, int key_text_len,
                      uint8_t* key_out, int /*key_out_size*/, uint8_t* iv_out, int /*iv_out_size*/) {
  if (!key_out || !iv_out) return 0;
  uint8_t key[16], iv[16];
  // Both values go into temporaries first, so key_out and iv_out stay untouched unless both
  // derivations succeed.
  const bool ok = generate_hash_key(key, 16, key_text, key_text_len) == 1 &&
                  generate_hash_key(iv, 16, iv_text, iv_text_len) == 1;
  if (ok) {
    std::memcpy(key_out, key, 16);
    std::memcpy(iv_out, iv, 16);
  }
  sodium_memzero(key, sizeof key);
  sodium_memzero(iv, sizeof iv);
  return ok ? 1 : 0;
}

int zw_aes_crypt_cbc(mbedtls_aes_context* ctx, const uint8_t* key, uint8_t* iv, const uint8_t* input,
                     size_t length, uint8_t* output) {
  if (!ctx || !key || !iv || !input || !output || length % 16 != 0) return 0;
  // An empty input succeeds without calling mbedtls, so the IV is not changed.
  if (length == 0) return 1;
  return mbedtls_aes_crypt_cbc(ctx, MBEDTLS_AES_ENCRYPT, length, iv, input, output) == 0 ? 1 : 0;
}

}  // extern "C"
