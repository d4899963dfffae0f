#pragma once
// Runs a function when the host tears down the JavaScript environment it was
// armed in, unless cancelled first.
//
// Cancelling needs no JavaScript context: add-on objects are often destroyed
// from a garbage-collector finaliser, where the isolate has no environment to
// look up, so the registration keeps its own handle (node's asynchronous
// clean-up hook, whose removal goes through that handle).
#include <node.h>

namespace kx::addon {

class EnvironmentHook {
 public:
  EnvironmentHook() = default;
  ~EnvironmentHook() { Cancel(); }
  EnvironmentHook(const EnvironmentHook&) = delete;
  EnvironmentHook& operator=(const EnvironmentHook&) = delete;

  // fn(arg) runs once, on the environment's thread, during its teardown.
  // Arming again first cancels the previous registration.
  void Arm(v8::Isolate* isolate, void (*fn)(void*), void* arg);
  void Cancel();
  bool armed() const { return handle_ != nullptr; }

 private:
  static void Run(void* self, void (*done)(void*), void* doneArg);

  node::AsyncCleanupHookHandle handle_;
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
};

}  // namespace kx::addon
