#pragma once
// Pair-setup and pair-verify: the Ed25519/X25519 variant of the Corvex pairing
// handshake, three request/reply exchanges on one socket.
//
//   stage 1 (/corvex-setup,  tag 100) shakeHandsEcdhM1Client  -> stage 2 reply shakeHandsEcdhM1Server
//   stage 3 (/corvex-verify, tag 101) shakeHandsEcdhM2Client  -> stage 4 reply shakeHandsEcdhM2Server
//   stage 5 (/corvex-verify, tag 102) shakeHandsEcdhM3Client  -> stage 6 reply shakeHandsEcdhM3Server
//
// Both sides prove possession of a fresh Ed25519 key by signing both X25519
// public keys; the signatures travel AES-128-CBC encrypted under keys derived
// from the X25519 secret. All keys and randoms are fresh per connection; the
// receiver is not remembered. After stage 6 the two session cipher states exist.
// Secrets are wiped when the session is destroyed and never logged.
#include <cstdint>
#include <optional>

#include "base/value.h"
#include "crypto/ZWSslWrapperTool.h"

extern "C" {

// One per socket, zeroed when its TCP connection is made.
typedef struct pair_session {
  uint8_t own_sign_key[64];      // Ed25519 private key, expanded form
  uint8_t own_sign_pk[32];
  uint8_t peer_sign_pk[32];      // receiver's, from stage 2
  uint8_t own_random[32];
  uint8_t peer_random[32];       // receiver's, from stage 2
  uint8_t own_ecdh_pk[32];       // X25519
  uint8_t peer_ecdh_pk[32];      // receiver's, from stage 4
  uint8_t own_ecdh_sk[32];
  uint8_t shared_secret[32];     // X25519(own secret, receiver public)
} pair_session;

// A zeroed session (none when memory runs out) and its wiping release.
pair_session* pair_session_create(void);
void pair_session_destroy(pair_session* session);

// 1 on success, 0 on failure.
int handle_pair_setup(pair_session* session);
int handle_pair_verify_m1_request(pair_session* session);
int pair_session_get_signature(pair_session* session, uint8_t* out /* 64 bytes */);
int pair_session_verify_signature(pair_session* session, const uint8_t* encrypted /* 64 bytes */);

}  // extern "C"

class ZWShakeHandsTool {
 public:
  ZWShakeHandsTool() = delete;

  // Builders: the request body, or none when it cannot be built.
  static std::optional<kx::Bytes> shakeHandsEcdhM1Client(pair_session* session);
  static std::optional<kx::Bytes> shakeHandsEcdhM2Client(pair_session* session);
  static std::optional<kx::Bytes> shakeHandsEcdhM3Client(pair_session* session);

  // Checkers of the receiver's replies.
  static bool shakeHandsEcdhM1Server(pair_session* session, const kx::Bytes& dataVerify);
  static bool shakeHandsEcdhM2Server(pair_session* session, const kx::Bytes& dataVerify);
  // On success *ctx receives the sending state and *dctx the receiving state
  // (the caller owns both; ssl_chacha_cleanup). Nothing is handed out on failure.
  static bool shakeHandsEcdhM3Server(pair_session* session, const kx::Bytes& dataVerify, ssl_chacha_ctx** ctx,
                                     ssl_chacha_ctx** dctx);
};
