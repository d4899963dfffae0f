/*
 * Builds and checks the three client messages and three receiver replies of the Ed25519/X25519
 * pair-verify handshake over a zero-initialized pair_session. Stage 1 makes a signing key and
 * random, stage 3 makes an X25519 key pair, and stage 5 sends an AES-CBC-encrypted signature. The
 * receiver's stage-4 reply supplies the peer ECDH key and signature, and checking that signature
 * computes the shared secret that the stage-5 signature and the final ciphers depend on. So
 * shakeHandsEcdhM2Server must succeed before shakeHandsEcdhM3Client. Stage 6 checks the echoed
 * random and derives both session ciphers.
 */
#include "crypto/ZWShakeHandsTool.h"

#include <mbedtls/aes.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/curve_kit.h"
#include "crypto/handshake_body.h"
#include "crypto/pairing_random.h"
#include "crypto/pairing_settings.h"
#include "log/ZWNLog.h"

using kx::pairing::buildBody;
using kx::pairing::checkTypeAndStage;
using kx::pairing::fetchRecord;
using kx::pairing::parseBody;

namespace {

const uint8_t kMethod = 0x01;  // Ed25519/X25519

// An AES-128 key and IV, each the first 16 bytes of SHA-512(label || shared secret).
bool deriveAesKeyIV(const pair_session* s, const std::string& keyLabel, const std::string& ivLabel, uint8_t key[16],
                    uint8_t iv[16]) {
  // Both derivations must succeed. The key derivation failing skips the IV derivation.
  return derive_shared_key(s->shared_secret, 32, reinterpret_cast<const uint8_t*>(keyLabel.data()),
                           static_cast<int>(keyLabel.size()), key, 16) == 1 &&
         derive_shared_key(s->shared_secret, 32, reinterpret_cast<const uint8_t*>(ivLabel.data()),
                           static_cast<int>(ivLabel.size()), iv, 16) == 1;
}


}  // namespace

extern "C" {

pair_session* pair_session_create(void) {
  // calloc zero-fills the session, so every key and random starts at zero until its stage fills
  // it.
  return static_cast<pair_session*>(std::calloc(1, sizeof(pair_session)));
}

void pair_session_destroy(pair_session* session) {
  if (!session) return;
  // The whole struct is wiped before it is freed, so no keys or secrets stay in freed memory.
  sodium_memzero(session, sizeof *session);
  std::free(session);
}

int handle_pair_setup(pair_session* s) {
  if (!s) return 0;
  uint8_t seed[32];
  // The steps stop at the first failure. own_random is only drawn once the signing key pair
  // exists, and the seed is wiped either way.
  bool ok = kx::pairing::pairingRandom(seed, sizeof seed) &&
            kx::crypto::ed25519KeyPairFromSeed(seed, s->own_sign_key, s->own_sign_pk) &&
            kx::pairing::pairingRandom(s->own_random, sizeof s->own_random);
  sodium_memzero(seed, sizeof seed);
  return ok ? 1 : 0;
}

int handle_pair_verify_m1_request(pair_session* s) {
  if (!s) return 0;
  if (!kx::pairing::pairingRandom(s->own_ecdh_sk, sizeof s->own_ecdh_sk)) {
    std::puts("ed25519_create_seed failed!!");
    return 0;
  }
  return kx::crypto::x25519Base(s->own_ecdh_pk, s->own_ecdh_sk) ? 1 : 0;
}

// Signs own ECDH key followed by the peer's with the stage-1 signing key. The 64-byte signature is
// then encrypted as four AES-128-CBC blocks under the sender labels. It reads shared_secret, which
// only pair_session_verify_signature fills in.
int pair_session_get_signature(pair_session* s, uint8_t* out) {
  if (!s || !out) return 0;
  uint8_t key[16], iv[16], message[64], sig[64];
  bool ok = deriveAesKeyIV(s, kx::pairing::senderSignatureKeyLabel(), kx::pairing::senderSignatureIVLabel(), key, iv);
  if (ok) {
    std::memcpy(message, s->own_ecdh_pk, 32);
    std::memcpy(message + 32, s->peer_ecdh_pk, 32);
    ok = kx::crypto::ed25519SignExpanded(sig, message, sizeof message, s->own_sign_key, s->own_sign_pk);
  }
  if (ok) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    ok = mbedtls_aes_setkey_enc(&aes, key, 128) == 0 && zw_aes_crypt_cbc(&aes, key, iv, sig, 64, out) == 1;
    mbedtls_aes_free(&aes);
  }
  sodium_memzero(key, sizeof key);
  sodium_memzero(iv, sizeof iv);
  return ok ? 1 : 0;
}

int pair_session_verify_signature(pair_session* s, const uint8_t* encrypted) {
  if (!s || !encrypted) return 0;
  // The shared secret is computed here, first, because the receiver key derivation below and later
  // pair_session_get_signature both use it.
  if (!kx::crypto::x25519(s->shared_secret, s->own_ecdh_sk, s->peer_ecdh_pk)) return 0;
  uint8_t key[16], iv[16], sig[64], message[64];
  bool ok = deriveAesKeyIV(s, kx::pairing::receiverSignatureKeyLabel(), kx::pairing::receiverSignatureIVLabel(), key, iv);
  if (ok) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    ok = mbedtls_aes_setkey_dec(&aes, key, 128) == 0 &&
         mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, 64, iv, encrypted, sig) == 0;
    mbedtls_aes_free(&aes);
  }
  if (ok) {
    // The peer signed its own ECDH key first, so the message is built in the opposite order to the
    // one this side signs.
    std::memcpy(message, s->peer_ecdh_pk, 32);
    std::memcpy(message + 32, s->own_ecdh_pk, 32);
    ok = kx::crypto::ed25519Verify(sig, message, sizeof message, s->peer_sign_pk);
  }
  sodium_memzero(key, sizeof key);
  sodium_memzero(iv, sizeof iv);
  if (ok) std::puts("verify_signature,check ok!!");
  return ok ? 1 : 0;
}

}  // extern "C"

std::optional<kx::Bytes> ZWShakeHandsTool::shakeHandsEcdhM1Client(pair_session* s) {
  if (!handle_pair_setup(s)) return std::nullopt;
  // The second header byte carries the method.
  const uint8_t header[4] = {0x00, kMethod, 0x00, 0x01};
  const uint8_t stage = 0x01;
  uint8_t keyAndRandom[64];
  // Record 3 is own signing public key followed by own random, 64 bytes.
  std::memcpy(keyAndRandom, s->own_sign_pk, 32);
  std::memcpy(keyAndRandom + 32, s->own_random, 32);
  return buildBody({{0, header, 4}, {1, &kMethod, 1}, {2, &stage, 1}, {3, keyAndRandom, 64}});
}

std::optional<kx::Bytes> ZWShakeHandsTool::shakeHandsEcdhM2Client(pair_session* s) {
  if (!handle_pair_verify_m1_request(s)) return std::nullopt;
  const uint8_t stage = 0x03;
  uint8_t keys[64];
  std::memcpy(keys, s->own_ecdh_pk, 32);
  // Record 4 is the new ECDH public key followed by the signing public key.
  std::memcpy(keys + 32, s->own_sign_pk, 32);
  return buildBody({{1, &kMethod, 1}, {2, &stage, 1}, {4, keys, 64}});
}

std::optional<kx::Bytes> ZWShakeHandsTool::shakeHandsEcdhM3Client(pair_session* s) {
  uint8_t encrypted[64];
  if (!pair_session_get_signature(s, encrypted)) return std::nullopt;
  const uint8_t stage = 0x05;
  return buildBody({{1, &kMethod, 1}, {2, &stage, 1}, {5, encrypted, 64}});
}

bool ZWShakeHandsTool::shakeHandsEcdhM1Server(pair_session* s, const kx::Bytes& data) {
  if (!s) return false;
  auto box = parseBody(data);
  if (!box) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM1Server,data content check failed!!");
    return false;
  }
  if (!checkTypeAndStage(box.get(), "shakeHandsEcdhM1Server,data get type failed!!",
                         "shakeHandsEcdhM1Server,data get stage failed!!"))
    return false;
  uint8_t keyAndRandom[64];
  if (!fetchRecord(box.get(), 3, keyAndRandom, 64)) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM1Server,data parse data failed!!");
    return false;
  }
  // The first 32 bytes are the receiver's signing key, used to verify its stage-4 signature; the
  // last 32 bytes are its random, which stage 6 must echo back.
  std::memcpy(s->peer_sign_pk, keyAndRandom, 32);
  std::memcpy(s->peer_random, keyAndRandom + 32, 32);
  return true;
}

bool ZWShakeHandsTool::shakeHandsEcdhM2Server(pair_session* s, const kx::Bytes& data) {
  if (!s) return false;
  auto box = parseBody(data);
  if (!box) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM2Server,data content check failed!!");
    return false;
  }
  if (!checkTypeAndStage(box.get(), "shakeHandsEcdhM2Server,data get type failed!!",
                         "shakeHandsEcdhM2Server,data get stage failed!!"))
    return false;
  uint8_t keyAndSignature[96];
  if (!fetchRecord(box.get(), 4, keyAndSignature, 96)) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM2Server,data parse data failed!!");
    return false;
  }
  // peer_ecdh_pk must be stored before verifying, because both the shared secret and the signed
  // message use it.
  std::memcpy(s->peer_ecdh_pk, keyAndSignature, 32);
  if (!pair_session_verify_signature(s, keyAndSignature + 32)) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM2Server,data Verify signature failed");
    return false;
  }
  ZWNLOG(ZWNLogLevelInfo, "shakeHandsEcdhM2Server,data Verify signature success");
  return true;
}

bool ZWShakeHandsTool::shakeHandsEcdhM3Server(pair_session* s, const kx::Bytes& data, ssl_chacha_ctx** ctx,
                                              ssl_chacha_ctx** dctx) {
  if (!s || !ctx || !dctx) return false;
  auto box = parseBody(data);
  if (!box) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM3Server,data content check failed!!");
    return false;
  }
  if (!checkTypeAndStage(box.get(), "shakeHandsEcdhM3Server,data get type failed!!",
                         "shakeHandsEcdhM3Server,data get stage failed!!"))
    return false;
  uint8_t echo[32];
  if (!fetchRecord(box.get(), 5, echo, 32)) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM3Server,data parse data failed!!");
    return false;
  }
  // The reply must echo the random the receiver sent at stage 2. The constant-time compare avoids
  // leaking how many bytes matched.
  if (sodium_memcmp(echo, s->peer_random, 32) != 0) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsEcdhM3Server,data salt parse Verify failed!!");
    return false;
  }
  // Both randoms and the shared secret feed the sending and receiving ciphers written to ctx and
  // dctx.
  return kx::pairing::deriveSessionCiphers(s->own_random, s->peer_random, s->shared_secret,
                                           kx::pairing::sessionKeyLabel(), kx::pairing::sessionNonceLabel(), ctx, dctx);
}
