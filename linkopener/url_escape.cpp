/*
 * Percent-escapes text byte by byte against a Charmap, can turn a space into "+", and can copy
 * escapes that are already complete.
 */
#include "url_escape.h"

namespace kx {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

char IntToHex(int n) { return kHexString[n & 0xf]; }

std::string Escape(std::string_view text, const Charmap& charmap, bool use_plus,
                   bool keep_escaped) {
  std::string escaped;
  // Each byte yields at most three characters, so one reservation covers the worst case.
  escaped.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (use_plus && c == ' ') {
      escaped += '+';
    } else if (keep_escaped && c == '%' && i + 2 < text.size() &&
               isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      escaped += '%';
    } else if (charmap.contains(c)) {
      escaped += '%';
      // The high nibble comes first: 0xE9 gives "E" then "9".
      escaped += IntToHex(c >> 4);
      escaped += IntToHex(c & 0xf);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

}  // namespace kx
