#pragma once
// Receivers between KXServiceModel and plain JavaScript objects (23 keys),
// and the argument conversions of the beamRelay methods. Loop thread only.
//
// A conversion that throws (a symbol, a getter or proxy trap that throws)
// gives the empty text or 0 and the conversion goes on; ArgScope keeps the
// first exception, and the method throws it before it has any native effect.
#include <nan.h>

#include <memory>
#include <string>

namespace kx {
class KXServiceModel;
}

class ArgScope {
 public:
  ArgScope() : isolate_(v8::Isolate::GetCurrent()) {}
  // The value's string form as UTF-8, up to its first NUL.
  std::string Text(v8::Local<v8::Value> value);
  // The value's signed 32-bit integer conversion.
  int32_t Int(v8::Local<v8::Value> value);
  // Whether an object has the key (own or inherited, as `in`); false when asking throws.
  bool Has(v8::Local<v8::Object> object, const char* key);
  // The key's value; undefined when reading throws.
  v8::Local<v8::Value> Get(v8::Local<v8::Object> object, const char* key);
  // A receiver object as a new model (defaults for absent keys).
  std::shared_ptr<kx::KXServiceModel> Model(v8::Local<v8::Value> value);

  bool Failed() const { return failed_; }
  // Throws the kept exception to the JavaScript caller; true when there was one.
  bool Rethrow();

 private:
  void Keep(v8::TryCatch& tc);
  v8::Isolate* isolate_;
  v8::Local<v8::Value> exception_;
  bool failed_ = false;
};

// A model as a new object (none: the twelve integer keys and "isSelect", all 0).
v8::Local<v8::Object> KXServiceModelConvertV8Object(const std::shared_ptr<kx::KXServiceModel>& model);
