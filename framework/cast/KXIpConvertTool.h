#pragma once
// KXIpConvertTool: cast codes, the short numbers a receiver shows on its screen,
// turned into the receiver's address and port locally and back.
//
// A code carries only the last one or two parts of the receiver's IPv4 address
// (and a port offset); the leading parts are this machine's own address on the
// interface standing for "en0" (the setting interfaceName.en0), so a locally
// decoded code only reaches a receiver in the same network.
//
//   nine digits   [6-9] + 8 digits: parts 3-4 as quotient/remainder/divisor, port 52244 + last digit
//   six digits    part 4 and a port offset 0-50 (port 50000 + offset), times a random multiple of 51
//   five chars    [a-z0-9]{5}: parts 2-4 as one 24-bit value in base 36
//   six letters   [a-z]{6}: a number in base 26
//
// Class operations only, no state: callable from any thread. Refusals give
// none (or -1 for the text-to-number conversions) and one INFO log line.
// Pattern tests match the whole text, case-sensitively, ASCII digits only.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

namespace kx {

class KXIpConvertTool {
 public:
  KXIpConvertTool() = delete;

  // Address → five-character code; none when the address is refused.
  static std::optional<std::string> convertIP2CastCode(const std::string& ip);
  // Five-character code → address (part 1 from this machine); none when refused
  // or when this machine has no address.
  static std::optional<std::string> convertCastCode2IP(const std::string& code);
  // This machine's IPv4 address on "en0" (the last one when it has several), or "error".
  static std::string getIPAddress();
  // Address and port (50000-50050) → six-digit code.
  static std::optional<std::string> ipAndPortConvertToSixChar(const std::string& ip, const std::string& port);
  // Six-digit code → {"ip", "port"} (texts).
  static std::optional<Dictionary> convertSixStringToIpAndPort(const std::string& code);
  // Address and port (52244-52253) → nine-digit code.
  static std::optional<std::string> ipConvertToLowChar(const std::string& ip, const std::string& port);
  // Value → six letters of base 26 ("a" is 0), padded with "a".
  static std::string convertIntegerToString(int64_t value);
  // Value → five characters of base 36, padded with "0".
  static std::string convertIntegerToString36(int64_t value);
  // "\d+.\d+.\d+.\d+" over the whole text, each "." any single character.
  static bool isIP(const std::string& text);
  // Five digits in 52244-52260.
  static bool isCorrectPort(const std::string& port);
  // Five digits in 50000-50051.
  static bool isOfficeCorrectPort(const std::string& port);
  // Nine-digit code → {"ip", "port"} (texts).
  static std::optional<Dictionary> convertStringToIpAndPort(const std::string& code);
  // Six letters → value; -1 for 7 or more characters or a character outside a-z.
  static int64_t stringToInteger(const std::string& text);
  // Five characters → value; -1 for 6 or more characters or one outside [0-9a-z].
  static int64_t stringToInteger36(const std::string& text);
  static bool isSixLowChar(const std::string& text);                 // ^[a-z]{6}$
  static bool isFiveRightCode(const std::string& text);              // ^[a-z0-9]{5}$
  static bool isNinePureDigitalLocalRules(const std::string& text);  // ^[6-9]+[0-9]{8}$
  static bool isSixPureDigitalLocalRules(const std::string& text);   // ^[0-9]+[0-9]{5}$
};

}  // namespace kx

using kx::KXIpConvertTool;
