#pragma once
// The JavaScript object `machine`: getMacAddress, getCpuId, getHardWareSerial
// and getSystemSerial. The methods ignore their arguments and never throw.
#include <nan.h>

#include "machine/computer_device.h"

class CVlmMachine : public Nan::ObjectWrap {
 public:
  static void InitAddon(v8::Local<v8::Object> exports);

 private:
  CVlmMachine() = default;
  ~CVlmMachine() override = default;

  static NAN_METHOD(New);
  static NAN_METHOD(GetMacAddress);
  static NAN_METHOD(GetCpuId);
  static NAN_METHOD(GetHardWareSerial);
  static NAN_METHOD(GetSystemSerial);

  static Nan::Persistent<v8::Function> m_constructor;  // never filled

  ComputerDevice device_;
};
