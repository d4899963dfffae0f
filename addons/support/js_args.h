#pragma once
// Argument helpers shared by the add-ons' JavaScript methods.
#include <nan.h>

#include <cstring>
#include <string>

namespace kx::addon {

// A JavaScript string as its UTF-8 bytes up to (not including) the first NUL.
inline std::string Utf8UpToNul(v8::Local<v8::Value> value) {
  Nan::Utf8String text(value);
  if (*text == nullptr) return {};
  return std::string(*text, strnlen(*text, static_cast<size_t>(text.length())));
}

}  // namespace kx::addon
