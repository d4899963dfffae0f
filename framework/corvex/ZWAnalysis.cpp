/*
 * Reads Corvex messages in bounded steps. Plain messages are measured by their head, which ends at
 * CRLFCRLF, plus the Content-Length body, and encrypted frames by a signed little-endian length,
 * the ciphertext and a tag. Header-based helpers split a plain message into head text, header
 * values and body bytes, and decode the body by its Content-Type. ZWCorvexMessageCutter buffers
 * received bytes and calls the length readers again on each next call to take whole messages off
 * the front. Limits come from the two protocol settings declared below, read through
 * ZWCorvexFramingLimits::fromSettings. The ZWAnalysis functions forward to ZWNSDataFactory, except
 * that a body that fails to decode is logged.
 */
#include "corvex/ZWAnalysis.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/settings.h"
#include "base/value_codec.h"
#include "log/ZWNLog.h"

KX_PROTOCOL_DEFAULT(corvexMaxHead, "corvex.maxHeadLength", kx::Value(int64_t{64 * 1024}),
                    "Longest head (start line and header lines) of a received Corvex message, in bytes; a longer "
                    "head ends the connection with a framing error.");
KX_PROTOCOL_DEFAULT(corvexMaxMessage, "corvex.maxMessageLength", kx::Value(int64_t{16 * 1024 * 1024}),
                    "Largest Content-Length of a received plain Corvex message and largest ciphertext length of a "
                    "received encrypted frame, in bytes; a larger (or negative) length ends the connection with a "
                    "framing error.");

namespace {

constexpr uint8_t kMarker[4] = {'\r', '\n', '\r', '\n'};

// Offset of the first end-of-head marker at or after from, or npos.
size_t findMarker(ZWByteView b, size_t from) {
  // The size check comes first so that b.size() - 4 cannot wrap around on a buffer shorter than
  // the marker.
  if (b.size() < 4 || from > b.size() - 4) return std::string::npos;
  const uint8_t* base = b.data();
  const void* hit = memmem(base + from, b.size() - from, kMarker, 4);
  return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - base) : std::string::npos;
}

// Rejects truncated sequences, bad continuation bytes, overlong forms, surrogates and values above
// 0x10FFFF. For example, C0 80 decodes to 0 with two bytes and is refused as overlong, while E4 B8
// AD gives 0x4E2D and passes.
bool isValidUTF8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A head that is not valid UTF-8 yields no text, so callers then find no headers in it; for the
// plain length reader this means Content-Length 0.
std::optional<std::string> headText(ZWByteView data, size_t marker) {
  if (!isValidUTF8(data.data(), marker)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data.data()), marker);
}

// Folds ASCII letters only; all other bytes must match exactly.
bool equalsCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The type must equal one of the listed strings exactly, so a value with added parameters such as
// "; charset" counts as unknown. An unknown type returns nothing without logging; a parse failure
// is logged only when log is set.
std::optional<kx::Value> decodeByType(ZWByteView data, std::string_view type, bool log) {
  std::optional<kx::Result<kx::Value>> r;
  if (type == "application/plist+xml" || type == "application/x-apple-plist+xml" ||
      type == "application/plist-binary" || type == "application/x-apple-binary-plist")
    r.emplace(kx::parsePropertyList(data.data(), data.size()));
  else if (type == "application/json")
    r.emplace(kx::parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  else
    return std::nullopt;
  if (!r->ok()) {
    if (log) ZWNLOG_ERROR("%@", r->error());
    return std::nullopt;
  }
  return std::move(r->value());
}

}  // namespace

ZWCorvexFramingLimits ZWCorvexFramingLimits::fromSettings() {
  int64_t head = kx::protocolSetting("corvex.maxHeadLength").integerValue();
  int64_t body = kx::protocolSetting("corvex.maxMessageLength").integerValue();
  // Clamps bad settings: a head limit below 4 becomes 4 and a negative message limit becomes 0.
  return {static_cast<size_t>(std::max<int64_t>(head, 4)), std::max<int64_t>(body, 0)};
}

// Examples: " -12abc" gives -12, "+7" gives 7, "" or "abc" gives 0, and twenty nines give
// INT64_MAX; with a leading minus, an overflow gives INT64_MIN.
int64_t ZWLeadingInteger(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\v' || t[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int64_t v = 0;
  bool saturated = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    int d = t[i] - '0';
    // v * 10 + d would exceed INT64_MAX exactly when v > (INT64_MAX - d) / 10. Once saturated, the
    // remaining digits are still consumed but ignored.
    if (!saturated && v > (INT64_MAX - d) / 10) saturated = true;
    if (!saturated) v = v * 10 + d;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -v : v;
}

// Returns Unknown while fewer than 4 bytes or no marker is present. The result is Malformed once
// the searched part or the marker offset passes the head limit, or when Content-Length is outside
// 0 to the message limit. Otherwise the length is the marker offset plus 4 plus Content-Length;
// for example, a marker at 30 with Content-Length 10 gives 44.
ZWCorvexMessageLength ZWCorvexPlainMessageLength(ZWByteView b, const ZWCorvexFramingLimits& limits, size_t* scanned) {
  ZWCorvexMessageLength r;
  if (b.size() < 4) return r;
  // Clamping keeps a stale scanned value larger than the buffer from starting the search past its
  // end.
  size_t from = scanned ? std::min(*scanned, b.size()) : 0;
  size_t marker = findMarker(b, from);
  if (marker == std::string::npos) {
    // Only size - 3 bytes are marked as searched, because a marker may already have begun in the
    // last three bytes.
    if (scanned) *scanned = b.size() - 3;
    if (b.size() - 3 > limits.maxHeadLength) {
      r.state = ZWCorvexMessageLength::Malformed;
      r.reason = kx::format("message head longer than %zu bytes", limits.maxHeadLength);
    }
    return r;
  }
  if (marker > limits.maxHeadLength) {
    r.state = ZWCorvexMessageLength::Malformed;
    r.reason = kx::format("message head longer than %zu bytes", limits.maxHeadLength);
    return r;
  }
  int64_t contentLength = 0;
  // A marker at offset 0 means an empty head with no headers, so the message is just the 4 marker
  // bytes.
  if (marker > 0) {
    if (auto head = headText(b, marker)) {
      if (auto value = ZWNSDataFactory::getHttpHeadValueFromStr(*head, "Content-Length:"))
        contentLength = ZWLeadingInteger(*value);
    }
  }
  if (contentLength < 0 || contentLength > limits.maxMessageLength) {
    r.state = ZWCorvexMessageLength::Malformed;
    r.reason = kx::format("Content-Length %lld outside 0...%lld", static_cast<long long>(contentLength),
                          static_cast<long long>(limits.maxMessageLength));
    return r;
  }
  r.state = ZWCorvexMessageLength::Known;
  r.length = marker + 4 + static_cast<size_t>(contentLength);
  return r;
}

ZWCorvexMessageLength ZWCorvexEncryptedFrameLength(ZWByteView b, const ZWCorvexFramingLimits& limits) {
  ZWCorvexMessageLength r;
  // Waits for the length word plus at least a tag's worth of bytes before reading the length.
  if (b.size() < 4 + ZWWriteSingleData::kTagLength) return r;
  uint32_t raw = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                 static_cast<uint32_t>(b[3]) << 24;
  // Read as signed, so a length word with its top bit set is negative and refused instead of being
  // taken as a huge length. For example, 10 00 00 00 gives n = 16 and a frame of 16 + 4 +
  // kTagLength bytes.
  int32_t n = static_cast<int32_t>(raw);
  if (n < 0 || n > limits.maxMessageLength) {
    r.state = ZWCorvexMessageLength::Malformed;
    r.reason = kx::format("encrypted frame length %d outside 0...%lld", n, static_cast<long long>(limits.maxMessageLength));
    return r;
  }
  r.state = ZWCorvexMessageLength::Known;
  r.length = static_cast<size_t>(n) + 4 + ZWWriteSingleData::kTagLength;
  return r;
}

// --- ZWNSDataFactory ---------------------------------------------------------

std::optional<std::string> ZWNSDataFactory::getHeadStrInHttpCompletePackage(ZWByteView data) {
  if (data.size() < 4) return std::nullopt;
  size_t marker = findMarker(data, 0);
  // An empty head (marker at offset 0) is treated as no head.
  if (marker == std::string::npos || marker == 0) return std::nullopt;
  return headText(data, marker);
}

std::optional<kx::Bytes> ZWNSDataFactory::getBodyDataInHttpCompletePackage(ZWByteView data) {
  if (data.size() < 4) return std::nullopt;
  size_t marker = findMarker(data, 0);
  // Returns nothing, rather than empty bytes, when nothing follows the marker. The body is every
  // byte after the marker, whatever Content-Length says.
  if (marker == std::string::npos || marker + 4 >= data.size()) return std::nullopt;
  return kx::Bytes(data.begin() + static_cast<std::ptrdiff_t>(marker + 4), data.end());
}

// Needs a head, a non-empty Content-Type value and a non-empty body before it decodes; the type
// string is passed on exactly as written after "Content-Type: ".
static std::optional<kx::Value> bodyObject(ZWByteView data, bool log) {
  auto head = ZWNSDataFactory::getHeadStrInHttpCompletePackage(data);
  if (!head) return std::nullopt;
  auto type = ZWNSDataFactory::getHttpHeadValueFromStr(*head, "Content-Type:");
  if (!type || type->empty()) return std::nullopt;
  auto body = ZWNSDataFactory::getBodyDataInHttpCompletePackage(data);
  if (!body || body->empty()) return std::nullopt;
  return decodeByType(ZWByteView(*body), *type, log);
}

std::optional<kx::Value> ZWNSDataFactory::getBodyObjInHttpCompletePackage(ZWByteView data) {
  return bodyObject(data, false);
}

std::optional<kx::Value> ZWNSDataFactory::getObjInData(ZWByteView data, std::string_view type) {
  if (data.empty()) return std::nullopt;
  return decodeByType(data, type, false);
}

bool ZWNSDataFactory::isHttpCompletePackage(ZWByteView data) {
  // Reads the limits from settings on every call. A buffer holding more than one message also
  // counts as complete.
  auto len = ZWCorvexPlainMessageLength(data, ZWCorvexFramingLimits::fromSettings());
  return len.state == ZWCorvexMessageLength::Known && data.size() >= len.length;
}

bool ZWNSDataFactory::isCorVexEncryCompletePackage(ZWByteView data) {
  auto len = ZWCorvexEncryptedFrameLength(data, ZWCorvexFramingLimits::fromSettings());
  return len.state == ZWCorvexMessageLength::Known && data.size() >= len.length;
}

// Splits on CRLF, the start line included, and the first line whose start matches key without
// regard to case decides the result. The key must be followed by exactly one space, and the rest
// of the line is the value. "content-length: 12" with key "Content-Length:" gives "12".
std::optional<std::string> ZWNSDataFactory::getHttpHeadValueFromStr(std::string_view head, std::string_view key) {
  if (head.empty() || key.empty()) return std::nullopt;
  size_t lineStart = 0;
  // Using <= lets a head that ends in CRLF still visit the empty final line before the loop stops.
  while (lineStart <= head.size()) {
    size_t lineEnd = head.find("\r\n", lineStart);
    size_t end = lineEnd == std::string_view::npos ? head.size() : lineEnd;
    std::string_view line = head.substr(lineStart, end - lineStart);
    if (line.size() >= key.size() && equalsCaseless(line.substr(0, key.size()), key)) {
      std::string_view rest = line.substr(key.size());
      // A matching line without a space after the key ends the search, so a later line with the
      // same name is never consulted.
      if (rest.empty() || rest[0] != ' ') return std::nullopt;
      return std::string(rest.substr(1));
    }
    if (lineEnd == std::string_view::npos) break;
    lineStart = lineEnd + 2;
  }
  return std::nullopt;
}

// --- NSData(ZWAnalysis) ------------------------------------------------------

namespace ZWAnalysis {
std::optional<std::string> getHeadStrInHttpCompletePackage(ZWByteView d) {
  return ZWNSDataFactory::getHeadStrInHttpCompletePackage(d);
}
std::optional<kx::Bytes> getBodyDataInHttpCompletePackage(ZWByteView d) {
  return ZWNSDataFactory::getBodyDataInHttpCompletePackage(d);
}
std::optional<kx::Value> getBodyObjInHttpCompletePackage(ZWByteView d) { return bodyObject(d, true); }
std::optional<kx::Value> getObjInDataWithType(ZWByteView d, std::string_view type) {
  if (d.empty()) return std::nullopt;
  return decodeByType(d, type, true);
}
bool isHttpCompletePackage(ZWByteView d) { return ZWNSDataFactory::isHttpCompletePackage(d); }
bool isCorVexEncryCompletePackage(ZWByteView d) { return ZWNSDataFactory::isCorVexEncryCompletePackage(d); }
std::optional<std::string> getHttpHeadValueFromStr(std::string_view head, std::string_view key) {
  return ZWNSDataFactory::getHttpHeadValueFromStr(head, key);
}
}  // namespace ZWAnalysis

// --- ZWCorvexMessageCutter ---------------------------------------------------

void ZWCorvexMessageCutter::append(const uint8_t* data, size_t size) {
  // Drops the consumed prefix before growing, once it is at least half the buffer, so the cost of
  // moving bytes is spread over many messages. scanned_ counts from start_, so it stays valid.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

void ZWCorvexMessageCutter::clear() {
  buffer_.clear();
  // Also releases the buffer's capacity.
  buffer_.shrink_to_fit();
  start_ = 0;
  scanned_ = 0;
}

ZWCorvexMessageCutter::Status ZWCorvexMessageCutter::next(bool encrypted, std::shared_ptr<ZWWriteSingleData>& out,
                                                          std::string* reason) {
  ZWByteView b = view();
  ZWCorvexMessageLength len =
      encrypted ? ZWCorvexEncryptedFrameLength(b, limits_) : ZWCorvexPlainMessageLength(b, limits_, &scanned_);
  if (len.state == ZWCorvexMessageLength::Malformed) {
    if (reason) *reason = len.reason;
    return Status::Malformed;
  }
  // On NeedMore, scanned_ keeps its progress and nothing is taken off.
  if (len.state == ZWCorvexMessageLength::Unknown || b.size() < len.length) return Status::NeedMore;
  if (encrypted) {
    size_t n = len.length - 4 - ZWWriteSingleData::kTagLength;
    // The ciphertext starts after the 4-byte length word and the tag is the last kTagLength bytes
    // of the frame.
    out = ZWWriteSingleData::writeSingleData(kx::Bytes(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(n)), 0);
    out->hmacData = kx::Bytes(b.begin() + 4 + static_cast<std::ptrdiff_t>(n), b.begin() + static_cast<std::ptrdiff_t>(len.length));
  } else {
    out = ZWWriteSingleData::writeSingleData(kx::Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len.length)), 0);
  }
  start_ += len.length;
  // The next message starts a new head, so no earlier search result applies to it.
  scanned_ = 0;
  // When everything is consumed, the storage is emptied at once instead of waiting for the
  // compaction in append.
  if (start_ == buffer_.size()) buffer_.clear(), start_ = 0;
  return Status::Message;
}
