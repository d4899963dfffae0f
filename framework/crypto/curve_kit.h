#pragma once
// Ed25519 and X25519 on libsodium, shaped the way the pairing handshake holds
// its keys: the signing key lives in the expanded form of RFC 8032 (SHA-512 of
// the seed with its first half clamped), so signing works from that form
// alone, built from libsodium's group and scalar operations.
#include <cstddef>
#include <cstdint>

namespace kx::crypto {

// expanded = SHA-512(seed), first half clamped; pk = the public key.
bool ed25519KeyPairFromSeed(const uint8_t seed[32], uint8_t expanded[64], uint8_t pk[32]);
// A pure Ed25519 signature of msg with the expanded key and its public key.
bool ed25519SignExpanded(uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t expanded[64],
                         const uint8_t pk[32]);
bool ed25519Verify(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pk[32]);

// X25519(scalar, base point 9).
bool x25519Base(uint8_t pk[32], const uint8_t scalar[32]);
// X25519(scalar, point); false when the result is all zero (a low-order point
// from the peer), which would make the shared secret public.
bool x25519(uint8_t shared[32], const uint8_t scalar[32], const uint8_t point[32]);

}  // namespace kx::crypto
