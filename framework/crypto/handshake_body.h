#pragma once
// Building and reading handshake bodies in TLV boxes, shared by both
// handshake variants.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/value.h"
#include "crypto/ZWSslWrapperTool.h"
#include "crypto/zw_tlv_box.h"

namespace kx::pairing {

struct TlvBoxDeleter {
  void operator()(tlv_box* b) const { tlv_box_destroy(b); }
};
using TlvBoxPtr = std::unique_ptr<tlv_box, TlvBoxDeleter>;

// A body from records put in the given order (they go out reversed); none
// when a record cannot be put or the serialised body is empty.
struct Record {
  int32_t type;
  const uint8_t* data;
  int32_t length;
};
std::optional<kx::Bytes> buildBody(std::initializer_list<Record> records);

inline TlvBoxPtr parseBody(const kx::Bytes& body) {
  if (body.size() > INT32_MAX) return nullptr;
  return TlvBoxPtr(tlv_box_parse(body.data(), static_cast<int32_t>(body.size())));
}

// Copies a record into out, zero-filling up to capacity; false when the record
// is missing or longer than capacity. The stored length goes to *length.
bool fetchRecord(tlv_box* box, int32_t type, uint8_t* out, int capacity, int* length = nullptr);

// Reads records 1 and 2 (present, at most one byte, values not examined);
// logs the matching text at ERROR when one is missing.
bool checkTypeAndStage(tlv_box* box, const char* typeText, const char* stageText);

// The two session cipher states (sending, receiving) both handshakes end
// with: s1 = H(own random, peer random), s2 = H(secret, s1), s3 = H(secret, s2),
// key = H(s3, key label), nonce = H(s3, nonce label), H = hdkf_sha512 cut to 32
// bytes. Intermediates are wiped; false (nothing handed out) on failure.
bool deriveSessionCiphers(const uint8_t ownRandom[32], const uint8_t peerRandom[32], const uint8_t secret[32],
                          const std::string& keyLabel, const std::string& nonceLabel, ssl_chacha_ctx** ctx,
                          ssl_chacha_ctx** dctx);

}  // namespace kx::pairing
