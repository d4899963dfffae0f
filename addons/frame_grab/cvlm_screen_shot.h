#pragma once
// The JavaScript face of the capture tool: the ready object `frameGrab`.
// Its methods never throw; each session reports one boolean through the
// add-on's own task queue, in a later turn of the host's loop.
#include <nan.h>

#include <memory>

#include "support/js_callback.h"
#include "support/v8_task_service.h"

class ScreenShot;

class CVlmScreenShot : public Nan::ObjectWrap {
 public:
  static void InitAddon(v8::Local<v8::Object> exports);

 private:
  CVlmScreenShot();
  ~CVlmScreenShot() override;

  static NAN_METHOD(New);
  static NAN_METHOD(StartSceenShot);
  static NAN_METHOD(SetBundlePath);
  static NAN_METHOD(CanRecordScreen);
  static NAN_METHOD(OpenSetting);
  static NAN_METHOD(tryGetRecodPermissions);
  static NAN_METHOD(TerminationScreenShot);

  static void ScreenShotCallBack(void* caller, bool ok);
  void EndSessionSilently();
  // Ends whichever object's session holds the slot, without a report.
  static void EndRunningSessionSilently();
  void CloseQueueWhenIdle();
  V8TaskService& queue();
  void Report(bool ok, std::shared_ptr<ScreenShot> release);

  static Nan::Persistent<v8::Function> m_constructor;
  // One capture session per process, whichever object started it: the
  // session's windows, hot key and result function are process-wide, so a
  // second session beside the first would end with it and report twice.
  static CVlmScreenShot* s_sessionOwner;

  ScreenShot* session_ = nullptr;
  kx::addon::JsCallback callback_;
  // Made for a session and closed once its result has run: an open queue
  // holds the host's loop, and an idle host must be free to exit.
  std::unique_ptr<V8TaskService> queue_;
  int pending_ = 0;
};
