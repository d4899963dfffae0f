/*
 * Wraps libsodium for Ed25519 key derivation, signing and verification, and for X25519 key
 * agreement. The signing key is kept as the 64-byte expanded form: the first half is the clamped
 * secret scalar and the second half is the prefix used to make nonces. ed25519KeyPairFromSeed
 * produces the expanded form and the public key that ed25519SignExpanded needs; ed25519Verify
 * checks a signature with libsodium's standard detached verify. Each entry point first makes sure
 * libsodium is initialised and returns false on null pointers.
 */
#include "crypto/curve_kit.h"

#include <sodium.h>

#include <cstring>

namespace kx::crypto {

namespace {
bool sodiumReady() {
  // A function-local static runs sodium_init once, even across threads, and keeps its result, so a
  // failed init makes every call return false.
  static const bool ok = sodium_init() >= 0;
  return ok;
}
}  // namespace

bool ed25519KeyPairFromSeed(const uint8_t seed[32], uint8_t expanded[64], uint8_t pk[32]) {
  if (!sodiumReady() || !seed || !expanded || !pk) return false;
  crypto_hash_sha512(expanded, seed, 32);
  // Clears the low three bits and the top bit and sets bit 254 of the scalar held in the first 32
  // bytes.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // No clamping here, because the scalar was already clamped above.
  return crypto_scalarmult_ed25519_base_noclamp(pk, expanded) == 0;
}

bool ed25519SignExpanded(uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t expanded[64],
                         const uint8_t pk[32]) {
  // A null message is allowed only with length 0.
  if (!sodiumReady() || !sig || (!msg && len) || !expanded || !pk) return false;
  uint8_t nonceHash[64], r[32], kHash[64], k[32], wide[64], a[32], ka[32];
  bool ok = false;
  crypto_hash_sha512_state h;
  // r = H(prefix || M) mod L, R = r*B
  crypto_hash_sha512_init(&h);
  crypto_hash_sha512_update(&h, expanded + 32, 32);
  crypto_hash_sha512_update(&h, msg, len);
  crypto_hash_sha512_final(&h, nonceHash);
  // The 64-byte hash is reduced modulo the group order, so r fits in 32 bytes; R = r*B goes into
  // the first half of sig.
  crypto_core_ed25519_scalar_reduce(r, nonceHash);
  if (crypto_scalarmult_ed25519_base_noclamp(sig, r) == 0) {
    // k = H(R || A || M) mod L, S = r + k*a mod L
    crypto_hash_sha512_init(&h);
    crypto_hash_sha512_update(&h, sig, 32);
    crypto_hash_sha512_update(&h, pk, 32);
    crypto_hash_sha512_update(&h, msg, len);
    crypto_hash_sha512_final(&h, kHash);
    crypto_core_ed25519_scalar_reduce(k, kHash);
    std::memset(wide, 0, sizeof wide);
    // scalar_reduce reads 64 bytes, so the 32-byte secret scalar is zero-padded to 64 bytes before
    // it is reduced.
    std::memcpy(wide, expanded, 32);
    crypto_core_ed25519_scalar_reduce(a, wide);
    crypto_core_ed25519_scalar_mul(ka, k, a);
    // S = r + k*a mod L fills the second half of the signature.
    crypto_core_ed25519_scalar_add(sig + 32, r, ka);
    ok = true;
  }
  sodium_memzero(nonceHash, sizeof nonceHash);
  sodium_memzero(r, sizeof r);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(a, sizeof a);
  sodium_memzero(ka, sizeof ka);
  sodium_memzero(&h, sizeof h);
  return ok;
}

bool ed25519Verify(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pk[32]) {
  if (!sodiumReady() || !sig || (!msg && len) || !pk) return false;
  return crypto_sign_verify_detached(sig, msg, len, pk) == 0;
}

bool x25519Base(uint8_t pk[32], const uint8_t scalar[32]) {
  if (!sodiumReady() || !pk || !scalar) return false;
  return crypto_scalarmult_base(pk, scalar) == 0;
}

bool x25519(uint8_t shared[32], const uint8_t scalar[32], const uint8_t point[32]) {
  if (!sodiumReady() || !shared || !scalar || !point) return false;
  // libsodium refuses an all-zero result itself; check again so the rule does
  // not depend on the library version.
  if (crypto_scalarmult(shared, scalar, point) != 0 || sodium_is_zero(shared, 32)) {
    sodium_memzero(shared, 32);
    return false;
  }
  return true;
}

}  // namespace kx::crypto
