#include "support/js_callback.h"

namespace kx::addon {

JsCallback::~JsCallback() {
  // Only touch the engine while the environment is alive: after the clean-up
  // hook ran everything is already released.
  if (hooked_) Reset();
}

void JsCallback::Set(v8::Local<v8::Function> fn, const char* resourceName) {
  Reset();
  fn_ = std::make_shared<Nan::Callback>(fn);
  resource_ = std::make_shared<Nan::AsyncResource>(resourceName);
  isolate_ = v8::Isolate::GetCurrent();
  node::AddEnvironmentCleanupHook(isolate_, &JsCallback::OnEnvironmentCleanup, this);
  hooked_ = true;
}

void JsCallback::Unhook() {
  if (hooked_) {
    node::RemoveEnvironmentCleanupHook(isolate_, &JsCallback::OnEnvironmentCleanup, this);
    hooked_ = false;
  }
}

void JsCallback::Reset() {
  Unhook();
  resource_.reset();
  fn_.reset();
}

void JsCallback::OnEnvironmentCleanup(void* arg) {
  auto* self = static_cast<JsCallback*>(arg);
  self->hooked_ = false;
  self->resource_.reset();
  self->fn_.reset();
}

void JsCallback::Call(int argc, v8::Local<v8::Value> argv[]) {
  if (!fn_ || fn_->IsEmpty()) return;
  Nan::HandleScope scope;
  // The callback may replace or reset this very object: keep what is being
  // called alive until the call returns.
  auto fn = fn_;
  auto resource = resource_;
  (void)fn->Call(argc, argv, resource.get());
}

}  // namespace kx::addon
