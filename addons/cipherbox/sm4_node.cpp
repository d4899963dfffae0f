#include "cipherbox/sm4_node.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/js_args.h"

namespace {

// Key and IV: a Buffer's bytes, or a string's UTF-8 bytes up to the first NUL.
bool TakeBytes(v8::Local<v8::Value> value, std::string& out) {
  if (node::Buffer::HasInstance(value)) {
    out.assign(node::Buffer::Data(value), node::Buffer::Length(value));
    return true;
  }
  if (value->IsString()) {
    out = kx::addon::Utf8UpToNul(value);
    return true;
  }
  return false;
}

enum class DataResult { kOk, kTooLong, kRefused };

// Data additionally takes an Array (one byte per element, the low 8 bits of
// its unsigned 32-bit value, 0 when that conversion fails) or an ArrayBuffer
// (its bytes). `limit` is the first length the operation refuses: an Array or
// ArrayBuffer that long is answered without copying it.
DataResult TakeData(v8::Local<v8::Value> value, size_t limit, std::string& out) {
  if (value->IsArray()) {
    v8::Local<v8::Array> array = value.As<v8::Array>();
    const uint32_t length = array->Length();
    if (length >= limit) return DataResult::kTooLong;
    out.resize(length);
    for (uint32_t i = 0; i < length; ++i) {
      Nan::TryCatch tryCatch;  // a throwing getter or valueOf counts as 0
      uint32_t byte = 0;
      v8::Local<v8::Value> element;
      if (Nan::Get(array, i).ToLocal(&element)) byte = Nan::To<uint32_t>(element).FromMaybe(0);
      out[i] = static_cast<char>(byte & 0xFF);
    }
    return DataResult::kOk;
  }
  if (value->IsArrayBuffer()) {
    v8::Local<v8::ArrayBuffer> buffer = value.As<v8::ArrayBuffer>();
    const size_t length = buffer->ByteLength();
    if (length >= limit) return DataResult::kTooLong;
    if (length > 0) out.assign(static_cast<const char*>(buffer->Data()), length);
    return DataResult::kOk;
  }
  if (node::Buffer::HasInstance(value) || value->IsString()) {
    TakeBytes(value, out);
    return DataResult::kOk;
  }
  return DataResult::kRefused;
}

// Copies of key, IV and data are wiped when the call ends.
struct WipedString {
  std::string bytes;
  ~WipedString() { sm4SecureZero(bytes.data(), bytes.size()); }
};

}  // namespace

void SM4_Node::InitAddon(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("sm4").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "encrypt", encrypt);
  Nan::SetPrototypeMethod(tpl, "decrypt", decrypt);
  v8::Local<v8::Function> constructor = Nan::GetFunction(tpl).ToLocalChecked();
  v8::Local<v8::Object> instance = Nan::NewInstance(constructor, 0, nullptr).ToLocalChecked();
  Nan::Set(exports, Nan::New("sm4").ToLocalChecked(), instance);
}

NAN_METHOD(SM4_Node::New) {
  if (!info.IsConstructCall()) return;
  auto* self = new SM4_Node();
  self->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(SM4_Node::encrypt) { Run(info, true); }
NAN_METHOD(SM4_Node::decrypt) { Run(info, false); }

void SM4_Node::freeCallBack(char* data, void*) {
  if (data != nullptr) std::free(data);
}

void SM4_Node::Run(Nan::NAN_METHOD_ARGS_TYPE info, bool encrypting) {
  if (info.Length() < 3) return Nan::ThrowError("argument error");
  for (int i = 0; i < 3; ++i) {
    if (info[i]->IsNullOrUndefined()) return Nan::ThrowError("argument error");
  }
  WipedString key, iv, data;
  if (!TakeBytes(info[0], key.bytes)) return Nan::ThrowError("argument key error");
  if (!TakeBytes(info[1], iv.bytes)) return Nan::ThrowError("argument IV error");
  const size_t limit = encrypting ? size_t(INT32_MAX) - 15 : size_t(INT32_MAX);
  switch (TakeData(info[2], limit, data.bytes)) {
    case DataResult::kRefused: return Nan::ThrowError("argument Data error");
    case DataResult::kTooLong: return;  // undefined, as for any refused length
    case DataResult::kOk: break;
  }
  sm4::Type type = sm4::CBC;
  if (info.Length() > 3 && info[3]->IsNumber() && Nan::To<int32_t>(info[3]).FromMaybe(0) == 1) {
    type = sm4::ECB;
  }

  SM4_Node* self = Nan::ObjectWrap::Unwrap<SM4_Node>(info.Holder());
  self->cipher_.setType(type);
  self->cipher_.setKey(key.bytes);
  self->cipher_.setIv(iv.bytes);
  uint8_t* out = nullptr;
  size_t outLength = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(data.bytes.data());
  const bool ok = encrypting ? self->cipher_.encrypt(in, data.bytes.size(), &out, &outLength)
                             : self->cipher_.decrypt(in, data.bytes.size(), &out, &outLength);
  if (!ok) return;
  v8::Local<v8::Object> buffer;
  if (!Nan::NewBuffer(reinterpret_cast<char*>(out), outLength, freeCallBack, nullptr).ToLocal(&buffer)) {
    freeCallBack(reinterpret_cast<char*>(out), nullptr);
    return;
  }
  info.GetReturnValue().Set(buffer);
}
