#include "support/js_callback.h"

namespace kx::addon {

struct JsCallback::State {
  v8::Isolate* isolate = nullptr;
  node::Environment* env = nullptr;  // valid until the clean-up hook runs
  Nan::Persistent<v8::Function> fn;
  node::async_context context{};

  ~State() {
    // Only reached while the environment lives: the hook drops the state
    // first otherwise. No context lookup, so a finaliser may get here.
    node::EmitAsyncDestroy(env, context);
    fn.Reset();
  }
};

void JsCallback::Set(v8::Local<v8::Function> fn, const char* resourceName) {
  Reset();
  auto state = std::make_shared<State>();
  state->isolate = v8::Isolate::GetCurrent();
  state->env = node::GetCurrentEnvironment(state->isolate->GetCurrentContext());
  state->fn.Reset(fn);
  state->context = node::EmitAsyncInit(state->isolate, Nan::New<v8::Object>(), resourceName);
  state_ = std::move(state);
  hook_.Arm(state_->isolate, &JsCallback::OnEnvironmentCleanup, this);
}

void JsCallback::Reset() {
  hook_.Cancel();
  state_.reset();
}

void JsCallback::OnEnvironmentCleanup(void* arg) { static_cast<JsCallback*>(arg)->state_.reset(); }

void JsCallback::Call(int argc, v8::Local<v8::Value> argv[]) {
  // The callback may replace or reset this very object: keep what is being
  // called alive until the call returns.
  std::shared_ptr<State> state = state_;
  if (!state) return;
  Nan::HandleScope scope;
  v8::Local<v8::Function> fn = Nan::New(state->fn);
  v8::Local<v8::Object> recv = state->isolate->GetCurrentContext()->Global();
  (void)node::MakeCallback(state->isolate, recv, fn, argc, argv, state->context);
}

}  // namespace kx::addon
