#pragma once
// Property-list (XML and binary) and JSON codecs for Value. Readers take
// untrusted bytes from receivers and services: they bound nesting depth and
// report malformed input as an Error, never by crashing.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace kx {

inline constexpr const char* kValueCodecErrorDomain = "KXValueCodecErrorDomain";
inline constexpr int kMaxValueDepth = 256;

// Reads an XML or binary property list (detected by its first bytes).
Result<Value> parsePropertyList(const uint8_t* data, size_t size);
inline Result<Value> parsePropertyList(const Bytes& data) { return parsePropertyList(data.data(), data.size()); }
inline Result<Value> parsePropertyList(std::string_view data) {
  return parsePropertyList(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
// Null values cannot be stored in a property list: they are dropped from
// dictionaries and arrays, and a null root gives an error.
Result<std::string> toXMLPropertyList(const Value& value);
Result<Bytes> toBinaryPropertyList(const Value& value);

struct JSONWriteOptions {
  bool pretty = false;
  bool escapeSlashes = false;  // write "/" as "\/", as the platform's writer does
};
Result<Value> parseJSON(std::string_view text);
inline Result<Value> parseJSON(const Bytes& data) {
  return parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// Bytes are written as base64 text and dates as seconds since 1970.
std::string toJSON(const Value& value, JSONWriteOptions options = {});

std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace kx
