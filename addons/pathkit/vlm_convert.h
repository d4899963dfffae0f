#pragma once
// A second wrapper class the library carries; Init is never called, so the
// host sees no `convert` export.
#include <nan.h>

class VlmConvert : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports);

 private:
  VlmConvert() = default;
  ~VlmConvert() override = default;

  static NAN_METHOD(New);
  static NAN_METHOD(Utf8ToAscii);
  static NAN_METHOD(AsciiToUtf8);
  static void ResetConstructor(void*);

  static Nan::Persistent<v8::Function> constructor;
};
