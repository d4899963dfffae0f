/*
 * Turns a receiver's IPv4 address, and for two formats a port, into a short cast code and back,
 * taking the parts a code leaves out from this machine's own address. Three formats share the
 * helpers. A five-character base-36 code carries parts 2-4. A six-digit code carries part 4 and a
 * port offset, scaled by a random multiple of 51. A nine-digit code starting with 9 carries parts
 * 3-4 and one port digit. Encoders accept an address only after isIP and then dottedQuad pass;
 * decoders check the code's pattern, fetch the local parts through localParts and getIPAddress,
 * and rebuild. The only shared state is each thread's random engine.
 */
#include "cast/KXIpConvertTool.h"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/host_info.h"
#include "log/ZWNLog.h"

namespace kx {

namespace {

constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase26 = "abcdefghijklmnopqrstuvwxyz";

// The refusal lines carry the operation's name and a line number.
#define KX_REFUSE(method, reason) ZWNLOG_INFO("Method: %s, Line: %d " reason, method, __LINE__)

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text counts as all digits, so every caller checks the length separately.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Length in bytes of the character starting at s[i]: a whole UTF-8 sequence,
// or a single byte where the bytes are not valid UTF-8.
size_t characterLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte picks the length: 0xE4, whose top four bits are 1110, gives 3, while a stray
  // continuation byte such as 0x80 falls through to 1.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text, or holding a byte that is not 10xxxxxx, counts as
  // one byte, so every scan still advances.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

size_t characterCount(std::string_view s) {
  size_t count = 0;
  // Counts characters rather than bytes: two three-byte characters give 2.
  for (size_t i = 0; i < s.size(); i += characterLength(s, i)) ++count;
  return count;
}

// "." of a regular expression without dot-all: any character but a line end.
bool isLineTerminator(std::string_view ch) {
  // The multi-byte entries are compared as whole sequences, which is why the caller cuts the
  // character with characterLength first.
  return ch == "\n" || ch == "\r" || ch == "\v" || ch == "\f" || ch == "\xC2\x85" || ch == "\xE2\x80\xA8" ||
         ch == "\xE2\x80\xA9";
}

// Keeps empty parts and always returns at least one: "1..2" gives "1", "", "2", and empty text
// gives one empty part.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Four dot-separated groups of 1-3 digits, each 0-255. The encoders need
// exactly this: isIP also passes other separators and larger groups, whose
// codes would name another receiver.
std::optional<std::array<int, 4>> dottedQuad(const std::string& ip) {
  // A doubled or trailing dot leaves an empty part, refused below; "10.1.2.0033" fails the
  // three-digit limit.
  auto parts = split(ip, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<int, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3 || !allDigits(parts[i])) return std::nullopt;
    // stoi only ever sees one to three ASCII digits here, so it cannot throw.
    out[i] = std::stoi(parts[i]);
    if (out[i] > 255) return std::nullopt;
  }
  return out;
}

// This machine's address split at "."; none unless it has at least four parts.
std::optional<std::vector<std::string>> localParts() {
  // The "error" answer splits into a single part, so a missing address is refused here as well.
  auto parts = split(KXIpConvertTool::getIPAddress(), '.');
  if (parts.size() < 4) return std::nullopt;
  return parts;
}

int64_t digitsValue(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

uint32_t random32() {
  // Seeded once per thread on first use; thread_local keeps threads from sharing one engine's
  // state.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

std::string numberText(int64_t value, std::string_view alphabet, std::string_view padding) {
  std::string digits;
  int64_t base = static_cast<int64_t>(alphabet.size());
  // Digits come out lowest first and are prepended. Zero or a negative value skips the loop and
  // leaves only padding, so 0 and -5 both give all padding. In base 26, 100 gives 100 % 26 = 22
  // ('w'), then 3 ('d'), so "dw" is padded to "aaaadw".
  for (int64_t v = value; v > 0; v /= base) digits.insert(digits.begin(), alphabet[static_cast<size_t>(v % base)]);
  // A value wider than the code keeps all its digits rather than losing its
  // leading ones (no caller passes one).
  if (digits.size() >= padding.size()) return digits;
  return std::string(padding.substr(0, padding.size() - digits.size())) + digits;
}

// -1 for a character outside the alphabet.
int64_t textValue(std::string_view text, std::string_view alphabet, const char* method) {
  // Reads the text most significant character first, so empty text gives 0.
  int64_t v = 0;
  int64_t base = static_cast<int64_t>(alphabet.size());
  for (char c : text) {
    // Any byte of a multi-byte character is outside the alphabet, so such text is refused here.
    size_t d = alphabet.find(c);
    if (d == std::string_view::npos) {
      KX_REFUSE(method, "字符串含有字母表以外的字符");
      return -1;
    }
    v = v * base + static_cast<int64_t>(d);
  }
  return v;
}

bool portInRange(const std::string& port, int64_t low, int64_t high, const char* method) {
  // Exactly five ASCII digits: "052244" and "+5000" fail here before the range is looked at.
  if (port.size() != 5 || !allDigits(port)) {
    KX_REFUSE(method, "端口号只能是5位数字");
    return false;
  }
  int64_t v = digitsValue(port);
  if (v < low || v > high) {
    KX_REFUSE(method, "端口号超出范围");
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> KXIpConvertTool::convertIP2CastCode(const std::string& ip) {
  static constexpr const char* kMethod = "+[KXIpConvertTool convertIP2CastCode:]";
  // isIP passes texts like "10x1x2x33", so dottedQuad must also pass before any value is built.
  auto quad = isIP(ip) ? dottedQuad(ip) : std::nullopt;
  if (!quad) {
    KX_REFUSE(kMethod, "不是ip地址");
    return std::nullopt;
  }
  int64_t v = int64_t{(*quad)[1]} * 65536 + (*quad)[2] * 256 + (*quad)[3];
  return convertIntegerToString36(v);
}

std::optional<std::string> KXIpConvertTool::convertCastCode2IP(const std::string& code) {
  static constexpr const char* kMethod = "+[KXIpConvertTool convertCastCode2IP:]";
  if (!isFiveRightCode(code)) {
    KX_REFUSE(kMethod, "字符串不是5位小写字母和数字");
    return std::nullopt;
  }
  auto local = localParts();
  if (!local) return std::nullopt;
  // The pattern check limits the code to five base-36 characters, so stringToInteger36 cannot
  // refuse it here.
  int64_t v = stringToInteger36(code);
  // Splits the value back: 66081 gives 1, 258 % 256 = 2 and 33. The first part is this machine's,
  // read through leadingInteger.
  std::string ip = format("%zd.%zd.%zd.%zd", leadingInteger((*local)[0]), v / 65536, (v / 256) % 256, v % 256);
  ZWNLOG_INFO("Method: %s, number: %ld %@", kMethod, v, ip);
  return ip;
}

std::string KXIpConvertTool::getIPAddress() {
  auto en0 = host::systemInterfaceName("en0");
  // With no interface standing for "en0", the answer is "error".
  if (!en0) return "error";
  std::string address = "error";
  // Each IPv4 entry on that interface overwrites the one before, so several addresses give the
  // last listed; IPv6 entries are skipped.
  for (auto& a : host::interfaceAddresses())
    if (a.name == *en0 && !a.ipv6) address = a.address;
  return address;
}

std::optional<std::string> KXIpConvertTool::ipAndPortConvertToSixChar(const std::string& ip,
                                                                       const std::string& port) {
  static constexpr const char* kMethod = "+[KXIpConvertTool ipAndPortConvertToSixChar:port:]";
  auto quad = isIP(ip) ? dottedQuad(ip) : std::nullopt;
  if (!quad) {
    KX_REFUSE(kMethod, "不是ip地址");
    return std::nullopt;
  }
  if (!isOfficeCorrectPort(port)) {
    KX_REFUSE(kMethod, "端口号不对");
    return std::nullopt;
  }
  // The port passed isOfficeCorrectPort, so offset is 0-51 here.
  int64_t offset = digitsValue(port) - 50000;
  // The code carries the offset modulo 51: 50051 would come back as 50000.
  if (offset > 50) {
    KX_REFUSE(kMethod, "端口号超出范围");
    return std::nullopt;
  }
  int k = static_cast<int>(random32() % 71);
  ZWNLOG_INFO("rid:%d", k);
  // Part 4 sits below 256 and offset + 51k above it, so the decoder gets part 4 as n % 256 and the
  // offset as (n / 256) % 51. The largest value, 255 + 256 * (50 + 51 * 70) = 926975, still has
  // six digits. Part 4 57, port 50003 and k 12 give 57 + 256 * 615 = 157497.
  int64_t n = (*quad)[3] + 256 * (offset + 51 * k);
  // %06d pads small values: k 0, offset 0 and part 4 0 give "000000".
  std::string code = format("%06d", n);
  if (!isSixPureDigitalLocalRules(code)) {
    KX_REFUSE(kMethod, "字符串不是6位纯数字规则");
    return std::nullopt;
  }
  ZWNLOG_INFO("ip:%@,port:%@,pinStr:%@", ip, port, code);
  return code;
}

std::optional<Dictionary> KXIpConvertTool::convertSixStringToIpAndPort(const std::string& code) {
  static constexpr const char* kMethod = "+[KXIpConvertTool convertSixStringToIpAndPort:]";
  if (!isSixPureDigitalLocalRules(code)) {
    KX_REFUSE(kMethod, "字符串不是6位纯数字规则");
    return std::nullopt;
  }
  // The pattern allows more than six digits; a longer code is refused here without a log line.
  if (code.size() != 6) return std::nullopt;
  int64_t n = digitsValue(code);
  auto local = localParts();
  if (!local) return std::nullopt;
  int64_t h = n / 256;
  int64_t part4 = n - 256 * h;
  std::string port = std::to_string(50000 + h % 51);
  // Only part 4 comes from the code; parts 1-3 are this machine's.
  std::string ip = format("%@.%@.%@.%d", (*local)[0], (*local)[1], (*local)[2], part4);
  ZWNLOG_INFO("ip:%@,port:%@,codeNumber:%@", ip, port, code);
  if (!isIP(ip)) {
    KX_REFUSE(kMethod, "不是ip地址");
    return std::nullopt;
  }
  if (!isOfficeCorrectPort(port)) {
    KX_REFUSE(kMethod, "端口号不对");
    return std::nullopt;
  }
  return Dictionary{{"ip", ip}, {"port", port}};
}

std::optional<std::string> KXIpConvertTool::ipConvertToLowChar(const std::string& ip, const std::string& port) {
  static constexpr const char* kMethod = "+[KXIpConvertTool ipConvertToLowChar:port:]";
  auto quad = isIP(ip) ? dottedQuad(ip) : std::nullopt;
  if (!quad) {
    KX_REFUSE(kMethod, "不是ip地址");
    return std::nullopt;
  }
  if (!isCorrectPort(port)) {
    KX_REFUSE(kMethod, "端口号不对");
    return std::nullopt;
  }
  // isCorrectPort passed, so offset is 0-16 before this check.
  int64_t offset = digitsValue(port) - 52244;
  // The code has one digit for the port: 52254 and above would make a
  // ten-digit code that no decoder takes.
  if (offset > 9) {
    KX_REFUSE(kMethod, "端口号超出范围");
    return std::nullopt;
  }
  int v = (*quad)[2] * 256 + (*quad)[3];
  // The divisor is 66-99, two digits. 65535 / 66 = 992 fits the three-digit quotient and the
  // remainder stays below 99, so the code is always nine characters.
  int f = static_cast<int>(random32() % 34) + 66;
  std::string code = format("9%03d%02d%02d%d", v / f, v % f, f, offset);
  ZWNLOG_INFO("ip:%@,port:%@,codeNumber:%@", ip, port, code);
  return code;
}

std::string KXIpConvertTool::convertIntegerToString(int64_t value) {
  // Padding with 'a' is padding with zero, so stringToInteger reads the value back unchanged.
  std::string s = numberText(value, kBase26, "aaaaaa");
  ZWNLOG_INFO("Method: %s, Line: %d %@", "+[KXIpConvertTool convertIntegerToString:]", __LINE__, s);
  return s;
}

std::string KXIpConvertTool::convertIntegerToString36(int64_t value) {
  std::string s = numberText(value, kBase36, "00000");
  ZWNLOG_INFO("Method: %s, Line: %d %@", "+[KXIpConvertTool convertIntegerToString36:]", __LINE__, s);
  return s;
}

bool KXIpConvertTool::isIP(const std::string& text) {
  // "\d+.\d+.\d+.\d+": a digit group, then any character, three times over,
  // then a last digit group. Run as a set of states over the characters, so
  // the cost stays linear whatever the text.
  std::string_view s(text);
  bool start[4] = {true, false, false, false};     // group g may begin at this character
  bool inGroup[4] = {false, false, false, false};  // group g has at least one digit and may end here
  for (size_t i = 0; i < s.size();) {
    size_t n = characterLength(s, i);
    std::string_view ch = s.substr(i, n);
    bool digit = n == 1 && isDigit(ch[0]);
    bool any = !isLineTerminator(ch);
    // Next states are built apart so that one character cannot both end group g and count as the
    // separator or first digit of group g + 1.
    bool nextStart[4] = {false, false, false, false};
    bool nextIn[4] = {false, false, false, false};
    for (int g = 0; g < 4; ++g) {
      if (digit && (start[g] || inGroup[g])) nextIn[g] = true;
      // Leaving a group through its separator.
      if (any && inGroup[g] && g < 3) nextStart[g + 1] = true;
    }
    std::copy(nextStart, nextStart + 4, start);
    std::copy(nextIn, nextIn + 4, inGroup);
    i += n;
  }
  // Accepted only when the last character closed group 3 with a digit: "1234567" passes with 2, 4
  // and 6 as separators, while "" and "1.2.3." fail.
  return inGroup[3];
}

bool KXIpConvertTool::isCorrectPort(const std::string& port) {
  return portInRange(port, 52244, 52260, "+[KXIpConvertTool isCorrectPort:]");
}

bool KXIpConvertTool::isOfficeCorrectPort(const std::string& port) {
  return portInRange(port, 50000, 50051, "+[KXIpConvertTool isOfficeCorrectPort:]");
}

std::optional<Dictionary> KXIpConvertTool::convertStringToIpAndPort(const std::string& code) {
  static constexpr const char* kMethod = "+[KXIpConvertTool convertStringToIpAndPort:]";
  if (!isNinePureDigitalLocalRules(code)) {
    KX_REFUSE(kMethod, "字符串不是9位纯数字本地规则");
    return std::nullopt;
  }
  // The pattern allows longer digit runs; anything but nine characters is refused without a log
  // line.
  if (code.size() != 9) return std::nullopt;
  int32_t q = static_cast<int32_t>(digitsValue(code.substr(1, 3)));
  int32_t r = static_cast<int32_t>(digitsValue(code.substr(4, 2)));
  int32_t d = static_cast<int32_t>(digitsValue(code.substr(6, 2)));
  int32_t p = code[8] - '0';
  auto local = localParts();
  if (!local) return std::nullopt;
  // "900369704" gives q 3, r 69 and d 70, so v = 70*3 + 69 = 279: part 3 is 1, part 4 is 23, and
  // the port is 52244 + 4.
  int32_t v = d * q + r;
  std::string ip = format("%@.%@.%d.%d", (*local)[0], (*local)[1], v / 256, v % 256);
  std::string port = std::to_string(p + 52244);
  // Logged before the range check, so a refused value such as 99000 from "999999999" still leaves
  // a line.
  ZWNLOG_INFO("codeString:%@ ip:%@,port:%@", code, ip, port);
  if (v > 65535) return std::nullopt;
  return Dictionary{{"ip", ip}, {"port", port}};
}

int64_t KXIpConvertTool::stringToInteger(const std::string& text) {
  static constexpr const char* kMethod = "+[KXIpConvertTool stringToInteger:]";
  // Counts UTF-8 characters, so two three-byte characters pass this check and are refused by the
  // alphabet instead.
  if (characterCount(text) >= 7) {
    KX_REFUSE(kMethod, "字符串大于6位了");
    return -1;
  }
  int64_t v = textValue(text, kBase26, kMethod);
  if (v < 0) return -1;
  ZWNLOG_INFO("Method: %s, Line: %d %ld", kMethod, __LINE__, v);
  return v;
}

int64_t KXIpConvertTool::stringToInteger36(const std::string& text) {
  static constexpr const char* kMethod = "+[KXIpConvertTool stringToInteger36:]";
  // Shorter text gives just its own value: "abc" is 10*1296 + 11*36 + 12.
  if (characterCount(text) >= 6) {
    KX_REFUSE(kMethod, "字符串大于6位了");
    return -1;
  }
  return textValue(text, kBase36, kMethod);
}

bool KXIpConvertTool::isSixLowChar(const std::string& text) {
  // Compares bytes, so only ASCII lowercase letters pass.
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

bool KXIpConvertTool::isFiveRightCode(const std::string& text) {
  if (text.size() != 5) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || isDigit(c))) return false;
  return true;
}

bool KXIpConvertTool::isNinePureDigitalLocalRules(const std::string& text) {
  // [6-9]+ then exactly eight digits: every character a digit, at least nine,
  // and all but the last eight from 6 to 9.
  if (text.size() < 9 || !allDigits(text)) return false;
  // Every position before the last eight must be 6-9, so "9999999999" passes with two leading
  // nines.
  for (size_t i = 0; i + 8 < text.size(); ++i)
    if (text[i] < '6') return false;
  return true;
}

bool KXIpConvertTool::isSixPureDigitalLocalRules(const std::string& text) {
  // Six or more ASCII digits with no upper limit; each decoder checks the exact length itself.
  return text.size() >= 6 && allDigits(text);
}

}  // namespace kx
