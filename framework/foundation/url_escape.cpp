/*
 * Percent-escapes and unescapes byte by byte with upper-case hex; percentEscape takes the caller's
 * set, while escapeQueryValue keeps only letters, digits and "-._~".
 */
#include "foundation/url_escape.h"

#include <cctype>

namespace kx {

namespace {
const char* kHex = "0123456789ABCDEF";

void escapeByte(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percentEscape(std::string_view text, std::string_view escaped) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (escaped.find(c) != std::string_view::npos) escapeByte(out, static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

std::string escapeQueryValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned cast keeps isalnum's argument in range for bytes above 0x7F; a space becomes
    // "%20".
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') out += c;
    else escapeByte(out, u);
  }
  return out;
}

std::string percentUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The escape needs two characters after the '%', so "%4" at the end or "%zz" is copied as it
    // is; both hex cases decode, and "%2f" gives '/'.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace kx
