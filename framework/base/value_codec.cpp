/*
 * Converts Value to and from property lists, through libplist, and JSON, through nlohmann::json,
 * and encodes and decodes base64. Each reader bounds nesting before its recursive conversion runs.
 * parsePropertyList checks binary input with its scan and text with xmlDepth and its scan, lets
 * libplist build a tree, then walks it with fromPlist under kMaxValueDepth. parseJSON checks
 * jsonDepth before nlohmann parses and fromJSON converts. Both readers collect objects through
 * DictionaryBuilder, and the writers build either a libplist tree owned by PlistPtr or an
 * ordered_json, so dictionary order survives.
 */
#include "base/value_codec.h"

#include "base/plist_scan.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

namespace kx {

namespace {

// All codec errors share kValueCodecErrorDomain. The codes below mean empty input (1), size (2),
// wrong format (3), depth (4), malformed data (5), nothing to write (6), writer failure (7), JSON
// depth (8), malformed JSON (9) and an out-of-range date (10).
Error codecError(int code, const std::string& text) { return Error::make(kValueCodecErrorDomain, code, text); }

// Collects a decoded dictionary: a repeated key replaces the earlier value in
// its place, as Dictionary::set does, but through a hash index.
class DictionaryBuilder {
 public:
  void set(std::string key, Value value) {
    // try_emplace records the index the entry is about to get, but only for a new key, so a
    // repeated key keeps its first position: set a=1, b=2, a=3 yields [a=3, b=2].
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh) entries_.emplace_back(std::move(key), std::move(value));
    else entries_[it->second].second = std::move(value);
  }
  // Hands the entries over by move. Their keys are unique because each one went through index_,
  // which is what fromUniqueEntries requires.
  Dictionary build() { return Dictionary::fromUniqueEntries(std::move(entries_)); }

 private:
  std::vector<Dictionary::Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// Nesting depth of brackets outside JSON strings; a cheap guard so that the
// recursive reader never sees input deep enough to exhaust the stack.
size_t jsonDepth(std::string_view s) {
  size_t depth = 0, maxDepth = 0;
  bool inString = false, escaped = false;
  // Brackets inside string literals do not count, and escaped tracks a backslash so that an
  // escaped quote does not end the string. Example: [{"k":"]"}] reaches depth 2 and ends at 0.
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') maxDepth = std::max(maxDepth, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return maxDepth;
}

// Element nesting of an XML text: counts start tags minus end tags, skipping
// comments, CDATA sections, declarations and self-closing tags (an end tag
// inside a comment or CDATA must not hide real nesting).
size_t xmlDepth(std::string_view s) {
  size_t depth = 0, maxDepth = 0;
  // Each tag is classified by the character after '<', so the loop stops one character short of
  // the end.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '<') continue;
    char n = s[i + 1];
    size_t close;
    // A comment or CDATA section is skipped whole. i is set to the last character of its
    // terminator because the loop's ++i steps past it. An unterminated one ends the scan with the
    // depth found so far.
    if (s.compare(i, 4, "<!--") == 0) {
      close = s.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      close = s.find("]]>", i + 9);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    close = s.find('>', i);
    if (close == std::string_view::npos) break;
    // An end tag lowers the depth. Declarations (<? and <!) and tags whose '>' follows a '/' do
    // not raise it. Example: <plist><array><array/></array></plist> reaches depth 2.
    if (n == '/') {
      if (depth) --depth;
    } else if (n != '?' && n != '!' && s[close - 1] != '/') {
      maxDepth = std::max(maxDepth, ++depth);
    }
    i = close;
  }
  return maxDepth;
}

Value fromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    // Unsigned values above INT64_MAX become reals rather than wrapping: 18446744073709551615
    // turns into 1.8446744073709552e19 instead of -1.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (auto& e : j) a.push_back(fromJSON(e));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      DictionaryBuilder d;
      // nlohmann::json, unlike ordered_json, keeps objects in a std::map, so keys reach the
      // builder sorted rather than in text order.
      for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), fromJSON(it.value()));
      return Value(d.build());
    }
    case nlohmann::json::value_t::binary: {
      auto& b = j.get_binary();
      return Value(Bytes(b.begin(), b.end()));
    }
    // Discarded and any other node types become null.
    default: return Value();
  }
}

using ordered_json = nlohmann::ordered_json;

ordered_json toJSONValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *v.asBool();
    case Value::Type::Integer: return *v.asInteger();
    case Value::Type::Real: {
      double d = *v.asReal();
      // JSON has no literal for NaN or infinity, so such reals are written as null.
      return std::isfinite(d) ? ordered_json(d) : ordered_json(nullptr);
    }
    case Value::Type::String: return *v.asString();
    // Bytes are written as base64 text and dates as their seconds since 1970, so neither type
    // survives a JSON round trip: they read back as a string and a number.
    case Value::Type::Bytes: return base64Encode(*v.asBytes());
    case Value::Type::Date: return v.asDate()->secondsSince1970;
    case Value::Type::Array: {
      ordered_json a = ordered_json::array();
      for (auto& e : *v.asArray()) a.push_back(toJSONValue(e));
      return a;
    }
    case Value::Type::Dictionary: {
      ordered_json o = ordered_json::object();
      for (auto& [k, e] : *v.asDictionary()) o[k] = toJSONValue(e);
      return o;
    }
  }
  return nullptr;
}

// plist_t owner.
struct PlistPtr {
  plist_t p = nullptr;
  // Frees the whole libplist tree at scope exit, including on every early error return in the
  // callers.
  ~PlistPtr() {
    if (p) plist_free(p);
  }
};

// Returns false only when depth passes kMaxValueDepth at some level. The failure propagates up
// without assigning a partial container to out.
bool fromPlist(plist_t node, int depth, Value& out) {
  if (depth > kMaxValueDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = Value(b != 0);
      return true;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // libplist keeps signed integers in the same node type, two's complement.
      out = Value(static_cast<int64_t>(u));
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out = Value(d);
      return true;
    }
    case PLIST_STRING: {
      // The pointer getter does not assert on a length that differs from
      // strlen (documents holding U+0000 are refused before parsing).
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      // Uses the length from the getter rather than strlen; a null pointer gives empty text.
      out = Value(std::string(s ? s : "", s ? len : 0));
      return true;
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      out = Value(std::string(s ? s : ""));
      // The key getter hands back an allocated copy, which is freed here once it has been copied.
      free(s);
      return true;
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* d = plist_get_data_ptr(node, &len);
      auto* b = reinterpret_cast<const uint8_t*>(d);
      // A null data pointer yields empty bytes.
      out = Value(Bytes(b, b + (d ? len : 0)));
      return true;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist counts from 2001-01-01, the platform's reference date.
      out = Value(Date{static_cast<double>(sec) + usec / 1e6 + 978307200.0});
      return true;
    }
    case PLIST_ARRAY: {
      // The iterator walks the children once; plist_array_get_item counts
      // from the first child on every call, quadratic in a long array.
      Array a;
      a.reserve(plist_array_get_size(node));
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      bool ok = true;
      for (;;) {
        plist_t item = nullptr;
        // A null item marks the end of the array.
        plist_array_next_item(node, it, &item);
        if (!item) break;
        Value e;
        if (!(ok = fromPlist(item, depth + 1, e))) break;
        a.push_back(std::move(e));
      }
      // The iterator is freed both at the normal end and after a depth failure breaks the loop.
      free(it);
      if (!ok) return false;
      out = Value(std::move(a));
      return true;
    }
    case PLIST_DICT: {
      DictionaryBuilder d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null item ends the walk, and the key is freed on that path too.
        if (!item) {
          free(key);
          break;
        }
        Value e;
        bool ok = fromPlist(item, depth + 1, e);
        // A null key is stored as empty text, and a duplicate key replaces the earlier value in
        // place.
        if (ok) d.set(key ? key : "", std::move(e));
        free(key);
        if (!ok) {
          free(it);
          return false;
        }
      }
      free(it);
      out = Value(d.build());
      return true;
    }
    // UIDs become plain integers, so after reading they cannot be told apart from integers.
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      out = Value(static_cast<int64_t>(u));
      return true;
    }
    // Other node types, such as a null node, become null without failing.
    default:
      out = Value();
      return true;
  }
}

// Clears ok for what a property list cannot hold: a date beyond the int32
// seconds libplist keeps (writing it would cast out of range).
plist_t toPlist(const Value& v, bool& ok) {
  // Null gives nullptr, and the array and dictionary cases skip any child that comes back as
  // nullptr; that is how nulls are dropped from containers. Once ok is cleared it stays false
  // while the walk continues.
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return plist_new_bool(*v.asBool());
    // Integers are stored through the unsigned node as their two's-complement bits, which
    // fromPlist casts back.
    case Value::Type::Integer: return plist_new_uint(static_cast<uint64_t>(*v.asInteger()));
    case Value::Type::Real: return plist_new_real(*v.asReal());
    case Value::Type::String: return plist_new_string(v.asString()->c_str());
    case Value::Type::Bytes: {
      auto& b = *v.asBytes();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Value::Type::Date: {
      // Converts to seconds from the libplist reference point, then splits them into whole seconds
      // and microseconds. floor keeps usec non-negative for earlier dates: s = -1.25 gives whole =
      // -2 and usec = 750000.
      double s = v.asDate()->secondsSince1970 - 978307200.0;
      double whole = std::floor(s);
      // The negated comparison also rejects NaN, which fails both tests.
      if (!(whole >= INT32_MIN && whole <= INT32_MAX)) {
        ok = false;
        return nullptr;
      }
      auto usec = static_cast<int32_t>(std::lround((s - whole) * 1e6));
      // Example: s = 5.9999996 rounds usec to 1000000, so it becomes whole = 6 and usec = 0. At
      // INT32_MAX usec is held at 999999 instead of overflowing.
      if (usec >= 1000000) {  // rounding up to the next whole second
        if (whole == INT32_MAX) usec = 999999;
        else whole += 1, usec = 0;
      }
      return plist_new_date(static_cast<int32_t>(whole), usec);
    }
    case Value::Type::Array: {
      plist_t a = plist_new_array();
      for (auto& e : *v.asArray())
        if (plist_t n = toPlist(e, ok)) plist_array_append_item(a, n);
      return a;
    }
    case Value::Type::Dictionary: {
      plist_t d = plist_new_dict();
      for (auto& [k, e] : *v.asDictionary())
        if (plist_t n = toPlist(e, ok)) plist_dict_set_item(d, k.c_str(), n);
      return d;
    }
  }
  return nullptr;
}

}  // namespace

// Checks input before libplist sees it. The size must fit the uint32_t length libplist takes.
// Binary input must pass scanBinaryPropertyList, which also checks depth. Text must mention <plist
// or <?xml and must pass xmlDepth and scanXMLPropertyList.
Result<Value> parsePropertyList(const uint8_t* data, size_t size) {
  if (!data || size == 0) return codecError(1, "empty property list");
  if (size > UINT32_MAX) return codecError(2, "property list too large");
  PlistPtr root;
  if (size >= 8 && std::memcmp(data, "bplist00", 8) == 0) {
    PlistScan scan = scanBinaryPropertyList(data, size, kMaxValueDepth);
    if (scan == PlistScan::TooDeep) return codecError(4, "property list nested too deeply");
    if (scan != PlistScan::Ok) return codecError(5, plistScanText(scan));
    plist_from_bin(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &root.p);
  } else {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find("<plist") == std::string_view::npos && text.find("<?xml") == std::string_view::npos)
      return codecError(3, "not a property list");
    if (xmlDepth(text) > kMaxValueDepth) return codecError(4, "property list nested too deeply");
    PlistScan scan = scanXMLPropertyList(text);
    if (scan != PlistScan::Ok) return codecError(5, plistScanText(scan));
    plist_from_xml(text.data(), static_cast<uint32_t>(size), &root.p);
  }
  // A parse that left no tree is reported as malformed; the parser's own return value is not
  // consulted.
  if (!root.p) return codecError(5, "malformed property list");
  Value out;
  // fromPlist fails only on depth, hence error 4.
  if (!fromPlist(root.p, 0, out)) return codecError(4, "property list nested too deeply");
  return out;
}

Result<std::string> toXMLPropertyList(const Value& value) {
  PlistPtr root;
  bool ok = true;
  root.p = toPlist(value, ok);
  // This check comes before the null-root check because a root date out of range also leaves
  // nullptr; a null root alone gives error 6.
  if (!ok) return codecError(10, "date out of range for a property list");
  if (!root.p) return codecError(6, "nothing to write");
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root.p, &xml, &len);
  if (!xml) return codecError(7, "property list writer failed");
  std::string out(xml, len);
  // The XML text is copied out, then the buffer is released through libplist's own free function.
  plist_to_xml_free(xml);
  return out;
}

Result<Bytes> toBinaryPropertyList(const Value& value) {
  PlistPtr root;
  bool ok = true;
  root.p = toPlist(value, ok);
  if (!ok) return codecError(10, "date out of range for a property list");
  if (!root.p) return codecError(6, "nothing to write");
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root.p, &bin, &len);
  if (!bin) return codecError(7, "property list writer failed");
  Bytes out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + len);
  plist_to_bin_free(bin);
  return out;
}

Result<Value> parseJSON(std::string_view text) {
  // The depth check runs over the whole text before parsing. With exceptions disabled, malformed
  // input yields a discarded value instead of throwing.
  if (jsonDepth(text) > kMaxValueDepth) return codecError(8, "JSON nested too deeply");
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return codecError(9, "malformed JSON");
  return fromJSON(j);
}

std::string toJSON(const Value& value, JSONWriteOptions options) {
  // Indents by 2 when pretty and writes compactly otherwise. error_handler_t::replace writes
  // invalid UTF-8 in strings as U+FFFD instead of throwing.
  std::string s = toJSONValue(value).dump(options.pretty ? 2 : -1, ' ', false,
                                          nlohmann::json::error_handler_t::replace);
  // Slash escaping runs over the written text and tracks string state the way jsonDepth does. Only
  // slashes inside string literals get a backslash, so a/b inside a string becomes a\/b.
  if (!options.escapeSlashes) return s;
  std::string out;
  out.reserve(s.size() + 8);
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      else if (c == '/') out += '\\';
    } else if (c == '"') {
      inString = true;
    }
    out += c;
  }
  return out;
}

// Encodes each full 3-byte group as four characters, then pads a 1- or 2-byte tail. Example: "f"
// (0x66) gives n = 0x660000 and indices 25 and 32, which is Zg==.
std::string base64Encode(const uint8_t* data, size_t size) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves the exact padded length: 4 characters for each started group of 3 bytes.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += t[n >> 18];
    out += t[(n >> 12) & 63];
    out += t[(n >> 6) & 63];
    out += t[n & 63];
  }
  if (i + 1 == size) {
    uint32_t n = data[i] << 16;
    out += t[n >> 18];
    out += t[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == size) {
    uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += t[n >> 18];
    out += t[(n >> 12) & 63];
    out += t[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Accepts both the standard and the URL-safe alphabet ('-' and '_' for 62 and 63), skips white
  // space, and rejects any other character or any data after a '='. Each 6 bits are shifted into
  // acc, a byte is emitted whenever 8 bits are available, and leftover bits are dropped.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    int v = val(c);
    if (v < 0 || pad) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // More than two padding characters are refused.
  if (pad > 2) return std::nullopt;
  return out;
}

}  // namespace kx
