#include "linkwatch/v8_linkwatch.h"

Nan::Persistent<v8::Function>& V8Linkwatch::constructor() {
  // Left alive at exit: a handle must not be reset after the engine is gone.
  static auto* handle = new Nan::Persistent<v8::Function>();
  return *handle;
}

void V8Linkwatch::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("linkwatch").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "start", V8Start);
  Nan::SetPrototypeMethod(tpl, "stop", V8Stop);
  v8::Local<v8::Function> fn = Nan::GetFunction(tpl).ToLocalChecked();
  constructor().Reset(fn);
  Nan::Set(exports, Nan::New("linkwatch").ToLocalChecked(), fn);
}

V8Linkwatch::V8Linkwatch() { CheckNetwork::Instance()->SetDelegate(this); }

V8Linkwatch::~V8Linkwatch() {
  CheckNetwork* watcher = CheckNetwork::Instance();
  // After the withdrawal no change handler is inside this object any more.
  if (watcher->WithdrawDelegate(this)) watcher->StopCheckTask();
  service_.Close();  // the events still queued for this object are dropped
  callback_.Reset();
}

NAN_METHOD(V8Linkwatch::New) {
  if (!info.IsConstructCall()) {
    // A plain call is repeated as a construct call with the first argument only.
    v8::Local<v8::Value> argv[1] = {info[0]};
    const int argc = info.Length() > 0 ? 1 : 0;
    v8::Local<v8::Function> ctor = Nan::New(constructor());
    v8::Local<v8::Object> object;
    if (Nan::NewInstance(ctor, argc, argv).ToLocal(&object)) info.GetReturnValue().Set(object);
    return;
  }
  if (info.Length() < 1) {
    Nan::ThrowError("argument error!");
    return;
  }
  auto* self = new V8Linkwatch();
  if (info[0]->IsFunction()) self->callback_.Set(info[0].As<v8::Function>(), "linkwatch:notify");
  self->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(V8Linkwatch::V8Start) { CheckNetwork::Instance()->StartCheckTask(); }

NAN_METHOD(V8Linkwatch::V8Stop) { CheckNetwork::Instance()->StopCheckTask(); }

bool V8Linkwatch::OnNetworkChange(int state) {
  // On the monitor's thread: only the number crosses to the loop thread. The
  // task may use `this`: the queue that runs it dies with this object.
  service_.PostTask([this, state] {
    if (callback_.IsEmpty()) return;
    v8::Local<v8::Value> argv[2] = {Nan::New("notify").ToLocalChecked(), Nan::New<v8::Int32>(state)};
    callback_.Call(2, argv);
  });
  return true;
}
