#pragma once
// Building and reading handshake bodies in TLV boxes, shared by both
// handshake variants.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "base/value.h"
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

}  // namespace kx::pairing
