#pragma once
// The JavaScript class `beamRelay`: the casting facade (KXDeskbeam), the cast
// service's client (KXWebInterface) and the permission checks
// (KXSystemAuthorize) for the host.
//
// Threads. Methods run on the host's loop thread. They hand the call to the
// framework's main run loop (waiting for it only where a value is returned;
// the run loop never waits for the loop thread), except the audio-driver
// installers, which block the JavaScript thread by design and must not run
// on the run loop. Completions, delegate events and the "network"
// notification arrive on framework threads; there only native values are
// copied and posted as one task to the process-wide V8TaskService, and the
// loop thread makes the JavaScript values and calls the callbacks.
//
// Ownership. The process holds one current queue and the facade one
// delegate: each construction installs its own queue and its CastDelegate.
// A destroyed object withdraws only what it installed itself, so collecting
// an older object never silences the live one. Tasks hold the object's event
// sink (shared), never the object. The per-method callback slots belong to
// the process: every call of a method replaces its slot, and a completion is
// delivered to the function stored last.
#include <nan.h>

#include <memory>
#include <mutex>

#include "api/KXDeskbeam.h"
#include "base/notification_center.h"
#include "support/js_callback.h"
#include "support/v8_task_service.h"

// What the facade's delegate forwards to.
class CppDelegateDarwin {
 public:
  virtual ~CppDelegateDarwin() = default;
  virtual void deskbeamDisconnect() = 0;
  virtual void deskbeamOccupy() = 0;
  virtual void deskbeamReceivedUserStop() = 0;
};

// The facade's delegate: forwards three events to the object that owns it.
// The pointer is read and cleared under one lock, so a forward that has
// begun ends before its object goes away.
class CastDelegate : public KXDeskbeamDelegate {
 public:
  void SetDelegate(CppDelegateDarwin* delegate);
  void deskbeamDisconnect() override;
  void deskbeamOccupy() override;
  void deskbeamReceivedUserStop() override;

 private:
  std::mutex mutex_;
  CppDelegateDarwin* delegate_ = nullptr;
};

class CBeamRelayDarwin : public Nan::ObjectWrap, public CppDelegateDarwin {
 public:
  static void Init(v8::Local<v8::Object> exports);

  void deskbeamDisconnect() override;
  void deskbeamOccupy() override;
  void deskbeamReceivedUserStop() override;
  void NetWorkNotication(int32_t n);

  // The object's event callback, shared with the tasks that deliver events.
  struct Sink {
    kx::addon::JsCallback callback;
    void Notify(int argc, v8::Local<v8::Value> argv[]);
  };

  // Posts to the current queue; dropped when there is none.
  static void PostTask(V8TaskService::Task task);

 private:
  CBeamRelayDarwin();
  ~CBeamRelayDarwin() override;
  void PostEvent(const char* name);
  void getServiceModelWithBasisDataDic() {}

  static NAN_METHOD(New);
  static Nan::Persistent<v8::Function>& constructor();

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<CastDelegate> castDelegate_;
  std::shared_ptr<V8TaskService> installedService_;
  std::unique_ptr<kx::ScopedObservation> videoCacheObserver_;

  friend struct BeamRelayMethods;
};
