/*
 * Exposes one macdock-backed object to JavaScript as exports.macDock. InitAddon builds a class
 * template with six prototype methods, makes an instance and stores it on exports. Each method
 * passes its first argument as UTF-8 to the matching macdock operation through Answer and returns
 * a boolean. A missing or non-string argument becomes the empty path, which macdock takes as the
 * running executable.
 */
#include "tilebay/vlm_mac_dock.h"

#include <string>

#include "support/js_args.h"

namespace {

// No argument, or a first argument that is not a string, gives the empty string.
std::string PathArgument(Nan::NAN_METHOD_ARGS_TYPE info) {
  if (info.Length() < 1 || !info[0]->IsString()) return {};
  return kx::addon::Utf8UpToNul(info[0]);
}

template <typename Op>
void Answer(Nan::NAN_METHOD_ARGS_TYPE info, Op op) {
  // The prototype methods carry the template's signature: the engine refuses a
  // call on a foreign receiver before it gets here.
  auto* self = Nan::ObjectWrap::Unwrap<CVlmMacDock>(info.Holder());
  bool result = false;
  try {
    // A receiver that unwraps to null answers false without calling op.
    result = self != nullptr && op(self->dock(), PathArgument(info));
  } catch (...) {
    result = false;  // the methods never throw into JavaScript
  }
  info.GetReturnValue().Set(result);
}

}  // namespace

void CVlmMacDock::InitAddon(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("macDock").ToLocalChecked());
  // The one internal field holds the C++ object that New wraps.
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "addApplicationToDock", AddApplicationToDock);
  Nan::SetPrototypeMethod(tpl, "removeApplicationFromDock", RemoveApplicationFromDock);
  Nan::SetPrototypeMethod(tpl, "isApplicationOnDock", IsApplicationOnDock);
  Nan::SetPrototypeMethod(tpl, "addApplicationToLoginItems", AddApplicationToLoginItems);
  Nan::SetPrototypeMethod(tpl, "isApplicationInLoginItems", IsApplicationInLoginItems);
  Nan::SetPrototypeMethod(tpl, "removeApplicationToLoginItems", RemoveApplicationToLoginItems);
  v8::Local<v8::Function> fn = Nan::GetFunction(tpl).ToLocalChecked();
  // The constructor itself is not put on exports; scripts get this one instance.
  v8::Local<v8::Object> instance = Nan::NewInstance(fn, 0, nullptr).ToLocalChecked();
  Nan::Set(exports, Nan::New("macDock").ToLocalChecked(), instance);
}

NAN_METHOD(CVlmMacDock::New) {
  // Called without new, it returns undefined and wraps nothing.
  if (!info.IsConstructCall()) return;
  auto* self = new CVlmMacDock();
  self->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(CVlmMacDock::AddApplicationToDock) {
  Answer(info, [](macdock& d, const std::string& p) { return d.addApplicationToDock(p); });
}

NAN_METHOD(CVlmMacDock::RemoveApplicationFromDock) {
  Answer(info, [](macdock& d, const std::string& p) { return d.removeApplicationFromDock(p); });
}

NAN_METHOD(CVlmMacDock::IsApplicationOnDock) {
  Answer(info, [](macdock& d, const std::string& p) { return d.isApplicationOnDock(p); });
}

NAN_METHOD(CVlmMacDock::AddApplicationToLoginItems) {
  Answer(info, [](macdock& d, const std::string& p) { return d.addApplicationToLoginItems(p); });
}

NAN_METHOD(CVlmMacDock::IsApplicationInLoginItems) {
  // The script name isApplicationInLoginItems calls macdock's isApplicationAtLoginItems.
  Answer(info, [](macdock& d, const std::string& p) { return d.isApplicationAtLoginItems(p); });
}

NAN_METHOD(CVlmMacDock::RemoveApplicationToLoginItems) {
  Answer(info, [](macdock& d, const std::string& p) { return d.removeApplicationToLoginItems(p); });
}
