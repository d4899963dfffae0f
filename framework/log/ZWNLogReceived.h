#pragma once
// What a log line may carry of something that arrived from outside (a
// receiver's bytes, a reply body, a service's answer). A peer decides how much
// it sends; logged whole, one flood fills the log file up to its bound
// ("log.maxFileBytes") and every later line of the session is lost. So a
// received text goes into a line whole only up to "log.maxReceivedBytes"
// bytes; a longer one is cut there and followed by its full length:
//
//   first bytes… (16777216 bytes)
//
// The cut never splits a UTF-8 character: it moves back to the start of the
// character that would pass the bound. Bytes shown as a data object's
// description (hexadecimal, already short) and texts that are not UTF-8
// (logged as "(null)") keep their form. The bound is read on every call, so a
// changed setting applies to the next line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace kx {

// "log.maxReceivedBytes" (default 1024; 0 keeps only the length).
size_t maxReceivedLogBytes();

// The text as a log line carries it (see above).
std::string loggableReceived(std::string_view text, size_t maxBytes);
std::string loggableReceived(std::string_view text);
std::string loggableReceived(const std::string& text);
std::string loggableReceived(const char* text);
// None stays none, and prints as "(null)" as before.
std::optional<std::string> loggableReceived(const std::optional<std::string>& text);
// A received value (a parsed body, an answer) or an error that quotes one: its
// description, bounded the same way.
std::string loggableReceived(const Value& value);
std::optional<std::string> loggableReceived(const std::optional<Value>& value);
std::optional<std::string> loggableReceived(const std::optional<Error>& error);

}  // namespace kx
