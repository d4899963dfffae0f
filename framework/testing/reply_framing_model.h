#pragma once
// The older mirror sockets' reply framing written out the plainest way, for
// the fuzz targets' models: every received byte is kept, and each call
// searches the unread text from the end of the last message. The product's
// framer (RaopMessageFramer) gets the same answers with less work (it drops
// noise, remembers how far it searched, reads a head once); a model built on
// it would repeat any fault of it, and the socket and the model would agree.
//
// The rules: a message starts at the first replyStart or "GET /" after the
// last message (bytes before it are not part of any message), its head ends
// at the first "\r\n\r\n", and the body is the number of bytes that the first
// "Content-Length:" line of the head gives (name without regard to case, the
// value read as atoll reads it, up to the end of its line; none: 0). A
// message longer than maxLength fails the stream: a negative or too large
// Content-Length, or a head that has not ended when more than maxLength bytes
// follow its start. Nothing comes out once the stream failed.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace kx::testing {

class ReplyFramingModel {
 public:
  ReplyFramingModel(std::string replyStart, size_t maxLength) : replyStart_(std::move(replyStart)), max_(maxLength) {}

  void append(const uint8_t* data, size_t size) { text_.append(reinterpret_cast<const char*>(data), size); }
  template <class Bytes>
  void append(const Bytes& data) {
    append(data.data(), data.size());
  }

  std::optional<std::string> next() {
    if (failed_) return std::nullopt;
    const size_t start = std::min(text_.find(replyStart_, read_), text_.find("GET /", read_));
    if (start == std::string::npos) return std::nullopt;
    const size_t headEnd = text_.find("\r\n\r\n", start);
    if (headEnd == std::string::npos) {
      if (text_.size() - start > max_) failed_ = true;
      return std::nullopt;
    }
    const std::string head = text_.substr(start, headEnd - start);
    const long long body = contentLength(head);
    const size_t headSize = head.size() + 4;
    if (body < 0 || static_cast<unsigned long long>(body) > max_ || headSize + static_cast<size_t>(body) > max_) {
      failed_ = true;
      return std::nullopt;
    }
    const size_t length = headSize + static_cast<size_t>(body);
    if (text_.size() - start < length) return std::nullopt;
    read_ = start + length;
    return text_.substr(start, length);
  }

  bool failed() const { return failed_; }

 private:
  static long long contentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = "\r\ncontent-length:";
    const size_t at = lower.find(key);
    if (at == std::string::npos) return 0;
    const size_t from = at + key.size();
    const size_t lineEnd = head.find("\r\n", from);
    return std::atoll(head.substr(from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from).c_str());
  }

  std::string replyStart_;
  size_t max_;
  std::string text_;  // everything received
  size_t read_ = 0;   // where the text after the last message begins
  bool failed_ = false;
};

}  // namespace kx::testing
