#pragma once
// Checks run over a property list's raw bytes before libplist parses it.
//
// libplist 2.2 parses binary documents recursively (a deep document overflows
// the stack; a long chain blocks the run loop for seconds), expands an object
// that is referenced twice into two copies (a small document of shared
// references grows exponentially), asserts in its getters when a string or key
// holds U+0000, and casts a date's double to int32 (undefined beyond the
// int32 range). None of these may be reachable from a receiver's bytes, so the
// scan refuses such documents and the caller reports an ordinary decoding
// failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx {

enum class PlistScan {
  Ok,
  Malformed,       // offsets, sizes or references outside the document
  TooDeep,         // nesting beyond kMaxValueDepth
  TooManyObjects,  // more than kMaxPropertyListObjects values once expanded
  NulInString,     // a string or key holding U+0000
  DateOutOfRange,  // a date that libplist cannot hand over as int32 seconds
};

// Values a binary document may expand to (shared references counted once per use).
inline constexpr uint64_t kMaxPropertyListObjects = uint64_t{1} << 20;

// Walks the object graph of a "bplist00" document from its top object.
PlistScan scanBinaryPropertyList(const uint8_t* data, size_t size, int maxDepth);
// Looks for what libplist's XML reader would turn into a NUL inside a string
// (a raw NUL byte, a character reference to 0) and for dates outside the range.
PlistScan scanXMLPropertyList(std::string_view text);

const char* plistScanText(PlistScan result);

}  // namespace kx
