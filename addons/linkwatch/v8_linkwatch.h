#pragma once
// The JavaScript class `linkwatch`: new linkwatch(callback), start(), stop().
//
// Each object is made the delegate of the process-wide CheckNetwork when it is
// constructed, so the newest object receives the changes, as ("notify", 1)
// or ("notify", 0), through its own V8TaskService. The object that is
// destroyed withdraws itself first; only when it was the delegate does it also
// stop the shared monitor, so collecting an old object never silences the
// live one. A first argument that is not a function is kept as nothing to
// call: its object's events are dropped.
#include <nan.h>

#include "linkwatch/check_network.h"
#include "support/js_callback.h"
#include "support/v8_task_service.h"

class V8Linkwatch : public Nan::ObjectWrap, public CheckNetworkDelegate {
 public:
  static void Init(v8::Local<v8::Object> exports);

  bool OnNetworkChange(int state) override;

 private:
  V8Linkwatch();
  ~V8Linkwatch() override;

  static NAN_METHOD(New);
  static NAN_METHOD(V8Start);
  static NAN_METHOD(V8Stop);

  static Nan::Persistent<v8::Function>& constructor();

  kx::addon::JsCallback callback_;
  V8TaskService service_;
};
