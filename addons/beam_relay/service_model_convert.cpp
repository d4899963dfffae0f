/*
 * Converts service models between KXServiceModel and plain JavaScript objects through one table of
 * member pointers, and implements ArgScope's conversions. Each table entry names a text member, an
 * integer member, or neither, as with isSelect, which is written to JavaScript only. Every
 * ArgScope read runs in its own TryCatch, keeps only the first exception, and returns an empty
 * value or 0 on failure, so a caller can convert every argument and then call Rethrow once.
 */
#include "beam_relay/service_model_convert.h"

#include "cast/KXServiceModel.h"
#include "support/js_args.h"

namespace {

using Text = std::optional<std::string> kx::KXServiceModel::*;
using Int = int64_t kx::KXServiceModel::*;

// The receiver object's keys in the order they are written and read.
struct Key {
  // Exactly one of text and integer is set for each entry, except isSelect, where both are null.
  const char* name;
  Text text;
  Int integer;
};

// The array order sets both the property order of the objects built here and the order in which
// Model reads keys.
const Key kKeys[] = {
    {"name", &kx::KXServiceModel::name, nullptr},
    {"ipAddress", &kx::KXServiceModel::ipAddress, nullptr},
    {"port", nullptr, &kx::KXServiceModel::port},
    {"remotePort", nullptr, &kx::KXServiceModel::remotePort},
    {"taruPlayPort", nullptr, &kx::KXServiceModel::taruPlayPort},
    {"corvexPort", nullptr, &kx::KXServiceModel::corvexPort},
    {"raopPort", nullptr, &kx::KXServiceModel::raopPort},
    {"mirrorPort", nullptr, &kx::KXServiceModel::mirrorPort},
    {"agentPort", nullptr, &kx::KXServiceModel::agentPort},
    {"version", &kx::KXServiceModel::version, nullptr},
    {"feature", nullptr, &kx::KXServiceModel::feature},
    {"channel", &kx::KXServiceModel::channel, nullptr},
    {"deviceMac", &kx::KXServiceModel::deviceMac, nullptr},
    {"hostName", &kx::KXServiceModel::hostName, nullptr},
    {"codeNumber", &kx::KXServiceModel::codeNumber, nullptr},
    {"reCorvexPort", nullptr, &kx::KXServiceModel::reCorvexPort},
    {"reTouchPort", nullptr, &kx::KXServiceModel::reTouchPort},
    {"isSelect", nullptr, nullptr},  // to JavaScript only
    {"deviceName", &kx::KXServiceModel::deviceName, nullptr},
    {"deviceState", nullptr, &kx::KXServiceModel::deviceState},
    {"stateReason", nullptr, &kx::KXServiceModel::stateReason},
    {"areaName", &kx::KXServiceModel::areaName, nullptr},
    {"cityName", &kx::KXServiceModel::cityName, nullptr},
};

}  // namespace

void ArgScope::Keep(v8::TryCatch& tc) {
  if (!tc.HasCaught()) return;
  // Only the first exception is kept, so Rethrow reports the earliest argument that failed.
  if (!failed_) exception_ = tc.Exception();
  failed_ = true;
}

std::string ArgScope::Text(v8::Local<v8::Value> value) {
  v8::TryCatch tc(isolate_);
  std::string s = kx::addon::Utf8UpToNul(value);
  Keep(tc);
  // After a throw the partial text is discarded and an empty string is returned.
  return tc.HasCaught() ? std::string() : s;
}

int32_t ArgScope::Int(v8::Local<v8::Value> value) {
  v8::TryCatch tc(isolate_);
  // A conversion that throws, for example from valueOf, gives 0 through FromMaybe; a non-number
  // without a throw becomes NaN and then 0.
  int32_t n = value->Int32Value(isolate_->GetCurrentContext()).FromMaybe(0);
  Keep(tc);
  return tc.HasCaught() ? 0 : n;
}

bool ArgScope::Has(v8::Local<v8::Object> object, const char* key) {
  v8::TryCatch tc(isolate_);
  bool has = object->Has(isolate_->GetCurrentContext(), Nan::New(key).ToLocalChecked()).FromMaybe(false);
  Keep(tc);
  // A property lookup that throws counts as absent.
  return has && !tc.HasCaught();
}

v8::Local<v8::Value> ArgScope::Get(v8::Local<v8::Object> object, const char* key) {
  v8::TryCatch tc(isolate_);
  v8::Local<v8::Value> value;
  bool ok = object->Get(isolate_->GetCurrentContext(), Nan::New(key).ToLocalChecked()).ToLocal(&value);
  Keep(tc);
  // A throwing getter yields an empty handle, which Model treats as an absent key.
  if (!ok || tc.HasCaught()) return v8::Local<v8::Value>();
  return value;
}

// Schedules the kept exception on the isolate; the caller must return to JavaScript right away.
bool ArgScope::Rethrow() {
  if (!failed_) return false;
  isolate_->ThrowException(exception_);
  return true;
}

std::shared_ptr<kx::KXServiceModel> ArgScope::Model(v8::Local<v8::Value> value) {
  auto model = std::make_shared<kx::KXServiceModel>();
  // A non-object yields a model with default values.
  if (!value->IsObject()) return model;
  v8::Local<v8::Object> object = value.As<v8::Object>();
  for (const Key& key : kKeys) {
    // Entries with no member, such as isSelect, are never read back from JavaScript.
    if (!key.text && !key.integer) continue;
    if (!Has(object, key.name)) continue;
    v8::Local<v8::Value> v = Get(object, key.name);
    if (v.IsEmpty()) continue;  // reading it threw: the key counts as absent
    if (key.text) {
      (*model).*key.text = Text(v);
    } else {
      (*model).*key.integer = Int(v);
    }
  }
  return model;
}

v8::Local<v8::Object> KXServiceModelConvertV8Object(const std::shared_ptr<kx::KXServiceModel>& model) {
  // The escapable scope releases the loop's temporary handles while the returned object survives.
  Nan::EscapableHandleScope scope;
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  for (const Key& key : kKeys) {
    v8::Local<v8::String> name = Nan::New(key.name).ToLocalChecked();
    if (key.text) {
      // Unset text members are left off the object entirely, not written as empty strings.
      if (model && ((*model).*key.text)) {
        const std::string& s = *((*model).*key.text);
        Nan::Set(object, name, Nan::New(s.data(), static_cast<int>(s.size())).ToLocalChecked());
      }
    } else if (key.integer) {
      // Without a model every integer key is 0; values keep their low 32 bits, so 4294967296
      // becomes 0.
      int64_t v = model ? (*model).*key.integer : 0;
      Nan::Set(object, name, Nan::New<v8::Int32>(static_cast<int32_t>(static_cast<uint32_t>(v))));
    } else {
      // isSelect is written as 1 or 0, and as 0 when there is no model.
      Nan::Set(object, name, Nan::New<v8::Int32>(model && model->isSelect ? 1 : 0));
    }
  }
  return scope.Escape(object);
}
