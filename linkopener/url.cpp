/*
 * Parses absolute URLs by hand: URLWithString refuses any text holding control, space or non-ASCII
 * bytes, then scans the scheme and records its length for scheme().
 */
#include "url.h"

namespace kx {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  for (char c : text) {
    // With a signed char, bytes from 0x80 up are negative and fail the first test; with an
    // unsigned char they fail the second.
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  if (text.empty() || !isAlpha(text[0])) return std::nullopt;
  size_t i = 1;
  while (i < text.size() &&
         (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // The stored scheme length excludes the colon: "Z:b" gives 1.
  if (i == text.size() || text[i] != ':') return std::nullopt;
  return URL(std::string(text), i);
}

}  // namespace kx
