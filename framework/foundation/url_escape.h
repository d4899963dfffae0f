#pragma once
// Percent-escaping for the service requests: "%" and two upper-case hex
// digits per escaped byte.
#include <string>
#include <string_view>

namespace kx {

// Escapes exactly the given characters; every other byte stays as it is.
std::string percentEscape(std::string_view text, std::string_view escaped);
// The 27 characters the report query escapes in its scrambled value.
inline constexpr std::string_view kReportQueryEscaped = "?!@#$^&%*+:;='()[]{}/\\<>\"` ";
// A query value: everything except letters, digits and "-._~" is escaped.
std::string escapeQueryValue(std::string_view text);
// Undoes percentEscape (tests and the report decoder); bad escapes stay as they are.
std::string percentUnescape(std::string_view text);

}  // namespace kx
