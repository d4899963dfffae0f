/*
 * Exposes the capture tool to JavaScript as one ready `frameGrab` object. startScreenShot first
 * ends any running session silently, whichever object owns it. It then attaches Qt to the host's
 * loop and starts a new ScreenShot that reports through ScreenShotCallBack. The report is posted
 * to the object's own task queue, which releases the ended session, calls the stored JavaScript
 * function with the boolean, and closes the queue once nothing is pending. The static owner
 * pointer allows only one session per process.
 */
#include "frame_grab/cvlm_screen_shot.h"

#include "frame_grab/node_qt_pump.h"
#include "frame_grab/screen_shot.h"
#include "frame_grab/snip_log.h"

Nan::Persistent<v8::Function> CVlmScreenShot::m_constructor;
CVlmScreenShot* CVlmScreenShot::s_sessionOwner = nullptr;

CVlmScreenShot::CVlmScreenShot() = default;

// The callback is dropped first, then the session ends without any report, and only then is the
// queue destroyed.
CVlmScreenShot::~CVlmScreenShot() {
  callback_.Reset();
  EndSessionSilently();
  queue_.reset();
}

void CVlmScreenShot::InitAddon(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("frameGrab").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "startScreenShot", StartSceenShot);
  Nan::SetPrototypeMethod(tpl, "setBundlePath", SetBundlePath);
  Nan::SetPrototypeMethod(tpl, "canRecordScreen", CanRecordScreen);
  Nan::SetPrototypeMethod(tpl, "openSetting", OpenSetting);
  Nan::SetPrototypeMethod(tpl, "tryGetRecordPermissions", tryGetRecodPermissions);
  Nan::SetPrototypeMethod(tpl, "terminationScreenShot", TerminationScreenShot);
  v8::Local<v8::Function> ctor = Nan::GetFunction(tpl).ToLocalChecked();
  m_constructor.Reset();
  m_constructor.Reset(ctor);
  // The exported object is made once at load; calling the constructor without `new` makes another
  // through m_constructor.
  v8::Local<v8::Object> instance = Nan::NewInstance(ctor, 0, nullptr).ToLocalChecked();
  Nan::Set(exports, Nan::New("frameGrab").ToLocalChecked(), instance);
}

NAN_METHOD(CVlmScreenShot::New) {
  if (info.IsConstructCall()) {
    auto* self = new CVlmScreenShot;
    self->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
    return;
  }
  v8::Local<v8::Function> ctor = Nan::New(m_constructor);
  v8::Local<v8::Object> instance;
  if (Nan::NewInstance(ctor, 0, nullptr).ToLocal(&instance)) info.GetReturnValue().Set(instance);
}

namespace {
CVlmScreenShot* Self(Nan::NAN_METHOD_ARGS_TYPE info) {
  v8::Local<v8::Object> holder = info.This();
  // A method called on an object the template did not make has no internal field, so it returns
  // null and the method does nothing.
  if (holder->InternalFieldCount() < 1) return nullptr;
  return Nan::ObjectWrap::Unwrap<CVlmScreenShot>(holder);
}
}  // namespace

V8TaskService& CVlmScreenShot::queue() {
  // CloseQueueWhenIdle closes the queue after each session, so a closed or absent queue is
  // replaced with a fresh one.
  if (!queue_ || queue_->IsClosed()) queue_ = std::make_unique<V8TaskService>();
  return *queue_;
}

// The slot and owner are cleared before the session is ended and deleted, so session_ never points
// at an object being torn down.
void CVlmScreenShot::EndSessionSilently() {
  if (!session_) return;
  ScreenShot* s = session_;
  session_ = nullptr;
  if (s_sessionOwner == this) s_sessionOwner = nullptr;
  s->EndSilently();
  delete s;
}

void CVlmScreenShot::EndRunningSessionSilently() {
  if (CVlmScreenShot* owner = s_sessionOwner) {
    owner->EndSessionSilently();
    // Its queue would otherwise hold the host's loop with nothing to deliver.
    owner->CloseQueueWhenIdle();
  }
}

void CVlmScreenShot::CloseQueueWhenIdle() {
  // Closes only when no posted report is waiting and no session is running.
  if (pending_ == 0 && !session_ && queue_) queue_->Close();
}

void CVlmScreenShot::Report(bool ok, std::shared_ptr<ScreenShot> release) {
  // pending_ counts reports posted but not yet run; CloseQueueWhenIdle waits for it to reach zero.
  pending_++;
  queue().PostTask([this, ok, release]() mutable {
    pending_--;
    // The ended session goes now, outside every handler of its own.
    release.reset();
    if (!callback_.IsEmpty()) {
      Nan::HandleScope scope;
      v8::Local<v8::Value> argv[] = {Nan::New(ok)};
      // A callback that throws is the host's business; the session is gone already.
      Nan::TryCatch tc;
      callback_.Call(1, argv);
    }
    CloseQueueWhenIdle();
  });
}

// caller is the object that StartSceenShot passed to the session.
void CVlmScreenShot::ScreenShotCallBack(void* caller, bool ok) {
  auto* self = static_cast<CVlmScreenShot*>(caller);
  if (!self) return;
  // The shared_ptr takes the raw session so that it is deleted when the posted task resets it, not
  // inside this callback.
  std::shared_ptr<ScreenShot> release(self->session_);
  self->session_ = nullptr;
  if (s_sessionOwner == self) s_sessionOwner = nullptr;
  self->Report(ok, std::move(release));
}

NAN_METHOD(CVlmScreenShot::StartSceenShot) {
  CVlmScreenShot* self = Self(info);
  if (!self || info.Length() < 1) return;
  if (info[0]->IsFunction()) {
    self->callback_.Set(info[0].As<v8::Function>(), "frameGrab:startScreenShot");
  } else {
    self->callback_.Reset();
  }
  // The object's own session ends first, then any other object's; neither sends a report.
  self->EndSessionSilently();
  EndRunningSessionSilently();
  if (!frame_grab::attachQtToNode(info.GetIsolate())) {
    snipLog("startScreenShot: no display");
    // With no display the failure still arrives as a later report; queue() inside Report creates
    // the queue.
    self->Report(false, nullptr);
    return;
  }
  // The queue is opened before the session starts, so the host's loop stays alive while it runs.
  self->queue();
  self->session_ = new ScreenShot;
  s_sessionOwner = self;
  self->session_->StartSceenShot(self, &CVlmScreenShot::ScreenShotCallBack);
}

NAN_METHOD(CVlmScreenShot::SetBundlePath) {
  if (info.Length() < 1 || !info[0]->IsString()) return;
  Nan::Utf8String path(info[0]);
  // Up to the first NUL character.
  ScreenShot::SetMoudlePath(*path ? std::string(*path).c_str() : "");
}

NAN_METHOD(CVlmScreenShot::CanRecordScreen) { info.GetReturnValue().Set(ScreenShot::canRecordScreen()); }

NAN_METHOD(CVlmScreenShot::OpenSetting) { ScreenShot::openSetting(); }

NAN_METHOD(CVlmScreenShot::tryGetRecodPermissions) { ScreenShot::tryGetRecodPermissions(); }

NAN_METHOD(CVlmScreenShot::TerminationScreenShot) {
  CVlmScreenShot* self = Self(info);
  if (!self) return;
  // If the session reported during TerminationScreenShot, ScreenShotCallBack has already cleared
  // the slot.
  if (self->session_) {
    self->session_->TerminationScreenShot();
    // Still in the slot when the session reported nothing.
    if (self->session_) {
      delete self->session_;
      self->session_ = nullptr;
      if (s_sessionOwner == self) s_sessionOwner = nullptr;
    }
  }
  // Any report already posted finds the callback empty and calls nothing.
  self->callback_.Reset();
}
