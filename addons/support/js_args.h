#pragma once
// Argument helpers shared by the add-ons' JavaScript methods.
#include <nan.h>

#include <cstring>
#include <string>

namespace kx::addon {

// A JavaScript string as its UTF-8 bytes up to (not including) the first NUL.
// The bytes are written straight into the result, with no intermediate
// buffer, so a caller that wipes the result (a key) leaves no other copy.
inline std::string Utf8UpToNul(v8::Local<v8::Value> value) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::String> text;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) return {};
  std::string out(static_cast<size_t>(text->Utf8Length(isolate)), '\0');
  const int written = text->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                                      v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  const size_t kept = strnlen(out.data(), static_cast<size_t>(written));
  std::memset(out.data() + kept, 0, out.size() - kept);  // nothing past the NUL stays behind
  out.resize(kept);
  return out;
}

}  // namespace kx::addon
