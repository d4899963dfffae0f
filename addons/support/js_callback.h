#pragma once
// A stored JavaScript function, called from the loop thread through an async
// resource so that the host's async hooks see the call and the promise jobs it
// queues run when it returns.
//
// The handles are reset when the host tears the environment down (through an
// environment clean-up hook), never in a static destructor or at exit, when
// the engine is already gone: a JsCallback may therefore be a static or live
// in an object the garbage collector never releases.
#include <nan.h>

#include <memory>

namespace kx::addon {

class JsCallback {
 public:
  JsCallback() = default;
  ~JsCallback();
  JsCallback(const JsCallback&) = delete;
  JsCallback& operator=(const JsCallback&) = delete;

  // Stores fn in place of the previous function (the last one wins).
  void Set(v8::Local<v8::Function> fn, const char* resourceName = "kx:callback");
  void Reset();
  bool IsEmpty() const { return !fn_; }

  // Calls the function with `this` the global object; the JavaScript exception
  // a callback throws stays with the host. Does nothing when empty.
  void Call(int argc, v8::Local<v8::Value> argv[]);

 private:
  static void OnEnvironmentCleanup(void* arg);
  void Unhook();

  std::shared_ptr<Nan::Callback> fn_;
  std::shared_ptr<Nan::AsyncResource> resource_;
  v8::Isolate* isolate_ = nullptr;
  bool hooked_ = false;
};

}  // namespace kx::addon
