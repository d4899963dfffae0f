#pragma once
// The JavaScript face of the cipher: one ready object `sm4` with the methods
// encrypt(key, iv, data[, mode]) and decrypt(key, iv, data[, mode]).
#include <nan.h>

#include "cipherbox/sm4.h"

class SM4_Node : public Nan::ObjectWrap {
 public:
  static void InitAddon(v8::Local<v8::Object> exports);

 private:
  SM4_Node() = default;
  ~SM4_Node() override = default;

  static NAN_METHOD(New);
  static NAN_METHOD(encrypt);
  static NAN_METHOD(decrypt);
  static void Run(Nan::NAN_METHOD_ARGS_TYPE info, bool encrypting);
  static void freeCallBack(char* data, void* hint);

  sm4 cipher_;
};
