/*
 * Implements the dynamic Value type's conversions and text rendering, and Dictionary, an
 * insertion-ordered vector of key and value pairs searched linearly. The conversions are lenient:
 * strings are read by their leading number or boolean text, out-of-range numbers clamp, and
 * unsupported types yield zero, false or an empty string. description walks a value recursively
 * into an indented text form, and stringValue and number comparison build on these conversions.
 */
#include "base/value.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kx {

// Goes through set, so a repeated key keeps its first position and takes the last value.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (auto& e : entries) set(e.first, e.second);
}

// Linear scan in insertion order; the mutable overload below lets set and operator[] change a
// value in place.
const Value* Dictionary::find(std::string_view key) const {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Skips the duplicate check that set performs, so the caller must pass distinct keys; find and
// erase act only on the first match.
Dictionary Dictionary::fromUniqueEntries(std::vector<Entry> entries) {
  Dictionary d;
  d.entries_ = std::move(entries);
  return d;
}

void Dictionary::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Removes only the first matching entry and reports whether one existed.
bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// A missing key is appended with a null value, so reading through this operator grows the
// dictionary.
Value& Dictionary::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

// A missing key returns the shared null from Value::null without inserting anything.
const Value& Dictionary::at(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value::null();
}

// Equal when both hold the same keys with equal values, in any order, as the
// platform compares dictionaries.
bool Dictionary::operator==(const Dictionary& other) const {
  if (size() != other.size()) return false;
  for (auto& e : entries_) {
    const Value* o = other.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}

const Value& Value::null() {
  static const Value n;
  return n;
}

// Reads optional whitespace, an optional sign and the leading digits, ignoring anything after
// them; text without digits gives 0.
int64_t leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  __int128 v = 0;
  bool any = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    any = true;
    // Accumulation stops once the magnitude passes INT64_MAX + 1, keeping the 128-bit value small;
    // the sign is applied before clamping, so "-9223372036854775808" gives INT64_MIN exactly and
    // longer runs clamp to the limits.
    if (v <= (__int128)INT64_MAX + 1) v = v * 10 + (text[i] - '0');
  }
  if (!any) return 0;
  if (neg) v = -v;
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

double leadingDouble(std::string_view text) {
  // Only the first 512 characters are parsed, and the copy gives strtod a terminated string.
  std::string s(text.substr(0, 512));
  const char* p = s.c_str();
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  // Only decimal notation: hex floats, "inf" and "nan" are not numbers here.
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  // A number must begin with a digit, or a dot followed by a digit, after the optional sign: "
  // -.5x" gives -0.5 while "abc" gives 0.
  if (!std::isdigit(static_cast<unsigned char>(*q)) && !(*q == '.' && std::isdigit(static_cast<unsigned char>(q[1]))))
    return 0;
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) return 0;
  char* end = nullptr;
  double d = std::strtod(p, &end);
  return end == p ? 0 : d;
}

// Skips whitespace, one sign and leading zeros, then the next character decides: "007" and "yes"
// are true, "000" and "no" are false.
bool leadingBool(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

int64_t Value::integerValue() const {
  switch (type()) {
    case Type::Bool: return *asBool() ? 1 : 0;
    case Type::Integer: return *asInteger();
    case Type::Real: {
      double d = *asReal();
      // NaN gives 0 and magnitudes from about 9.22e18 up clamp to the int64 limits; the rest
      // truncate toward zero, so 2.9 gives 2 and -2.9 gives -2.
      if (std::isnan(d)) return 0;
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Type::String: return leadingInteger(*asString());
    default: return 0;
  }
}

double Value::doubleValue() const {
  switch (type()) {
    case Type::Bool: return *asBool() ? 1 : 0;
    case Type::Integer: return static_cast<double>(*asInteger());
    case Type::Real: return *asReal();
    case Type::String: return leadingDouble(*asString());
    case Type::Date: return asDate()->secondsSince1970;
    default: return 0;
  }
}

bool Value::boolValue() const {
  switch (type()) {
    case Type::Bool: return *asBool();
    case Type::Integer: return *asInteger() != 0;
    case Type::Real: return *asReal() != 0;
    case Type::String: return leadingBool(*asString());
    default: return false;
  }
}

namespace {

// Tries precisions 1 to 17 and returns the first text that reads back to exactly d, so 0.1 prints
// as "0.1" and not in its 17-digit form.
std::string realText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back to the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char t[64];
    std::snprintf(t, sizeof t, "%.*g", prec, d);
    if (std::strtod(t, nullptr) == d) return t;
  }
  return buf;
}

// An empty string, or any character other than letters, digits, '_', '.', '$', '/', ':' or a byte
// at or above 0x80, forces quotes.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c >= 0x80)) return true;
  return false;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    out += c;
  }
  return out + "\"";
}

// Appends v's text to out, indenting four spaces per nesting level; nested is true inside arrays
// and dictionaries, where null prints as "<null>" and strings may be quoted.
void describe(const Value& v, int indent, bool nested, std::string& out) {
  std::string pad(indent * 4, ' ');
  std::string inner((indent + 1) * 4, ' ');
  switch (v.type()) {
    case Value::Type::Null: out += nested ? "<null>" : "(null)"; break;
    case Value::Type::Bool: out += *v.asBool() ? "1" : "0"; break;
    case Value::Type::Integer: out += std::to_string(*v.asInteger()); break;
    case Value::Type::Real: out += realText(*v.asReal()); break;
    case Value::Type::String:
      // Only nested strings that need it are quoted; a top-level string prints as it is.
      out += nested && needsQuotes(*v.asString()) ? quoted(*v.asString()) : *v.asString();
      break;
    case Value::Type::Bytes: {
      const Bytes& b = *v.asBytes();
      out += "{length = " + std::to_string(b.size()) + ", bytes = 0x";
      static const char* hex = "0123456789abcdef";
      // Up to 24 bytes print in full; longer data shows the first 8 bytes, " ... ", then the last
      // 4, so 30 bytes print as 8 and 4 hex pairs.
      size_t shown = b.size() <= 24 ? b.size() : 8;
      for (size_t i = 0; i < shown; ++i) {
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
      }
      if (shown < b.size()) {
        out += " ... ";
        for (size_t i = b.size() - 4; i < b.size(); ++i) {
          out += hex[b[i] >> 4];
          out += hex[b[i] & 15];
        }
      }
      out += "}";
      break;
    }
    case Value::Type::Date: {
      // Fractional seconds are dropped by flooring, and the date prints in UTC.
      time_t t = static_cast<time_t>(std::floor(v.asDate()->secondsSince1970));
      struct tm tm {};
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out += buf;
      break;
    }
    case Value::Type::Array: {
      const Array& a = *v.asArray();
      out += "(\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out += inner;
        describe(a[i], indent + 1, true, out);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      break;
    }
    case Value::Type::Dictionary: {
      out += "{\n";
      for (auto& [k, val] : *v.asDictionary()) {
        out += inner + (needsQuotes(k) ? quoted(k) : k) + " = ";
        describe(val, indent + 1, true, out);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
  }
}

}  // namespace

// Strings return themselves and numbers their description, so an integer 42 gives "42"; every
// other type gives an empty string.
std::string Value::stringValue() const {
  switch (type()) {
    case Type::String: return *asString();
    case Type::Bool:
    case Type::Integer:
    case Type::Real: return description();
    default: return {};
  }
}

const Value& Value::operator[](std::string_view key) const {
  // A value that is not a dictionary reads as null, so lookups can chain without type checks.
  if (auto* d = asDictionary()) return d->at(key);
  return null();
}

std::string Value::description() const {
  std::string out;
  describe(*this, 0, false, out);
  return out;
}

bool Value::operator==(const Value& other) const {
  // Numbers compare by value across integer and real, as the platform's number objects do.
  if (isNumber() && other.isNumber() && type() != other.type()) return doubleValue() == other.doubleValue();
  return v_ == other.v_;
}

}  // namespace kx
