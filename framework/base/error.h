#pragma once
// Error: the framework's error value (domain, code, user info), as delegates and
// completion blocks receive it. Codes are never renumbered.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

namespace kx {

struct Error {
  std::string domain;
  int64_t code = 0;
  Dictionary userInfo;

  Error() = default;
  Error(std::string d, int64_t c, Dictionary info = {}) : domain(std::move(d)), code(c), userInfo(std::move(info)) {}

  // The framework's usual shape: the message under "errorInfo".
  static Error make(std::string domain, int64_t code, std::string message, std::string key = "errorInfo");

  // The text under "errorInfo" (or the given key); empty when missing.
  std::string message(std::string_view key = "errorInfo") const;
  // "Error Domain=<domain> Code=<code> \"<localized>\" UserInfo={k=v, ...}"
  std::string description() const;
  // The user-facing text: NSLocalizedDescription when present, else the
  // platform's generic text naming the domain and code.
  std::string localizedDescription() const;
  bool operator==(const Error&) const = default;
};

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* ZWCorvexConnectionErrorDomain = "ZWCorvexConnectionErrorDomain";
inline constexpr const char* ZWCorvexPassthErrorDomain = "ZWCorvexPassthErrorDomain";
inline constexpr const char* ZWCorvexMirrorErrorDomain = "ZWCorvexMirrorErrorDomain";
inline constexpr const char* ZWCorvexPlayerErrorDomain = "ZWCorvexPlayerErrorDomain";
inline constexpr const char* ZWCorvexReverseCtrlErrorDomain = "ZWCorvexReverseCtrlErrorDomain";

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace kx
