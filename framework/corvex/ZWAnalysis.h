#pragma once
// Corvex message framing: taking plain messages apart (head text, header
// values, body bytes, body object by content type) and cutting a stream of
// received bytes into whole plain messages or whole encrypted frames.
//
// Plain message: start line, header lines, "\r\n\r\n", then exactly the bytes
// that "Content-Length:" gives. Encrypted frame: n (signed 32-bit
// little-endian), n ciphertext bytes, a 16-byte authentication tag.
//
// Everything here reads bytes from a receiver, so every reader is bounded:
// a head longer than the head limit, or a Content-Length or frame length that
// is negative or above the message limit, is refused as malformed instead of
// making the reader wait (and the buffer grow) for ever. Header names are
// matched at line starts and without regard to case, so a header whose name
// merely ends in another header's name is never taken for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/value.h"
#include "corvex/ZWWriteSingleData.h"

using ZWByteView = std::span<const uint8_t>;

// How much a reader accepts before it calls a stream malformed (settings
// "corvex.maxHeadLength" and "corvex.maxMessageLength").
struct ZWCorvexFramingLimits {
  size_t maxHeadLength;
  int64_t maxMessageLength;  // Content-Length and encrypted length n
  static ZWCorvexFramingLimits fromSettings();
};

// The length of the message at the start of a buffer.
struct ZWCorvexMessageLength {
  enum State { Unknown, Known, Malformed } state = Unknown;
  size_t length = 0;
  std::string reason;  // why it is malformed
};

// scanned (optional, in and out): how many leading bytes are already known to
// hold no end-of-head marker, so that a head arriving a byte at a time is not
// searched again from its start on every read.
ZWCorvexMessageLength ZWCorvexPlainMessageLength(ZWByteView buffer, const ZWCorvexFramingLimits& limits,
                                                 size_t* scanned = nullptr);
ZWCorvexMessageLength ZWCorvexEncryptedFrameLength(ZWByteView buffer, const ZWCorvexFramingLimits& limits);

// The leading decimal integer of a text as the platform reads numbers: leading
// white space skipped, an optional sign, digits; saturates on overflow; 0
// when there is no number.
int64_t ZWLeadingInteger(std::string_view text);

// Class operations over a buffer given as the first argument.
class ZWNSDataFactory {
 public:
  ZWNSDataFactory() = delete;
  static std::optional<std::string> getHeadStrInHttpCompletePackage(ZWByteView data);
  static std::optional<kx::Bytes> getBodyDataInHttpCompletePackage(ZWByteView data);
  static std::optional<kx::Value> getBodyObjInHttpCompletePackage(ZWByteView data);
  static std::optional<kx::Value> getObjInData(ZWByteView data, std::string_view type);
  static bool isHttpCompletePackage(ZWByteView data);
  static bool isCorVexEncryCompletePackage(ZWByteView data);
  static std::optional<std::string> getHttpHeadValueFromStr(std::string_view head, std::string_view key);
};

// The byte buffer's own twins of the operations above; the only difference is
// that a body that fails to decode is logged here.
namespace ZWAnalysis {
std::optional<std::string> getHeadStrInHttpCompletePackage(ZWByteView data);
std::optional<kx::Bytes> getBodyDataInHttpCompletePackage(ZWByteView data);
std::optional<kx::Value> getBodyObjInHttpCompletePackage(ZWByteView data);
std::optional<kx::Value> getObjInDataWithType(ZWByteView data, std::string_view type);
bool isHttpCompletePackage(ZWByteView data);
bool isCorVexEncryCompletePackage(ZWByteView data);
std::optional<std::string> getHttpHeadValueFromStr(std::string_view head, std::string_view key);
}  // namespace ZWAnalysis

// Cuts received bytes into messages, one at a time, in arrival order. Whether
// plain messages or encrypted frames are cut is the caller's choice per call
// (it depends on whether a receiving cipher state exists). A frame comes out
// as ciphertext with its tag in hmacData; the caller decrypts and verifies it.
class ZWCorvexMessageCutter {
 public:
  enum class Status { NeedMore, Message, Malformed };

  explicit ZWCorvexMessageCutter(ZWCorvexFramingLimits limits = ZWCorvexFramingLimits::fromSettings())
      : limits_(limits) {}

  void append(const uint8_t* data, size_t size);
  void append(const kx::Bytes& data) { append(data.data(), data.size()); }
  // On Message, out holds the message taken off the front; on Malformed,
  // reason says why and nothing is taken off.
  Status next(bool encrypted, std::shared_ptr<ZWWriteSingleData>& out, std::string* reason = nullptr);
  void clear();
  size_t buffered() const { return buffer_.size() - start_; }
  ZWByteView view() const { return ZWByteView(buffer_.data() + start_, buffer_.size() - start_); }

 private:
  ZWCorvexFramingLimits limits_;
  kx::Bytes buffer_;
  size_t start_ = 0;    // consumed bytes at the front, dropped in bulk
  size_t scanned_ = 0;  // bytes after start_ known to hold no end-of-head marker
};
