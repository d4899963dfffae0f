#pragma once
// The JavaScript object `file`: createDirectory works, getDriveType only checks
// its argument, and renameFile, moveFile and canConvertAsciiPath do nothing.
#include <nan.h>

#include <string>

class VlmFile : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports);

  static NAN_METHOD(IsDirectoryExists);  // not registered
  static bool IsPathExist(const std::wstring& path);

 private:
  VlmFile() = default;
  ~VlmFile() override = default;

  static NAN_METHOD(New);
  static NAN_METHOD(ReNameFile);
  static NAN_METHOD(MoveFile);
  static NAN_METHOD(canConvertAsciiPath);
  static NAN_METHOD(CreateDirectory);
  static NAN_METHOD(V8GetDriveType);

  static Nan::Persistent<v8::Function> constructor;
};
