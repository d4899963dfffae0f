// Percent-escaping of a URL's bytes before the URL is handed to another
// program. Kept apart from the launching code so it can be checked byte by
// byte without a desktop.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

// A set of byte values: byte c is in the set when bit (c % 32) of word (c / 32)
// is set.
struct Charmap {
  std::array<uint32_t, 8> words{};

  constexpr bool contains(unsigned char c) const {
    return (words[c >> 5] >> (c & 31)) & 1u;
  }
};

// The bytes escaped when a URL goes to an external handler: controls and space,
// " % < > \ ^ ` { | } and DEL with every byte that has the high bit set.
// Everything else, the URL delimiters # [ ] ' among them, passes unchanged so
// that the URL keeps its structure.
inline constexpr Charmap kExternalHandlerCharmap{{
    0xffffffffu,  // 0x00-0x1F
    0x50000025u,  // 0x20 space, 0x22 ", 0x25 %, 0x3C <, 0x3E >
    0x50000000u,  // 0x5C \, 0x5E ^
    0xb8000001u,  // 0x60 `, 0x7B {, 0x7C |, 0x7D }, 0x7F DEL
    0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,  // 0x80-0xFF
}};

inline constexpr char kHexString[] = "0123456789ABCDEF";

// The upper-case hexadecimal digit for n (0 to 15).
char IntToHex(int n);

// Escapes every byte of text that is in charmap as "%XY". With use_plus a
// space becomes "+" instead. With keep_escaped a "%" that starts a complete
// escape (two hexadecimal digits follow) is copied as it is, so an already
// escaped URL passes unchanged; any other "%" becomes "%25".
std::string Escape(std::string_view text, const Charmap& charmap, bool use_plus,
                   bool keep_escaped);

}  // namespace kx
