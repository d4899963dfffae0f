#include "crypto/handshake_body.h"

#include "log/ZWNLog.h"

namespace kx::pairing {

std::optional<kx::Bytes> buildBody(std::initializer_list<Record> records) {
  TlvBoxPtr box(tlv_box_create());
  if (!box) return std::nullopt;
  for (const auto& r : records) {
    if (tlv_box_put_bytes(box.get(), r.type, r.data, r.length) != 0) return std::nullopt;
  }
  if (tlv_box_serialize(box.get()) != 0 || tlv_box_get_size(box.get()) <= 0) return std::nullopt;
  const uint8_t* p = tlv_box_get_buffer(box.get());
  return kx::Bytes(p, p + tlv_box_get_size(box.get()));
}

bool fetchRecord(tlv_box* box, int32_t type, uint8_t* out, int capacity, int* length) {
  int len = capacity;
  if (tlv_box_get_bytes(box, type, out, &len) != 0) return false;
  if (length) *length = len;
  return true;
}

bool checkTypeAndStage(tlv_box* box, const char* typeText, const char* stageText) {
  uint8_t one = 0;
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

}  // namespace kx::pairing
