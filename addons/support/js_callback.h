#pragma once
// A stored JavaScript function, called from the loop thread through an async
// resource, so that the host's async hooks see the call and the promise jobs
// it queues run when it returns.
//
// The handles are released when the host tears the environment down (through
// an environment clean-up hook), never in a static destructor or at exit when
// the engine is gone; a JsCallback may therefore be a static, or live in an
// object that a garbage-collector finaliser destroys.
#include <nan.h>

#include <memory>

#include "support/environment_hook.h"

namespace kx::addon {

class JsCallback {
 public:
  JsCallback() = default;
  ~JsCallback() { Reset(); }
  JsCallback(const JsCallback&) = delete;
  JsCallback& operator=(const JsCallback&) = delete;

  // Stores fn in place of the previous function (the last one wins).
  void Set(v8::Local<v8::Function> fn, const char* resourceName = "kx:callback");
  void Reset();
  bool IsEmpty() const { return !state_; }

  // Calls the function with `this` the global object; an exception the
  // callback throws stays with the host. Does nothing when empty.
  void Call(int argc, v8::Local<v8::Value> argv[]);

 private:
  struct State;
  static void OnEnvironmentCleanup(void* arg);

  std::shared_ptr<State> state_;
  EnvironmentHook hook_;
};

}  // namespace kx::addon
