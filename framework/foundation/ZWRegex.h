#pragma once
// Regular-expression and escaping helpers shared by the protocol layers.
// Patterns compile case-insensitively with "." matching line ends, and run
// with PCRE2 match limits so hostile input cannot make them backtrack for
// ever. Invalid UTF-8 in received text is matched byte-safely, never rejected.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx {

// Capture group 1 of the first match; none when the pattern does not compile
// or nothing matches (both logged at ERROR).
std::optional<std::string> firstMatchWithPattern(std::string_view text, std::string_view pattern);

struct RegexMatch {
  // Byte offset and length of the whole match (group 0) and of each group;
  // a group that did not take part has offset std::string::npos.
  std::vector<std::pair<size_t, size_t>> ranges;
};
// Every non-overlapping match in order; none when the pattern does not compile.
std::optional<std::vector<RegexMatch>> matchesWithPattern(std::string_view text, std::string_view pattern);

}  // namespace kx

// The framework's class-level names for the same helpers.
class ZWNSStringFactory {
 public:
  static std::optional<std::vector<kx::RegexMatch>> string(std::string_view text, std::string_view pattern) {
    return kx::matchesWithPattern(text, pattern);
  }
  // Percent-escapes the 29 URL-delimiting characters; everything else,
  // Chinese and other non-ASCII text included, is left as it is.
  static std::optional<std::string> escapeContainChineseString(const std::optional<std::string>& text);
};
