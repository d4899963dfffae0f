// The URL object handed to the desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kx {

class URL {
 public:
  // Nothing is made from text that is not an absolute URL: it must begin with
  // a scheme (a letter, then letters, digits, "+", "-" or "."; then ":") and
  // hold only printable ASCII without spaces. The desktop picks the
  // application by scheme, so text without one could not be opened anyway, and
  // refusing it means a URL can never begin with "-" and be read as an option
  // by the application that receives it.
  static std::optional<URL> URLWithString(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  std::string_view scheme() const { return std::string_view(text_).substr(0, schemeLength_); }

 private:
  URL(std::string text, size_t schemeLength) : text_(std::move(text)), schemeLength_(schemeLength) {}

  std::string text_;
  size_t schemeLength_;
};

}  // namespace kx
