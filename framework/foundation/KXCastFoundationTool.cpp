/*
 * Builds the device and session identifiers sent to receivers and services, and reads the host
 * facts they depend on. A random version-4 UUID is stored once in the standard settings under
 * kUUIDKey. cu and cu64 hash that UUID together with the application identifier; hid hashes either
 * the MAC-derived IDFA or the UUID; session and media ids mix in the current time. getIPAddresses
 * keys each address of an up interface by platform name and family, and getDeviceIPAddress picks
 * from those keys in a fixed order. The MD5, FNV and hex-parsing helpers at the end are what the
 * identifier methods are built from.
 */
#include "foundation/KXCastFoundationTool.h"

#include <sys/utsname.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/digest.h"
#include "base/format.h"
#include "base/host_info.h"
#include "base/settings.h"
#include "foundation/ZWRegex.h"
#include "foundation/report_scrambler.h"

namespace {

// Settings key of the stored device UUID; every identifier derived from the UUID changes if this
// stored value does.
constexpr const char* kUUIDKey = "com.quandel.castsdk";
// Suite that getCU also writes its result into, besides returning it.
constexpr const char* kAppGroup = "group.quandel.com.screenmat";

// ASCII-only case folding: bytes outside a-z, including every byte of a multibyte UTF-8 sequence,
// pass through unchanged, so results never depend on the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// UTF-16 code units of a UTF-8 text; malformed sequences become U+FFFD, as
// the platform's text type does when it is built from such bytes.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // cp starts as U+FFFD and len as 1, so a lead byte that fits no branch, or a sequence cut
    // short by the end of the text, becomes one replacement unit and decoding resumes at the next
    // byte.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      // A four-byte form can decode above 0x10FFFF; such values also become U+FFFD rather than
      // being truncated to 16 bits.
      out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
    }
    i += len;
  }
  return out;
}

// Percent-encodes every byte outside the characters a URL query may hold.
std::string percentEncodeQuery(const std::string& s) {
  // '&' and '=' stay literal, so the query keeps its key=value structure, while '%', space, '#'
  // and every non-ASCII byte are escaped.
  static const std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?";
  std::string out;
  for (unsigned char c : s) {
    if (allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      // High nibble, then low nibble, in uppercase: a space (0x20) becomes %20, and the UTF-8
      // bytes E4 BC 9A become %E4%BC%9A.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string bundleIdentifierText() {
  std::string id = kx::host::applicationIdentifier();
  // An absent application identifier is written as "(null)", so the cu input always has a fixed
  // form.
  return id.empty() ? "(null)" : id;
}

}  // namespace

std::optional<std::string> KXCastFoundationTool::getSystemVersion() { return kx::host::systemVersion(); }

std::string KXCastFoundationTool::getDeviceModel() { return kx::host::machine(); }

// Looks up the interface the platform calls en0 and formats its six link-layer bytes as uppercase
// colon-separated hex, for example AA:BB:CC:DD:EE:FF. If either lookup fails, the result is none,
// after a message on standard output.
std::optional<std::string> KXCastFoundationTool::getMacAddress() {
  auto name = kx::host::systemInterfaceName("en0");
  if (!name) {
    std::printf("Error: if_nametoindex error\n");
    return std::nullopt;
  }
  auto mac = kx::host::linkAddress(*name);
  if (!mac) {
    std::printf("Error: sysctl, take 2");
    return std::nullopt;
  }
  return kx::format("%02X:%02X:%02X:%02X:%02X:%02X", (*mac)[0], (*mac)[1], (*mac)[2], (*mac)[3], (*mac)[4], (*mac)[5]);
}

// Keys have the form '<platform name>/ipv4' or '<platform name>/ipv6'. Interfaces that are down
// are skipped, and a result with no entries is reported as none rather than as an empty
// dictionary.
std::optional<kx::Dictionary> KXCastFoundationTool::getIPAddresses() {
  kx::Dictionary out;
  for (auto& a : kx::host::interfaceAddresses()) {
    if (!a.up) continue;
    std::string key = kx::format("%@/%@", kx::host::platformInterfaceName(a.name), a.ipv6 ? "ipv6" : "ipv4");
    out.set(key, a.address);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string KXCastFoundationTool::getDeviceIPAddress() {
  auto addresses = getIPAddresses();
  std::optional<std::string> candidate;
  // Preference order: tunnel, then en0, then pdp_ip0, with IPv4 before IPv6 for each. The loop
  // stops at the first candidate that passes the IPv4 check. Because candidate is reset on each
  // pass, a failing candidate survives only if it came from the last key, pdp_ip0/ipv6.
  for (const char* key : {"utun0/ipv4", "utun0/ipv6", "en0/ipv4", "en0/ipv6", "pdp_ip0/ipv4", "pdp_ip0/ipv6"}) {
    candidate.reset();
    if (addresses)
      if (const kx::Value* v = addresses->find(key); v && v->isString()) candidate = *v->asString();
    if (candidate && isValidatIP(*candidate)) break;
  }
  return candidate ? *candidate : "0.0.0.0";
}

bool KXCastFoundationTool::isValidatIP(const std::string& ip) {
  if (ip.empty()) return false;
  static const char* pattern =
      "^(([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?"
      "\\d\\d?|2[0-4]\\d|25[0-5]))$";
  auto matches = kx::matchesWithPattern(ip, pattern);
  if (!matches || matches->empty()) return false;
  // "$" would also accept a final line end; the whole text must be the address.
  const auto& m = matches->front();
  if (m.ranges[0].first != 0 || m.ranges[0].second != ip.size()) return false;
  // Every address that passes is written to the system log at info level, including each probe
  // made by getDeviceIPAddress.
  syslog(LOG_INFO, "%s", ip.c_str());
  return true;
}

// Returns the stored UUID and creates one only when it is missing or empty. An empty stored value
// is replaced, not returned. The lock makes read-then-create one step across threads.
std::string KXCastFoundationTool::getUUID() {
  static std::mutex mutex;  // two first calls must not store two identities
  std::lock_guard lock(mutex);
  kx::Settings& s = kx::Settings::standard();
  auto stored = s.string(kUUIDKey);
  if (stored && !stored->empty()) return *stored;
  uint8_t b[16];
  kx::randomBytes(b, sizeof b);
  // Sets the version nibble to 4 and the variant bits to 10xx. The text then has '4' as the first
  // digit of its third group and 8, 9, A or B as the first digit of its fourth group.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = kx::hexUpper(b, 16);
  // Groups of 8-4-4-4-12 hex digits, 36 characters with the dashes.
  std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                     "-" + hex.substr(20, 12);
  s.set(kUUIDKey, uuid);
  return uuid;
}

// Shared input of cu and cu64: the uppercased text '2' + UUID + application identifier, hashed
// with MD5 and cut to its middle 16 lowercase hex digits. It is empty if hashing gives none.
static std::string cuDigits() {
  std::string text = upper(kx::format("2%@%@", KXCastFoundationTool::getUUID(), bundleIdentifierText()));
  return KXCastFoundationTool::MD5For16Bate(text).value_or("");
}

std::string KXCastFoundationTool::getCU() {
  // upper() turns the lowercase digits into uppercase before hashing. cu is the signed FNV result
  // printed in decimal, for example 1670959906 for the test's fixed UUID.
  std::string cu = kx::format("%d", intFNVHash(upper(cuDigits())));
  kx::Settings& group = kx::Settings::suite(kAppGroup);
  group.set("cu", cu);
  group.synchronize();
  return cu;
}

// The same 16 digits read as an unsigned 64-bit number and printed as signed, so values at or
// above 2^63 come out negative.
std::string KXCastFoundationTool::getCU64() { return parseMd5L16ToLong(cuDigits()).value_or(""); }

// Lowercase MD5 hex of the formatted en0 MAC, or empty when there is no such MAC.
std::string KXCastFoundationTool::getIDFA() {
  auto mac = getMacAddress();
  if (!mac) return "";
  std::string md5 = stringToMD5(*mac).value_or("");
  if (md5 == "00000000-0000-0000-0000-000000000000" || md5 == "00000000000000000000000000000000") return "";
  return md5;
}

// Milliseconds since the epoch, rounded to a whole number and printed without a fraction.
std::string KXCastFoundationTool::getLocal_stamp() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return kx::format("%.0f", seconds * 1000);
}

// Uppercase MD5 of cu64 followed by the millisecond stamp, so calls in different milliseconds give
// different ids.
std::string KXCastFoundationTool::getSessionID() {
  std::string text = upper(kx::format("%@%@", getCU64(), getLocal_stamp()));
  return upper(stringToMD5(text).value_or(""));
}

// Never yields an actual BSSID. It returns an empty string as soon as any interface under
// /sys/class/net has a wireless entry. It returns none otherwise, or when the directory cannot be
// read.
std::optional<std::string> KXCastFoundationTool::getBssid() {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/sys/class/net", ec))
    if (std::filesystem::exists(e.path() / "wireless", ec)) return std::string();
  return std::nullopt;
}

// Prefix 3 marks an id derived from the IDFA and prefix 4 one derived from the UUID. In both cases
// 32 uppercase hex digits follow: the MD5 of the uppercased source.
std::string KXCastFoundationTool::getHid() {
  std::string idfa = getIDFA();
  if (!idfa.empty()) return kx::format("3%@", upper(stringToMD5(upper(idfa)).value_or("")));
  return kx::format("4%@", upper(stringToMD5(upper(getUUID())).value_or("")));
}

// The current time in seconds, printed with six decimals, sits between the two texts, so the same
// pair gives different ids over time.
std::string KXCastFoundationTool::getMediaUuId(const std::string& first, const std::string& content) {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return stringToMD5(kx::format("%@%f%@", first, seconds, content)).value_or("");
}

// Digits 8 to 23 of the 32-digit hex MD5: for 'abc', 900150983cd24fb0d6963f7d28e17f72 gives
// 3cd24fb0d6963f7d.
std::optional<std::string> KXCastFoundationTool::MD5For16Bate(const std::optional<std::string>& text) {
  auto md5 = stringToMD5(text);
  if (!md5 || md5->size() < 25) return std::nullopt;
  return md5->substr(8, 16);
}

std::optional<std::string> KXCastFoundationTool::stringToMD5(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // So "abc\0def" hashes exactly like "abc".
  size_t len = std::strlen(text->c_str());  // up to the first zero byte
  return kx::hexLower(kx::md5(text->data(), len));
}

std::string KXCastFoundationTool::stringToMD5WithData(const kx::Bytes& data) {
  return kx::hexLower(kx::md5(data.data(), data.size()));
}

// 32-bit FNV-1a over UTF-16 code units, followed by a final mix of shifts and adds. The resulting
// bit pattern is returned as a signed value.
int32_t KXCastFoundationTool::intFNVHash(const std::string& text) {
  uint32_t h = 2166136261u;
  // Code units are mixed in, not bytes, so a character outside the BMP contributes two surrogate
  // units.
  for (char16_t c : utf16(text)) h = (h ^ c) * 16777619u;
  // Right shifts keep the sign: they work on the signed value.
  auto sar = [](uint32_t v, int n) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> n); };
  h += h << 13;
  h ^= sar(h, 7);
  h += h << 3;
  h ^= sar(h, 17);
  h += h << 5;
  return static_cast<int32_t>(h);
}

// Hex digits are accepted in either case. The value wraps modulo 2^64 and is printed as signed:
// ffffffffffffffff gives -1 and the 17-digit 10000000000000000 gives 0. Empty input or any non-hex
// character gives none.
std::optional<std::string> KXCastFoundationTool::parseMd5L16ToLong(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : lower(*text)) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return kx::format("%ld", static_cast<int64_t>(value));
}

std::string KXCastFoundationTool::getAppVersion() { return kx::host::shortVersion(); }

kx::Value KXCastFoundationTool::getTuid() { return kx::Settings::standard().object("ZWCorvexKit_userID"); }

// Percent-encodes the text, then scrambles it with columnOrder through the C routine, which
// allocates the output. The result is copied before that buffer is freed. Empty input, or a
// nonzero status from the routine, gives none.
std::optional<std::string> KXCastFoundationTool::cylindricalDisplacementEncryptWithString(
    const std::optional<std::string>& text, const std::string& columnOrder) {
  if (!text || text->empty()) return std::nullopt;
  std::string encoded = percentEncodeQuery(*text);
  char* out = nullptr;
  if (cylindricalDisplacementEncrypt(encoded.c_str(), columnOrder.c_str(), &out) != 0) return std::nullopt;
  std::string result(out);
  std::free(out);
  return result;
}
