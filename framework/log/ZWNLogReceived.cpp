/*
 * Bounds received text for log lines. Every string overload ends in the two-argument form, which
 * reads the bound from the settings on each call. The optional overloads keep none as none. A
 * non-bytes value or an error is bounded through its description.
 */
#include "log/ZWNLogReceived.h"

#include "base/settings.h"

namespace kx {

KX_PROTOCOL_DEFAULT(logMaxReceivedBytes, "log.maxReceivedBytes", Value(1024),
                    "Most bytes of one received text (a receiver's packet, a reply body, a service answer) that a "
                    "log line carries; a longer text is cut there, never inside a UTF-8 character, and followed "
                    "by \"… (N bytes)\" with its full length. 0 keeps only the length.");

namespace {

constexpr size_t kDefaultMaxReceivedBytes = 1024;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t maxReceivedLogBytes() {
  Value v = protocolSetting("log.maxReceivedBytes");
  if (!v.isNumber()) return kDefaultMaxReceivedBytes;
  int64_t n = v.integerValue();
  // Zero is a valid bound that keeps only the length; a negative or non-numeric setting means
  // 1024.
  return n >= 0 ? static_cast<size_t>(n) : kDefaultMaxReceivedBytes;
}

std::string loggableReceived(std::string_view text, size_t maxBytes) {
  // A text within the bound is returned unchanged, and that includes an empty text with a bound of
  // 0.
  if (text.size() <= maxBytes) return std::string(text);
  // text[cut] exists because text is longer than maxBytes. Backing up stops on the lead byte of
  // the character that straddles the bound, so that character is left out. For example, a bound of
  // 3 on "ab" plus a three-byte character stops at 2.
  size_t cut = maxBytes;
  // A UTF-8 character has at most three bytes after its first.
  for (int back = 0; back < 3 && cut > 0 && isContinuation(text[cut]); ++back) --cut;
  if (isContinuation(text[cut])) cut = maxBytes;  // not UTF-8 here: cut where the bound is
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6 (";  // U+2026 HORIZONTAL ELLIPSIS
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

std::string loggableReceived(std::string_view text) { return loggableReceived(text, maxReceivedLogBytes()); }

std::string loggableReceived(const std::string& text) { return loggableReceived(std::string_view(text)); }

// A null pointer logs as an empty text.
std::string loggableReceived(const char* text) { return loggableReceived(std::string_view(text ? text : "")); }

std::optional<std::string> loggableReceived(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return loggableReceived(std::string_view(*text));
}

std::string loggableReceived(const Value& value) {
  // A data object's description shows at most twelve of its bytes already.
  if (value.isBytes()) return value.description();
  return loggableReceived(value.description());
}

std::optional<std::string> loggableReceived(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return loggableReceived(*value);
}

std::optional<std::string> loggableReceived(const std::optional<Error>& error) {
  if (!error) return std::nullopt;
  return loggableReceived(error->description());
}

}  // namespace kx
