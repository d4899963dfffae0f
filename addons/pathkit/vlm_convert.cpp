/*
 * Wraps a `convert` class whose constructor handle lives in a static persistent; Init fills it and
 * registers a cleanup hook that resets it when the environment ends.
 */
#include "pathkit/vlm_convert.h"

Nan::Persistent<v8::Function> VlmConvert::constructor;

void VlmConvert::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("convert").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "utf8ToAscii", Utf8ToAscii);
  Nan::SetPrototypeMethod(tpl, "asciiToUtf8", AsciiToUtf8);
  v8::Local<v8::Function> fn = Nan::GetFunction(tpl).ToLocalChecked();
  // The hook is added only while the handle is empty, so a second Init in the same environment
  // does not register it twice.
  if (constructor.IsEmpty()) {
    // The handle is released with the environment, never by a static destructor.
    node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), &VlmConvert::ResetConstructor, nullptr);
  }
  constructor.Reset(fn);
  Nan::Set(exports, Nan::New("convert").ToLocalChecked(), fn);
}

void VlmConvert::ResetConstructor(void*) { constructor.Reset(); }

NAN_METHOD(VlmConvert::New) {
  if (!info.IsConstructCall()) return;
  auto* self = new VlmConvert();
  self->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(VlmConvert::Utf8ToAscii) { (void)Nan::ObjectWrap::Unwrap<VlmConvert>(info.Holder()); }
NAN_METHOD(VlmConvert::AsciiToUtf8) { (void)Nan::ObjectWrap::Unwrap<VlmConvert>(info.Holder()); }
