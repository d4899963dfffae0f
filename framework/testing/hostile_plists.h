#pragma once
// Binary property lists a hostile receiver might send, for tests that feed
// them through the sockets and the reference receiver's --reply-body switch.
#include <cstdint>
#include <vector>

namespace kx::testing {

inline void putBigEndian(std::vector<uint8_t>& out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// {"中\0": 1}: 53 bytes, a UTF-16 key holding U+0000.
inline std::vector<uint8_t> nulKeyPropertyList() {
  return {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x62, 0x4e, 0x2d, 0x00,
          0x00, 0x10, 0x01, 0x08, 0x0b, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12};
}

// levels arrays, each holding the next, around one integer (9 bytes a level).
inline std::vector<uint8_t> deepPropertyList(uint32_t levels) {
  std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (uint32_t i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    out.push_back(0xA1);
    putBigEndian(out, i + 1, 4);
  }
  offsets.push_back(out.size());
  out.insert(out.end(), {0x10, 0x01});
  uint64_t table = out.size();
  for (auto off : offsets) putBigEndian(out, off, 4);
  out.insert(out.end(), 6, 0);
  out.push_back(4);
  out.push_back(4);
  putBigEndian(out, offsets.size(), 8);
  putBigEndian(out, 0, 8);
  putBigEndian(out, table, 8);
  return out;
}

}  // namespace kx::testing
