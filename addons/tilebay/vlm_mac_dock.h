#pragma once
// The JavaScript object `macDock`: the Dock's persistent apps and the login
// items. Each method takes an optional path (a string; anything else counts
// as none, and none means the host's executable), answers a Boolean and
// never throws.
#include <nan.h>

#include "tilebay/macdock.h"

class CVlmMacDock : public Nan::ObjectWrap {
 public:
  static void InitAddon(v8::Local<v8::Object> exports);

 macdock& dock() { return dock_; }

 private:
  CVlmMacDock() = default;
  ~CVlmMacDock() override = default;

  static NAN_METHOD(New);
  static NAN_METHOD(AddApplicationToDock);
  static NAN_METHOD(RemoveApplicationFromDock);
  static NAN_METHOD(IsApplicationOnDock);
  static NAN_METHOD(AddApplicationToLoginItems);
  static NAN_METHOD(IsApplicationInLoginItems);
  static NAN_METHOD(RemoveApplicationToLoginItems);

  macdock dock_;
};
