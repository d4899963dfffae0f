#pragma once
// Type-safe printf-style formatting for the framework's own format texts
// ("%@", "%d", "%zd", "%ld", "%f", "%.3f", "%s", "%p", "%02X" ...). Every
// argument is converted to a tagged FormatArg first, so a wrong or missing
// argument can never read arbitrary memory; "%n" writes nothing. Text that
// arrives from outside must always be passed as an argument, never as the
// format.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kx {

template <class T>
concept Describable = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Text, Pointer, Null };

  FormatArg(bool b) : kind_(Kind::Signed), i_(b ? 1 : 0) {}
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::Signed), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::Unsigned), u_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::Real), d_(static_cast<double>(v)) {}
  template <class E>
    requires std::is_enum_v<E>
  FormatArg(E e) : FormatArg(static_cast<std::underlying_type_t<E>>(e)) {}
  FormatArg(const char* s) : kind_(s ? Kind::Text : Kind::Null), s_(s ? s : "") {}
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Null) {}
  FormatArg(const void* p) : kind_(Kind::Pointer), u_(reinterpret_cast<uintptr_t>(p)) {}
  template <Describable T>
  FormatArg(const T& t) : kind_(Kind::Text), s_(t.description()) {}
  template <class T>
  FormatArg(const std::shared_ptr<T>& p) : FormatArg(describePointer(p.get())) {}
  template <class T>
  FormatArg(const std::unique_ptr<T>& p) : FormatArg(describePointer(p.get())) {}
  template <class T>
  FormatArg(const std::optional<T>& o) : FormatArg(o ? FormatArg(*o) : FormatArg(nullptr)) {}
  template <Describable T>
  FormatArg(const T* p) : FormatArg(describePointer(p)) {}

  Kind kind() const { return kind_; }
  int64_t asSigned() const;
  uint64_t asUnsigned() const;
  double asReal() const;
  // The "%@" text of the argument: "(null)" for a missing object.
  std::string asText() const;

 private:
  template <class T>
  static FormatArg describePointer(const T* p) {
    if (!p) return FormatArg(nullptr);
    if constexpr (Describable<T>) return FormatArg(std::string(p->description()));
    else return FormatArg(static_cast<const void*>(p));
  }
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
};

std::string vformat(std::string_view fmt, const FormatArg* args, size_t count);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vformat(fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return vformat(fmt, list, sizeof...(A));
  }
}

}  // namespace kx
