/*
 * Exposes ComputerDevice to JavaScript as one ready object. InitAddon builds the class, makes a
 * single instance with no arguments and exports that instance rather than the constructor. Each
 * method unwraps its holder to reach that object's own ComputerDevice and turns the C++ strings
 * into JavaScript strings.
 */
#include "machine/vlm_machine.h"

#include <list>
#include <string>

Nan::Persistent<v8::Function> CVlmMachine::m_constructor;

namespace {

// Takes the byte count from size, so the text is not cut at an embedded NUL.
v8::Local<v8::String> Text(const std::string& s) {
  return Nan::New(s.data(), static_cast<int>(s.size())).ToLocalChecked();
}

}  // namespace

void CVlmMachine::InitAddon(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("machine").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "getMacAddress", GetMacAddress);
  Nan::SetPrototypeMethod(tpl, "getCpuId", GetCpuId);
  Nan::SetPrototypeMethod(tpl, "getHardWareSerial", GetHardWareSerial);
  Nan::SetPrototypeMethod(tpl, "getSystemSerial", GetSystemSerial);
  v8::Local<v8::Function> fn = Nan::GetFunction(tpl).ToLocalChecked();
  v8::Local<v8::Object> instance = Nan::NewInstance(fn, 0, nullptr).ToLocalChecked();
  Nan::Set(exports, Nan::New("machine").ToLocalChecked(), instance);
}

NAN_METHOD(CVlmMachine::New) {
  // A plain call returns undefined without wrapping anything; only the construct call from
  // InitAddon makes a usable object.
  if (!info.IsConstructCall()) return;
  auto* self = new CVlmMachine();
  self->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(CVlmMachine::GetMacAddress) {
  auto* self = Nan::ObjectWrap::Unwrap<CVlmMachine>(info.Holder());
  std::list<std::string> addresses;
  self->device_.GetMacAddress(addresses);
  // The array keeps the list's order, which is getifaddrs' interface order; with no interfaces the
  // array is empty.
  v8::Local<v8::Array> array = Nan::New<v8::Array>(static_cast<int>(addresses.size()));
  uint32_t i = 0;
  for (const auto& text : addresses) Nan::Set(array, i++, Text(text));
  info.GetReturnValue().Set(array);
}

NAN_METHOD(CVlmMachine::GetCpuId) {
  auto* self = Nan::ObjectWrap::Unwrap<CVlmMachine>(info.Holder());
  info.GetReturnValue().Set(Text(self->device_.GetCpuIdSerial()));
}

NAN_METHOD(CVlmMachine::GetHardWareSerial) {
  auto* self = Nan::ObjectWrap::Unwrap<CVlmMachine>(info.Holder());
  info.GetReturnValue().Set(Text(self->device_.GetHardWareSerial()));
}

NAN_METHOD(CVlmMachine::GetSystemSerial) {
  auto* self = Nan::ObjectWrap::Unwrap<CVlmMachine>(info.Holder());
  info.GetReturnValue().Set(Text(self->device_.GetSoftSytemSerial()));
}
