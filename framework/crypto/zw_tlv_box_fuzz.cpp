// Parses hostile bytes as a TLV box and reads every record the way the
// handshake checkers do; a parsed box must also survive a re-serialisation
// through a new box.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/zw_tlv_box.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  tlv_box* box = tlv_box_parse(data, static_cast<int32_t>(size));
  if (!box) return 0;
  // As many keys as the box holds: a fixed array would cut off valid boxes.
  std::vector<int32_t> keys(static_cast<size_t>(key_list_count(box->m_list)) + 1);
  int n = key_list_keyset(box->m_list, keys.data(), static_cast<int>(keys.size()));
  tlv_box* copy = tlv_box_create();
  for (int i = 0; i < n; ++i) {
    unsigned char* p = nullptr;
    int len = 0;
    if (tlv_box_get_bytes_ptr(box, keys[i], &p, &len) != 0) __builtin_trap();
    unsigned char out[96];
    int cap = sizeof out;
    if (tlv_box_get_bytes(box, keys[i], out, &cap) == 0 && cap != len) __builtin_trap();
    long long ll;
    (void)tlv_box_get_longlong(box, keys[i], &ll);
    tlv_box* inner = nullptr;
    if (tlv_box_get_object(box, keys[i], &inner) == 0) tlv_box_destroy(inner);
    (void)tlv_box_put_bytes(copy, keys[i], p, len);
  }
  if (tlv_box_serialize(copy) != 0) __builtin_trap();
  tlv_box* again = tlv_box_parse(tlv_box_get_buffer(copy), tlv_box_get_size(copy));
  if (!again || key_list_count(again->m_list) != key_list_count(box->m_list)) __builtin_trap();
  tlv_box_destroy(again);
  tlv_box_destroy(copy);
  tlv_box_destroy(box);
  return 0;
}
