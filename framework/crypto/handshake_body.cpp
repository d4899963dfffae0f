/*
 * Packs handshake messages as TLV records and reads them back, and turns handshake secrets into a
 * pair of session cipher contexts. buildBody serializes the records given in one call into a byte
 * vector; fetchRecord and checkTypeAndStage read records out of a parsed box. deriveSessionCiphers
 * hashes the two randoms and the shared secret through a chain of SHA-512 steps into a key and a
 * nonce, then sets up two contexts from them.
 */
#include "crypto/handshake_body.h"

#include "base/digest.h"
#include "log/ZWNLog.h"

namespace kx::pairing {

std::optional<kx::Bytes> buildBody(std::initializer_list<Record> records) {
  TlvBoxPtr box(tlv_box_create());
  if (!box) return std::nullopt;
  for (const auto& r : records) {
    // The first record that cannot be added aborts the whole body.
    if (tlv_box_put_bytes(box.get(), r.type, r.data, r.length) != 0) return std::nullopt;
  }
  if (tlv_box_serialize(box.get()) != 0 || tlv_box_get_size(box.get()) <= 0) return std::nullopt;
  const uint8_t* p = tlv_box_get_buffer(box.get());
  // The serialized bytes are copied out before TlvBoxPtr releases the box at the end of scope.
  return kx::Bytes(p, p + tlv_box_get_size(box.get()));
}

bool fetchRecord(tlv_box* box, int32_t type, uint8_t* out, int capacity, int* length) {
  // len carries the capacity in and the length actually read back out; length may be null when the
  // caller does not need it.
  int len = capacity;
  if (tlv_box_get_bytes(box, type, out, &len) != 0) return false;
  if (length) *length = len;
  return true;
}

bool checkTypeAndStage(tlv_box* box, const char* typeText, const char* stageText) {
  uint8_t one = 0;
  // Records 1 and 2 are read into a single byte that is never looked at afterwards, so only
  // whether the read succeeds is checked.
  if (!fetchRecord(box, 1, &one, 1)) {
    ZWNLOG(ZWNLogLevelError, "%@", typeText);
    return false;
  }
  if (!fetchRecord(box, 2, &one, 1)) {
    ZWNLOG(ZWNLogLevelError, "%@", stageText);
    return false;
  }
  return true;
}

bool deriveSessionCiphers(const uint8_t ownRandom[32], const uint8_t peerRandom[32], const uint8_t secret[32],
                          const std::string& keyLabel, const std::string& nonceLabel, ssl_chacha_ctx** ctx,
                          ssl_chacha_ctx** dctx) {
  uint8_t s1[32], s2[32], s3[32], key[32], nonce[32];
  // The chain runs: s1 = H(own || peer), s2 = H(secret || s1), s3 = H(secret || s2), then key =
  // H(s3 || keyLabel) and nonce = H(s3 || nonceLabel), each cut to 32 bytes; && stops at the first
  // failed step.
  bool ok = hdkf_sha512(ownRandom, 32, peerRandom, 32, s1, 32) == 1 &&
            hdkf_sha512(secret, 32, s1, 32, s2, 32) == 1 && hdkf_sha512(secret, 32, s2, 32, s3, 32) == 1 &&
            hdkf_sha512(s3, 32, reinterpret_cast<const uint8_t*>(keyLabel.data()), int(keyLabel.size()), key, 32) == 1 &&
            hdkf_sha512(s3, 32, reinterpret_cast<const uint8_t*>(nonceLabel.data()), int(nonceLabel.size()), nonce, 32) == 1;
  // The send and receive contexts come from the same key and nonce, so they start with identical
  // states.
  ssl_chacha_ctx* send = ok ? ssl_chacha_setup(key, 32, nonce) : nullptr;
  ssl_chacha_ctx* receive = ok ? ssl_chacha_setup(key, 32, nonce) : nullptr;
  // The intermediates, key and nonce are wiped on every path, before the result is looked at.
  for (auto* p : {s1, s2, s3, key, nonce}) kx::secureZero(p, 32);
  // If either setup fails, both contexts are released and the outputs are left untouched; on
  // success the caller owns both.
  if (!send || !receive) {
    ssl_chacha_cleanup(send);
    ssl_chacha_cleanup(receive);
    return false;
  }
  *ctx = send;
  *dctx = receive;
  return true;
}

}  // namespace kx::pairing
