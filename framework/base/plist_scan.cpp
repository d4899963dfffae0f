/*
 * Checks raw property-list bytes before libplist parses them and reports the first problem found
 * as a PlistScan. For a binary document, run reads the 32-byte trailer and bounds the offset
 * table, then visit walks references depth-first from the top object. It keeps a state, height and
 * expanded node count for each object, so a shared object is checked once but counted at every
 * use. For XML text, scanXMLPropertyList refuses raw NULs and zero-valued character references,
 * then passes the text of each <date> element to xmlDateInRange, which parses the one accepted
 * form and applies the same dateInRange bound.
 */
#include "base/plist_scan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

namespace kx {

namespace {

// Seconds from 2001-01-01 that libplist can hand over as int32 without overflow.
bool dateInRange(double secondsSince2001) {
  // Both bounds are exclusive, so every accepted value truncated toward zero fits int32:
  // -2147483648.5 and 2147483647.9 pass, while 2147483648.0 and -2147483649.5 do not.
  return secondsSince2001 > -2147483649.0 && secondsSince2001 < 2147483648.0;  // false for NaN
}

// run sizes the per-object vectors that visit indexes, so visit is reached only through run.
class BinaryScan {
 public:
  BinaryScan(const uint8_t* d, size_t n, int maxDepth) : d_(d), n_(n), maxDepth_(maxDepth) {}

  PlistScan run() {
    // The minimum is the 8-byte header plus the 32-byte trailer. The trailer holds the offset and
    // reference widths at bytes 6 and 7, then the object count, top index and offset-table
    // position as 8-byte big-endian numbers.
    if (n_ < 8 + 32) return PlistScan::Malformed;
    const uint8_t* t = d_ + n_ - 32;
    offSize_ = t[6];
    refSize_ = t[7];
    uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
    // Everything before the trailer is object space, and every later bound is checked against
    // end_, not n_.
    end_ = n_ - 32;
    if (offSize_ < 1 || offSize_ > 8 || refSize_ < 1 || refSize_ > 8) return PlistScan::Malformed;
    if (count == 0 || top >= count || table < 8 || table >= end_) return PlistScan::Malformed;
    // Dividing keeps count * offSize_ from overflowing: with 4-byte offsets and 100 bytes between
    // the table and the trailer, at most 25 objects fit.
    if (count > (end_ - table) / offSize_) return PlistScan::Malformed;
    table_ = table;
    count_ = count;
    state_.assign(count, 0);
    height_.assign(count, 0);
    nodes_.assign(count, 0);
    return visit(top, 0);
  }

 private:
  static uint64_t be(const uint8_t* p, unsigned size) {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
  }

  // Reads the element count that follows a marker (low nibble 0xF: an integer object follows).
  bool readCount(size_t& pos, uint8_t low, uint64_t& out) {
    // Counts below 15 live in the marker's own low nibble.
    if (low != 0xF) {
      out = low;
      return true;
    }
    if (pos >= end_) return false;
    uint8_t m = d_[pos++];
    // The follower must be an integer marker of 1, 2, 4 or 8 bytes (low nibble 0..3, size 1 << n).
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    unsigned size = 1u << (m & 0x0F);
    if (size > end_ - pos) return false;
    out = be(d_ + pos, size);
    pos += size;
    return true;
  }

  // Divides instead of multiplying so a huge count cannot wrap: at pos = end_ - 3 with two 2-byte
  // items, 3 / 2 = 1 < 2, so the span is refused.
  bool span(size_t pos, uint64_t items, uint64_t unit) const {
    return pos <= end_ && items <= (end_ - pos) / unit;
  }

  // Depth-first over the references, each object once: its height and expanded
  // size are kept, so shared references cost nothing more to check. The
  // recursion itself stops at maxDepth.
  PlistScan visit(uint64_t idx, int depth) {
    // The top object is depth 0, so a chain of maxDepth arrays ending in an integer puts the
    // integer exactly at maxDepth and passes, while one more array fails.
    if (depth > maxDepth_) return PlistScan::TooDeep;
    if (state_[idx] == 1) return PlistScan::Malformed;  // a cycle
    if (state_[idx] == 2) {
      // A finished subtree is judged by its stored height: one of height 3, first reached at depth
      // 1, is still too deep when it is reached again at maxDepth - 2.
      if (depth + height_[idx] > maxDepth_) return PlistScan::TooDeep;
      return PlistScan::Ok;
    }
    // The object is marked before its children are read, so any reference back to an object on the
    // current path finds state 1.
    state_[idx] = 1;
    uint64_t off = be(d_ + table_ + idx * offSize_, offSize_);
    if (off < 8 || off >= end_) return PlistScan::Malformed;
    size_t pos = off;
    uint8_t marker = d_[pos++];
    uint8_t type = marker >> 4, low = marker & 0x0F;
    uint64_t items = 0;
    uint64_t nodes = 1;
    int height = 0;
    switch (type) {
      case 0x0:  // null, booleans, fill
        break;
      case 0x1:  // integer of 2^low bytes
        if (low > 4 || !span(pos, uint64_t{1} << low, 1)) return PlistScan::Malformed;
        break;
      case 0x2:  // real
        if (low < 2 || low > 3 || !span(pos, uint64_t{1} << low, 1)) return PlistScan::Malformed;
        break;
      case 0x3: {  // date: a float or double of seconds since 2001
        double v;
        // Low nibble 2 reads a 4-byte float and 3 an 8-byte double; both are widened to double
        // before the range check.
        if (low == 2 && span(pos, 4, 1)) {
          uint32_t bits = static_cast<uint32_t>(be(d_ + pos, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          v = f;
        } else if (low == 3 && span(pos, 8, 1)) {
          uint64_t bits = be(d_ + pos, 8);
          std::memcpy(&v, &bits, 8);
        } else {
          return PlistScan::Malformed;
        }
        if (!dateInRange(v)) return PlistScan::DateOutOfRange;
        break;
      }
      case 0x4:  // data
        if (!readCount(pos, low, items) || !span(pos, items, 1)) return PlistScan::Malformed;
        break;
      case 0x5:  // ASCII string
        if (!readCount(pos, low, items) || !span(pos, items, 1)) return PlistScan::Malformed;
        if (std::memchr(d_ + pos, 0, items)) return PlistScan::NulInString;
        break;
      case 0x6:  // UTF-16BE string
        if (!readCount(pos, low, items) || !span(pos, items, 2)) return PlistScan::Malformed;
        // Only a code unit whose two bytes are both zero is U+0000; a single zero byte, as in 00
        // 41 for 'A', is an ordinary character.
        for (uint64_t i = 0; i < items; ++i)
          if (d_[pos + 2 * i] == 0 && d_[pos + 2 * i + 1] == 0) return PlistScan::NulInString;
        break;
      case 0x8:  // UID of low+1 bytes
        if (!span(pos, low + 1u, 1)) return PlistScan::Malformed;
        break;
      case 0xA:  // array
      case 0xC:  // set
      case 0xD: {  // dictionary: keys, then values
        if (!readCount(pos, low, items)) return PlistScan::Malformed;
        // A dictionary's count is its number of pairs, so it holds twice as many references; refs
        // < items catches the doubling wrapping around.
        uint64_t refs = items * (type == 0xD ? 2 : 1);
        if (refs < items || !span(pos, refs, refSize_)) return PlistScan::Malformed;
        for (uint64_t i = 0; i < refs; ++i) {
          uint64_t child = be(d_ + pos + i * refSize_, refSize_);
          if (child >= count_) return PlistScan::Malformed;
          PlistScan r = visit(child, depth + 1);
          if (r != PlistScan::Ok) return r;
          // Each child's whole expanded count is added at every reference: an array that holds the
          // same two-integer array twice counts 1 + 3 + 3 = 7.
          height = std::max(height, height_[child] + 1);
          nodes += nodes_[child];
          // Because the check runs after each child, a doubling chain stops as soon as the running
          // total passes the cap.
          if (nodes > kMaxPropertyListObjects) return PlistScan::TooManyObjects;
        }
        break;
      }
      default:
        return PlistScan::Malformed;
    }
    // Only a fully checked object is recorded as done; any failure returns at once, so partial
    // state is never read again.
    state_[idx] = 2;
    height_[idx] = height;
    nodes_[idx] = nodes;
    return PlistScan::Ok;
  }

  const uint8_t* d_;
  size_t n_;
  int maxDepth_;
  size_t end_ = 0;
  uint64_t table_ = 0, count_ = 0;
  unsigned offSize_ = 0, refSize_ = 0;
  std::vector<uint8_t> state_;  // 0 unseen, 1 on the current path, 2 done
  std::vector<int> height_;
  std::vector<uint64_t> nodes_;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads 1..maxDigits decimal digits.
bool digits(std::string_view s, size_t& i, int maxDigits, int64_t& out) {
  // Stops at the first non-digit or after maxDigits characters and fails only when none were read,
  // so "2020-1-05" reads month 1, while "2020--05" fails.
  size_t start = i;
  out = 0;
  while (i < s.size() && i - start < static_cast<size_t>(maxDigits) && s[i] >= '0' && s[i] <= '9')
    out = out * 10 + (s[i++] - '0');
  return i > start;
}

// Gives days since 1970-01-01 for a proleptic Gregorian date. The year is shifted to begin in
// March so that the leap day comes last, and it is split into 400-year eras of 146097 days. 719468
// then moves day zero from 0000-03-01 to 1970-01-01. Example: 2001-01-01 gives 11323, and 11323 *
// 86400 = 978307200.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The text of a <date> element in the form libplist reads ("%Y-%m-%dT%H:%M:%SZ");
// anything else would leave libplist with a partly filled time.
bool xmlDateInRange(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return true;  // libplist reads an empty date as 1970
  size_t i = 0;
  int64_t y, mo, d, h, mi, se;
  auto sep = [&](char c) { return i < s.size() && s[i++] == c; };
  // Fractions, offsets and missing fields all fail here: in "2020-01-01T00:00:00.5Z" the character
  // after the seconds is '.', not 'Z'.
  if (!digits(s, i, 4, y) || !sep('-') || !digits(s, i, 2, mo) || !sep('-') || !digits(s, i, 2, d) || !sep('T') ||
      !digits(s, i, 2, h) || !sep(':') || !digits(s, i, 2, mi) || !sep(':') || !digits(s, i, 2, se) || !sep('Z') ||
      i != s.size())
    return false;
  // Any month accepts days up to 31, and seconds go up to 61; four digits at most keep the year
  // within 0..9999.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 61) return false;
  // Subtracting 978307200 turns seconds since 1970 into seconds since 2001: 1900-01-01 gives
  // -2208988800 - 978307200 = -3187296000, which is below the int32 range.
  double secs = static_cast<double>((daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se) - 978307200);
  return dateInRange(secs);
}

}  // namespace

PlistScan scanBinaryPropertyList(const uint8_t* data, size_t size, int maxDepth) {
  return BinaryScan(data, size, maxDepth).run();
}

PlistScan scanXMLPropertyList(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return PlistScan::NulInString;
  // Character references: "&#" then an optional 'x' and digits up to ';'. Any
  // that evaluates to 0, however many leading zeros it has, is refused.
  for (size_t i = text.find("&#"); i != std::string_view::npos; i = text.find("&#", i + 2)) {
    // Decimal references stop at the first non-decimal digit and hex ones, after an 'x', at the
    // first non-hex digit; a reference with no digits, such as "&#x;", is not refused here.
    size_t j = i + 2;
    bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    size_t k = j;
    bool nonZero = false;
    while (k < text.size() && std::isxdigit(static_cast<unsigned char>(text[k]))) {
      if (!hex && !std::isdigit(static_cast<unsigned char>(text[k]))) break;
      nonZero |= text[k] != '0';
      ++k;
    }
    // "&#0;", "&#00;" and "&#x000;" read only zeros and are refused; "&#65;" and "&#x10;" have a
    // nonzero digit and pass.
    if (k > j && !nonZero) return PlistScan::NulInString;
  }
  for (size_t i = text.find("<date"); i != std::string_view::npos; i = text.find("<date", i + 5)) {
    size_t nameEnd = i + 5;
    if (nameEnd >= text.size()) break;
    char c = text[nameEnd];
    // So "<dates>" is skipped, while "<date>" and "<date " followed by attributes are checked.
    if (c != '>' && c != '/' && !isSpace(c)) continue;  // another element whose name starts with "date"
    size_t close = text.find('>', nameEnd);
    if (close == std::string_view::npos) break;
    if (text[close - 1] == '/') continue;  // <date/>: empty, read as 1970
    size_t next = text.find('<', close + 1);
    if (next == std::string_view::npos) break;
    // The text must run straight to the end tag; a nested element, a comment or a CDATA section
    // before it is refused rather than interpreted.
    if (text.substr(next, 6) != "</date") return PlistScan::DateOutOfRange;
    if (!xmlDateInRange(text.substr(close + 1, next - close - 1))) return PlistScan::DateOutOfRange;
  }
  return PlistScan::Ok;
}

const char* plistScanText(PlistScan result) {
  switch (result) {
    case PlistScan::Ok: return "ok";
    case PlistScan::Malformed: return "malformed property list";
    case PlistScan::TooDeep: return "property list nested too deeply";
    case PlistScan::TooManyObjects: return "property list holds too many objects";
    case PlistScan::NulInString: return "property list string holds U+0000";
    case PlistScan::DateOutOfRange: return "property list date out of range";
  }
  // Reached only for a value outside the listed enumerators.
  return "malformed property list";
}

}  // namespace kx
