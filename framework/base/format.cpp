/*
 * Implements printf-style formatting over tagged FormatArg values. vformat walks the format text,
 * parses each conversion's flags, width, precision and length itself, takes arguments in order,
 * and converts each one through asSigned, asUnsigned, asReal or asText. Numeric conversions are
 * rebuilt into a spec made only of the parsed parts and handed to snprintf with a fixed 64-bit
 * type, while text conversions are padded here. A missing argument behaves as a Null argument.
 */
#include "base/format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/value.h"

namespace kx {

int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    case Kind::Unsigned:
    case Kind::Pointer: return static_cast<int64_t>(u_);
    // NaN and infinities give 0 instead of an undefined conversion.
    case Kind::Real: return std::isfinite(d_) ? static_cast<int64_t>(d_) : 0;
    // Text yields its leading integer, so "12abc" gives 12.
    case Kind::Text: return leadingInteger(s_);
    case Kind::Null: return 0;
  }
  return 0;
}

uint64_t FormatArg::asUnsigned() const {
  // A signed value converts modulo 2^64, so -1 gives 18446744073709551615.
  return kind_ == Kind::Unsigned || kind_ == Kind::Pointer ? u_ : static_cast<uint64_t>(asSigned());
}

double FormatArg::asReal() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Unsigned:
    case Kind::Pointer: return static_cast<double>(u_);
    case Kind::Real: return d_;
    case Kind::Text: return leadingDouble(s_);
    case Kind::Null: return 0;
  }
  return 0;
}

std::string FormatArg::asText() const {
  char buf[64];
  switch (kind_) {
    case Kind::Signed: return std::to_string(i_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Real: return Value(d_).description();
    case Kind::Text: return s_;
    case Kind::Pointer:
      std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, static_cast<uintptr_t>(u_));
      return buf;
    case Kind::Null: return "(null)";
  }
  return {};
}

namespace {

void appendPrintf(std::string& out, const std::string& spec, auto value) {
  char small[128];
  // The 128-byte buffer covers most outputs; when snprintf reports a longer length, a second call
  // fills a buffer of exactly that size plus the terminator.
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, n);
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  out.append(big.data(), n);
}

// Pads a text to a width the way printf pads "%s".
void appendPadded(std::string& out, std::string_view text, int width, bool left) {
  // A width of zero or less, including the -1 that means no width, adds no padding.
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (!left && text.size() < w) out.append(w - text.size(), ' ');
  out.append(text);
  if (left && text.size() < w) out.append(w - text.size(), ' ');
}

}  // namespace

std::string vformat(std::string_view fmt, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  // Returns nullptr once all count arguments are used, so extra conversions fall back to kMissing.
  auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
  static const FormatArg kMissing(nullptr);

  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t start = i++;
    if (i >= fmt.size()) {
      out += '%';
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ #0'").find(fmt[i]) != std::string_view::npos) {
      // The grouping flag ' is accepted but left out of the snprintf spec.
      if (fmt[i] != '\'') flags += fmt[i];
      ++i;
    }
    int width = -1;
    if (i < fmt.size() && fmt[i] == '*') {
      const FormatArg* a = take();
      width = static_cast<int>(a ? a->asSigned() : 0);
      // A negative width from '*' means left-justify with its magnitude, as in printf.
      if (width < 0) {
        flags += '-';
        width = -width;
      }
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        width = (width < 0 ? 0 : width) * 10 + (fmt[i] - '0');
        // Written widths and precisions are capped at 4096.
        if (width > 4096) width = 4096;
        ++i;
      }
    }
    int precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        const FormatArg* a = take();
        precision = static_cast<int>(a ? a->asSigned() : 0);
        // A negative precision from '*' counts as no precision.
        if (precision < 0) precision = -1;
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          precision = precision * 10 + (fmt[i] - '0');
          if (precision > 4096) precision = 4096;
          ++i;
        }
      }
    }
    // Length: hh, h, l, ll, q, z, t, j, L.
    int bits = 32;
    while (i < fmt.size() && std::string_view("hlqztjL").find(fmt[i]) != std::string_view::npos) {
      switch (fmt[i]) {
        // One 'h' selects 16 bits and a second one selects 8; any other length letter selects 64,
        // so "%zd" and "%lld" both print 64-bit values.
        case 'h': bits = bits == 16 ? 8 : 16; break;
        default: bits = 64; break;
      }
      ++i;
    }
    if (i >= fmt.size()) {
      // A conversion cut off at the end of the text is copied as written.
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i];
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);
    bool left = flags.find('-') != std::string::npos;

    switch (conv) {
      case 'd':
      case 'i': {
        const FormatArg* a = take();
        int64_t v = (a ? a : &kMissing)->asSigned();
        // The value is narrowed to the selected width: "%hhd" with 257 prints 1, and plain "%d"
        // with 2^33 prints 0.
        if (bits == 8) v = static_cast<int8_t>(v);
        else if (bits == 16) v = static_cast<int16_t>(v);
        else if (bits == 32) v = static_cast<int32_t>(v);
        appendPrintf(out, spec + PRId64, v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        const FormatArg* a = take();
        uint64_t v = (a ? a : &kMissing)->asUnsigned();
        // Narrowing after asUnsigned makes "%x" with -1 print ffffffff at 32 bits.
        if (bits == 8) v = static_cast<uint8_t>(v);
        else if (bits == 16) v = static_cast<uint16_t>(v);
        else if (bits == 32) v = static_cast<uint32_t>(v);
        const char* tail = conv == 'u' ? PRIu64 : conv == 'o' ? PRIo64 : conv == 'x' ? PRIx64 : PRIX64;
        appendPrintf(out, spec + tail, v);
        break;
      }
      case 'c': {
        const FormatArg* a = take();
        int v = static_cast<unsigned char>((a ? a : &kMissing)->asSigned());
        appendPrintf(out, spec + "c", v);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        const FormatArg* a = take();
        appendPrintf(out, spec + conv, (a ? a : &kMissing)->asReal());
        break;
      }
      case 's': {
        const FormatArg* a = take();
        std::string text = (a ? a : &kMissing)->asText();
        // Precision truncates by bytes before padding.
        if (precision >= 0 && text.size() > static_cast<size_t>(precision)) text.resize(precision);
        appendPadded(out, text, width, left);
        break;
      }
      case '@': {
        const FormatArg* a = take();
        // "%@" takes padding but no precision.
        appendPadded(out, (a ? a : &kMissing)->asText(), width, left);
        break;
      }
      case 'p': {
        const FormatArg* a = take();
        char buf[32];
        // A missing argument prints 0x0.
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, a ? a->asUnsigned() : 0);
        appendPadded(out, buf, width, left);
        break;
      }
      case 'n':
        take();  // never writes through an argument
        break;
      default:
        // Unknown conversion: keep the text as written.
        out.append(fmt.substr(start, i - start + 1));
        break;
    }
  }
  return out;
}

}  // namespace kx
