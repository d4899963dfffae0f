#include "support/environment_hook.h"

namespace kx::addon {

void EnvironmentHook::Arm(v8::Isolate* isolate, void (*fn)(void*), void* arg) {
  Cancel();
  if (isolate == nullptr) return;
  fn_ = fn;
  arg_ = arg;
  handle_ = node::AddEnvironmentCleanupHook(isolate, &EnvironmentHook::Run, this);
}

void EnvironmentHook::Cancel() {
  if (handle_) node::RemoveEnvironmentCleanupHook(std::move(handle_));
  handle_.reset();
}

void EnvironmentHook::Run(void* self, void (*done)(void*), void* doneArg) {
  auto* hook = static_cast<EnvironmentHook*>(self);
  void (*fn)(void*) = hook->fn_;
  void* arg = hook->arg_;
  // Once started, the registration is spent; fn may destroy the hook's owner.
  hook->handle_.reset();
  fn(arg);
  done(doneArg);
}

}  // namespace kx::addon
