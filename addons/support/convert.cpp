/*
 * Converts between UTF-8, wide, UTF-16 and percent-escaped text by way of code points. DecodeUTF8
 * and EncodeUTF8 report invalid input as an empty optional; the plain conversions turn that into
 * std::range_error, while the escaping ones return an empty string. Escaping works on the UTF-8
 * bytes, one byte at a time.
 */
#include "support/convert.h"

#include <optional>
#include <stdexcept>

namespace convert {
namespace {

constexpr char kFromBytesError[] = "wstring_convert: from_bytes error";
constexpr char kToBytesError[] = "wstring_convert: to_bytes error";

// Unicode scalar values: up to 0x10FFFF, with the surrogates 0xD800 to 0xDFFF excluded.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> DecodeUTF8(const std::string& in) {
  std::u32string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    char32_t c;
    size_t extra;
    char32_t min;
    // The lead byte gives the continuation count and the smallest value that form may carry; bytes
    // 0x80 to 0xBF, or 0xF8 and above, cannot lead.
    if (b < 0x80) { c = b; extra = 0; min = 0; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; min = 0x10000; }
    else return std::nullopt;
    // i is below size here, so the subtraction cannot wrap; a sequence cut short at the end is
    // rejected.
    if (in.size() - i - 1 < extra) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char t = static_cast<unsigned char>(in[i + k]);
      if ((t & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (t & 0x3F);
    }
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and is kept; C0 80 gives 0, below 0x80, and is
    // rejected as overlong; F4 90 80 80 gives 0x110000 and fails IsScalar.
    if (c < min || !IsScalar(c)) return std::nullopt;
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

bool AppendUTF8(char32_t c, std::string& out) {
  if (!IsScalar(c)) return false;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return true;
}

std::optional<std::string> EncodeUTF8(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    // Going through the unsigned type keeps a negative wchar_t from sign-extending; it becomes a
    // value above 0x10FFFF and is rejected.
    if (!AppendUTF8(static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w)), out)) {
      return std::nullopt;
    }
  }
  return out;
}

bool StaysInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
    case ';': case '/': case '?': case ':': case '@': case '&': case '=': case '+': case '$':
    case ',': case '#':
      return true;
    default:
      return false;
  }
}

// utf8 must be valid UTF-8 (or ASCII).
std::string Escape(const std::string& utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (StaysInURL(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // A space becomes %20; é, bytes C3 A9, becomes %C3%A9.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

bool IsAscii(const std::string& s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) > 0x7F) return false;
  }
  return true;
}

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

std::wstring UTF8ToWide(const std::string& utf8) {
  auto decoded = DecodeUTF8(utf8);
  if (!decoded) throw std::range_error(kFromBytesError);
  // One wchar_t per code point, with no surrogate pairs.
  return std::wstring(decoded->begin(), decoded->end());
}

std::string WideToUTF8(const std::wstring& wide) {
  auto encoded = EncodeUTF8(wide);
  if (!encoded) throw std::range_error(kToBytesError);
  return *encoded;
}

std::u16string UTF8ToUTF16(const std::string& utf8) {
  auto decoded = DecodeUTF8(utf8);
  if (!decoded) throw std::range_error(kFromBytesError);
  std::u16string out;
  out.reserve(decoded->size());
  for (char32_t c : *decoded) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 gives 0xF600 after the subtraction, high 0xD800 + 0x3D = 0xD83D and low 0xDC00 +
      // 0x200 = 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string UTF16ToUTF8(const std::u16string& utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // A high surrogate needs a low one next; a lone low surrogate reaches AppendUTF8, which
    // rejects it.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
        throw std::range_error(kToBytesError);
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    if (!AppendUTF8(c, out)) throw std::range_error(kToBytesError);
  }
  return out;
}

std::wstring AsciiToWide(const std::string& ascii) {
  // Non-ASCII input gives the empty string, the same answer as empty input.
  if (!IsAscii(ascii)) return {};
  return Widen(Escape(ascii));
}

std::string WideToAscii(const std::wstring& wide) {
  auto encoded = EncodeUTF8(wide);
  if (!encoded) return {};
  return Escape(*encoded);
}

std::string UTF8ToAscii(const std::string& utf8) {
  // Validated first because Escape works on bytes and would pass invalid sequences through as
  // escapes.
  if (!DecodeUTF8(utf8)) return {};
  return Escape(utf8);
}

std::string AsciiToUTF8(const std::string& ascii) {
  if (!IsAscii(ascii)) return {};
  return Escape(ascii);
}

}  // namespace convert
