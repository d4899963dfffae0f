/*
 * Connects the JavaScript beamRelay object to the casting facade, the web interface and the
 * permission checks. Each exported method converts its arguments through ArgScope, then either
 * posts the facade call to the main run loop or runs it there with sync and converts the result on
 * the calling thread. Framework callbacks copy native values and hand one task to
 * CBeamRelayDarwin::PostTask, which posts it to whichever V8TaskService is current at that moment;
 * the task builds the JavaScript values and calls the function in the named slot or the object's
 * sink. Each construction installs a fresh queue and delegate, and destruction removes them only
 * while they are still the current ones.
 */
#include "beam_relay/beam_relay_darwin.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/KXDeskbeam.h"
#include "base/run_loop.h"
#include "beam_relay/service_model_convert.h"
#include "cast/KXServiceModel.h"
#include "cast/KXSystemAuthorize.h"
#include "cast/KXWebInterface.h"

namespace {

using kx::KXServiceModel;
using ModelRef = std::shared_ptr<KXServiceModel>;
using kx::addon::JsCallback;

// The process-wide queue, replaced by each construction. Read on framework
// threads, replaced on the loop thread, under one lock; a poster keeps its
// strong reference until its post has returned.
std::mutex g_serviceMutex;
// Held through a pointer that is never deleted, so it has no destructor at exit; it starts empty,
// so PostTask drops tasks until a construction installs a queue.
std::shared_ptr<V8TaskService>* g_sharedService = new std::shared_ptr<V8TaskService>();

// Returns a copy of the shared pointer taken under the lock, so the caller keeps that queue alive
// while posting even if another thread replaces the global meanwhile.
std::shared_ptr<V8TaskService> currentService() {
  std::lock_guard lock(g_serviceMutex);
  return *g_sharedService;
}

// Swaps the current queue; the one taken out is closed here, on the loop
// thread, so that whoever drops the last reference later (a framework thread
// may) has nothing left to close.
void replaceService(const std::shared_ptr<V8TaskService>& from, std::shared_ptr<V8TaskService> to, bool onlyIfFrom) {
  // old carries the removed queue out of the locked block, so Close runs after g_serviceMutex has
  // been released.
  std::shared_ptr<V8TaskService> old;
  {
    std::lock_guard lock(g_serviceMutex);
    // With onlyIfFrom, a queue installed by a later object is left alone: object A installs Q1, B
    // installs Q2, then A's destructor passes Q1, finds Q2 there and returns without touching it.
    if (onlyIfFrom && *g_sharedService != from) return;
    old = std::move(*g_sharedService);
    *g_sharedService = std::move(to);
  }
  // Empty only on the very first install, when the global still holds nothing.
  if (old) old->Close();
}

// The facade and the main run loop are process singletons, reached through these two accessors.
kx::KXDeskbeam& facade() { return kx::KXDeskbeam::sharedDeskbeam(); }
kx::RunLoop& mainLoop() { return kx::RunLoop::main(); }

// A missing error becomes the literal text "(null)", which is what callbacks receive when there is
// no error.
std::string errorText(const std::optional<kx::Error>& error) { return error ? error->description() : "(null)"; }

v8::Local<v8::String> Str(const std::string& s) {
  return Nan::New(s.data(), static_cast<int>(s.size())).ToLocalChecked();
}
// Keeps the low 32 bits, then reads them as signed: 4294967297 becomes 1 and 4294967295 becomes
// -1.
v8::Local<v8::Int32> Int32(int64_t v) { return Nan::New<v8::Int32>(static_cast<int32_t>(static_cast<uint32_t>(v))); }
// Keeps the low 32 bits as unsigned: -1 becomes 4294967295.
v8::Local<v8::Uint32> Uint32(int64_t v) { return Nan::New<v8::Uint32>(static_cast<uint32_t>(v)); }

// Converts each model in order into an array of the same length; a null entry still yields an
// object, with zero integers and no text keys.
v8::Local<v8::Array> ModelArray(const std::vector<ModelRef>& list) {
  v8::Local<v8::Array> array = Nan::New<v8::Array>(static_cast<int>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) Nan::Set(array, static_cast<uint32_t>(i), KXServiceModelConvertV8Object(list[i]));
  return array;
}

// The per-method callback slots, process-wide; never destroyed at exit (the
// engine is gone by then; the slots release their handles with the
// environment).
JsCallback& slot(const char* name) {
  // One JsCallback per asynchronous method; the member names, spelling included, are the keys that
  // slot and callSlot look up.
  struct Slots {
    JsCallback startCastCB, searchServoceCB, startServoceCB, stopServoceCB, requestCastCB, matchDeviceCB, adminAuthCB,
        setGuestModeCB, setNormalCB;
  };
  // A function-local static created on the first call and never deleted.
  static Slots* slots = new Slots;
  std::string n(name);
  if (n == "startCastCB") return slots->startCastCB;
  if (n == "searchServoceCB") return slots->searchServoceCB;
  if (n == "startServoceCB") return slots->startServoceCB;
  if (n == "stopServoceCB") return slots->stopServoceCB;
  if (n == "requestCastCB") return slots->requestCastCB;
  if (n == "matchDeviceCB") return slots->matchDeviceCB;
  if (n == "adminAuthCB") return slots->adminAuthCB;
  if (n == "setGuestModeCB") return slots->setGuestModeCB;
  // Any name not matched above, a misspelling included, lands here and shares the setNormalCB
  // slot.
  return slots->setNormalCB;
}

// Runs inside a posted task on the loop thread; an empty slot means the result is dropped without
// any call.
void callSlot(const char* name, std::vector<v8::Local<v8::Value>> argv) {
  JsCallback& cb = slot(name);
  if (cb.IsEmpty()) return;
  cb.Call(static_cast<int>(argv.size()), argv.data());
}

// A completion of (ok, error), delivered to the slot as (ok as Int32 or
// Boolean, error text).
kx::KXDeskbeamCompleteBlock okErrorCompletion(const char* slotName, bool boolean) {
  // Runs on a framework thread, so it captures only the error text and plain flags; slotName is
  // always a string literal, so it is still valid when the task runs.
  return [slotName, boolean](bool ok, const std::optional<kx::Error>& error) {
    std::string text = errorText(error);
    CBeamRelayDarwin::PostTask([slotName, boolean, ok, text] {
      // With boolean set, the callback gets true or false; otherwise it gets 1 or 0.
      // startSunnexWithCastCode uses the Boolean form, while the service-model start and stop use
      // Int32.
      v8::Local<v8::Value> flag = boolean ? v8::Local<v8::Value>(Nan::New(ok)) : v8::Local<v8::Value>(Int32(ok));
      callSlot(slotName, {flag, Str(text)});
    });
  };
}

// Produces an Error such as "CBeamRelayDarwin::setServiceIp argument error!"; every caller returns
// right after it.
void throwArgumentError(const char* method) {
  Nan::ThrowError(Str(std::string("CBeamRelayDarwin::") + method + " argument error!"));
}

// A getter-or-setter method: with any argument it sets.
template <class Get, class Set>
void getOrSet(const Nan::FunctionCallbackInfo<v8::Value>& info, Get get, Set set) {
  // One or more arguments of any kind means set, undefined included; the call then returns
  // undefined.
  if (info.Length() >= 1) {
    set(info[0]);
    return;
  }
  info.GetReturnValue().Set(get());
}

// Runs fn on the main run loop through sync and returns what it stored; result starts false.
bool syncBool(const std::function<bool()>& fn) {
  bool result = false;
  mainLoop().sync([&] { result = fn(); });
  return result;
}

}  // namespace

// --- CastDelegate --------------------------------------------------------------

void CastDelegate::SetDelegate(CppDelegateDarwin* delegate) {
  // Uses the same mutex as the three forwards, so the destructor's SetDelegate(nullptr) waits for
  // a forward that is already running.
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

void CastDelegate::deskbeamDisconnect() {
  std::lock_guard lock(mutex_);
  // The owner's handler runs while the lock is held; CBeamRelayDarwin's handlers only post a task,
  // so the lock is held briefly.
  if (delegate_) delegate_->deskbeamDisconnect();
}

void CastDelegate::deskbeamOccupy() {
  std::lock_guard lock(mutex_);
  if (delegate_) delegate_->deskbeamOccupy();
}

void CastDelegate::deskbeamReceivedUserStop() {
  std::lock_guard lock(mutex_);
  if (delegate_) delegate_->deskbeamReceivedUserStop();
}

// --- the object ------------------------------------------------------------------

void CBeamRelayDarwin::Sink::Notify(int argc, v8::Local<v8::Value> argv[]) {
  // Empty once the owner's destructor has reset it, or when the constructor got a non-function;
  // tasks still queued then do nothing.
  if (!callback.IsEmpty()) callback.Call(argc, argv);
}

void CBeamRelayDarwin::PostTask(V8TaskService::Task task) {
  // The queue is looked up at post time, so a task goes to whichever object's queue is current at
  // that moment.
  if (auto service = currentService()) service->PostTask(std::move(task));
}

Nan::Persistent<v8::Function>& CBeamRelayDarwin::constructor() {
  // Left alive at exit: a handle must not be reset after the engine is gone.
  static auto* handle = new Nan::Persistent<v8::Function>();
  return *handle;
}

CBeamRelayDarwin::CBeamRelayDarwin() {
  // Installed unconditionally: the newest object becomes the current queue, and an earlier
  // object's queue is closed together with its pending tasks.
  installedService_ = std::make_shared<V8TaskService>();
  replaceService(nullptr, installedService_, false);
  castDelegate_ = std::make_shared<CastDelegate>();
  std::shared_ptr<CastDelegate> delegate = castDelegate_;
  // The facade's delegate is set on the run loop before the back-pointer exists; an event that
  // arrives in between finds a null pointer and is dropped.
  mainLoop().sync([&] { facade().setDelegate(delegate); });
  // Set last, so forwards only reach a fully constructed object.
  castDelegate_->SetDelegate(this);
}

// The order matters: the queue is withdrawn first so this object's pending tasks never run, then
// the sink is emptied, then the observer is dropped, and only then is the delegate detached.
CBeamRelayDarwin::~CBeamRelayDarwin() {
  // Only what this object installed itself is withdrawn.
  replaceService(installedService_, nullptr, true);
  installedService_->Close();  // this object's own queue: its pending events go with it
  installedService_.reset();
  sink_->callback.Reset();  // tasks elsewhere may still hold the sink: nothing left to call
  // The video-cache observer's tasks hold only the sink, which is already empty here.
  videoCacheObserver_.reset();
  // Cleared under CastDelegate's lock, so a framework event that is already forwarding finishes
  // first and later ones find null.
  castDelegate_->SetDelegate(nullptr);
  std::shared_ptr<CastDelegate> delegate = castDelegate_;
  // The facade keeps a newer object's delegate; it is cleared only if it is still this object's
  // CastDelegate.
  mainLoop().sync([&] {
    if (facade().delegate() == delegate) facade().setDelegate(nullptr);
  });
  castDelegate_.reset();
}

// The task holds the sink, never this object; name is always one of the three string literals
// below, so it outlives the task.
void CBeamRelayDarwin::PostEvent(const char* name) {
  std::shared_ptr<Sink> sink = sink_;
  PostTask([sink, name] {
    v8::Local<v8::Value> argv[1] = {Nan::New(name).ToLocalChecked()};
    sink->Notify(1, argv);
  });
}

void CBeamRelayDarwin::deskbeamDisconnect() { PostEvent("deskbeamDisconnect"); }
void CBeamRelayDarwin::deskbeamOccupy() { PostEvent("deskbeamOccupy"); }
void CBeamRelayDarwin::deskbeamReceivedUserStop() { PostEvent("deskbeamReceivedUserStop"); }

// Delivers ("network", n) to the same sink callback the named events use; the listener tells them
// apart by the first argument.
void CBeamRelayDarwin::NetWorkNotication(int32_t n) {
  std::shared_ptr<Sink> sink = sink_;
  PostTask([sink, n] {
    v8::Local<v8::Value> argv[2] = {Nan::New("network").ToLocalChecked(), Nan::New<v8::Int32>(n)};
    sink->Notify(2, argv);
  });
}

NAN_METHOD(CBeamRelayDarwin::New) {
  if (!info.IsConstructCall()) {
    // Called without new, it re-enters itself as a construct call through the saved constructor
    // with the first argument or undefined, so beamRelay(fn) and new beamRelay(fn) behave alike.
    v8::Local<v8::Value> argv[1] = {info.Length() > 0 ? info[0] : v8::Local<v8::Value>(Nan::Undefined())};
    v8::Local<v8::Function> ctor = Nan::New(constructor());
    v8::Local<v8::Object> object;
    // If construction threw, nothing is returned and the exception stays pending.
    if (Nan::NewInstance(ctor, 1, argv).ToLocal(&object)) info.GetReturnValue().Set(object);
    return;
  }
  // A construct call needs at least one argument, although only a function is kept.
  if (info.Length() < 1) {
    Nan::ThrowError("argument error!");
    return;
  }
  auto* self = new CBeamRelayDarwin();
  // A value that is not a function is kept as nothing to call.
  if (info[0]->IsFunction()) self->sink_->callback.Set(info[0].As<v8::Function>(), "beamRelay:event");
  // From here ObjectWrap owns the native object and deletes it when the JavaScript object is
  // collected, which runs the destructor's withdrawal.
  self->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

// --- methods -------------------------------------------------------------------------

struct BeamRelayMethods {
  // Used only where a method needs the object's own sink or observer.
  static CBeamRelayDarwin* Self(const Nan::FunctionCallbackInfo<v8::Value>& info) {
    return Nan::ObjectWrap::Unwrap<CBeamRelayDarwin>(info.Holder());
  }

  // Expects ip text, a port, user id text, department text and an https flag read by truthiness.
  static NAN_METHOD(setServiceIp) {
    if (info.Length() < 5) return throwArgumentError("setServiceIp");
    ArgScope args;
    std::string ip = args.Text(info[0]);
    int32_t port = args.Int(info[1]);
    std::string userId = args.Text(info[2]);
    std::string department = args.Text(info[3]);
    bool https = info[4]->BooleanValue(info.GetIsolate());
    // All conversions run first; the earliest one that threw is rethrown and nothing is posted.
    if (args.Rethrow()) return;
    // Does not wait: the JavaScript call returns before the facade sees the values.
    mainLoop().post([=] { facade().setServiceIp(ip, port, userId, department, https); });
  }

  static NAN_METHOD(getCanCastAllAppWindowInfo) {
    kx::Array list;
    mainLoop().sync([&] { list = facade().getCanCastAllAppWindowInfo(); });
    v8::Local<v8::Array> array = Nan::New<v8::Array>(static_cast<int>(list.size()));
    // Only each entry's windowID is exposed, as its low 32 bits read as unsigned.
    for (size_t i = 0; i < list.size(); ++i) Nan::Set(array, static_cast<uint32_t>(i), Uint32(list[i]["windowID"].integerValue()));
    info.GetReturnValue().Set(array);
  }

  static NAN_METHOD(startSunnexWithCastCode) {
    if (info.Length() < 2 || !info[0]->IsString() || !info[1]->IsFunction())
      return throwArgumentError("startSunnexWithCastCode");
    ArgScope args;
    std::string code = args.Text(info[0]);
    if (args.Rethrow()) return;
    // Replaces the process-wide startCastCB slot: if two starts overlap, both completions go to
    // the function passed last.
    slot("startCastCB").Set(info[1].As<v8::Function>(), "beamRelay:startSunnexWithCastCode");
    auto completion = okErrorCompletion("startCastCB", true);
    mainLoop().post([code, completion] { facade().startSunnexWithCastCode(code, completion); });
    CBeamRelayDarwin* self = Self(info);
    // The video-cache observer is added on this object's first start only; later starts reuse it.
    if (!self->videoCacheObserver_) {
      auto& center = kx::NotificationCenter::defaultCenter();
      std::shared_ptr<CBeamRelayDarwin::Sink> sink = self->sink_;
      auto token = center.addObserver(kKXDeskbeamVideoCacheFrameNumberNotification, nullptr,
                                      [sink](const kx::Notification& n) {
                                        // The notification object is read as an integer, cut to 32
                                        // bits and sent to the sink as ("network", count), the
                                        // same shape NetWorkNotication uses.
                                        auto count = static_cast<int32_t>(n.objectValue.integerValue());
                                        CBeamRelayDarwin::PostTask([sink, count] {
                                          v8::Local<v8::Value> argv[2] = {Nan::New("network").ToLocalChecked(),
                                                                          Nan::New<v8::Int32>(count)};
                                          sink->Notify(2, argv);
                                        });
                                      });
      // Storing it is what marks the observer as added for this object; the destructor resets it.
      self->videoCacheObserver_ = std::make_unique<kx::ScopedObservation>(center, token);
    }
  }

  static NAN_METHOD(searchServiceCompleteBlock) {
    if (info.Length() < 1 || !info[0]->IsFunction()) return throwArgumentError("searchServiceCompleteBlock");
    slot("searchServoceCB").Set(info[0].As<v8::Function>(), "beamRelay:searchServiceCompleteBlock");
    mainLoop().post([] {
      facade().searchServiceCompleteBlock([](const std::vector<ModelRef>& list) {
        // Copied on the framework thread so the posted task owns its models.
        std::vector<ModelRef> copy = list;
        // The array is built on the loop thread and passed as the slot's only argument.
        CBeamRelayDarwin::PostTask([copy] { callSlot("searchServoceCB", {ModelArray(copy)}); });
      });
    });
  }

  // Does not wait and leaves searchServoceCB set, so a result that was already posted is still
  // delivered.
  static NAN_METHOD(stopSearchService) {
    mainLoop().post([] { facade().stopSearchService(); });
  }

  static NAN_METHOD(startSunnexWithServiceModel) {
    if (info.Length() < 2 || !info[0]->IsObject() || !info[1]->IsFunction())
      return throwArgumentError("startSunnexWithServiceModel");
    ArgScope args;
    // Only the keys in the conversion table are read; absent keys keep the model's defaults.
    ModelRef model = args.Model(info[0]);
    if (args.Rethrow()) return;
    slot("startServoceCB").Set(info[1].As<v8::Function>(), "beamRelay:startSunnexWithServiceModel");
    auto completion = okErrorCompletion("startServoceCB", false);
    mainLoop().post([model, completion] { facade().startSunnexWithServiceModel(model, completion); });
  }

  static NAN_METHOD(stopSunnexCompleteBlock) {
    if (info.Length() < 1 || !info[0]->IsFunction()) return throwArgumentError("stopSunnexCompleteBlock");
    slot("stopServoceCB").Set(info[0].As<v8::Function>(), "beamRelay:stopSunnexCompleteBlock");
    auto completion = okErrorCompletion("stopServoceCB", false);
    mainLoop().post([completion] { facade().stopSunnexCompleteBlock(completion); });
  }

  // Answered as 1 or 0 rather than a Boolean, like the other synchronous flags.
  static NAN_METHOD(isSupportCastSystemSound) {
    info.GetReturnValue().Set(Int32(syncBool([] { return facade().isSupportCastSystemSound(); })));
  }

  // Block the JavaScript thread while the installer runs, never the run loop.
  static NAN_METHOD(installAudioDriver) { info.GetReturnValue().Set(Int32(facade().installAudioDriver())); }
  // Like installAudioDriver, called directly on the JavaScript thread, with the facade's result
  // passed through Int32.
  static NAN_METHOD(uninstallAudioDriver) { info.GetReturnValue().Set(Int32(facade().uninstallAudioDriver())); }

  // Shared by add and remove: builds the model, waits for the facade call on the run loop, and
  // returns the error text, "(null)" when no error was set.
  static void remoteDevice(const Nan::FunctionCallbackInfo<v8::Value>& info, const char* name, bool add) {
    if (info.Length() < 1 || !info[0]->IsObject()) return throwArgumentError(name);
    ArgScope args;
    ModelRef model = args.Model(info[0]);
    if (args.Rethrow()) return;
    // The facade fills this through the pointer; it is read only after sync has returned.
    std::optional<kx::Error> error;
    mainLoop().sync([&] {
      if (add) {
        facade().addCastRemoteDevice(model, &error);
      } else {
        facade().removeCastRemoteDevice(model, &error);
      }
    });
    info.GetReturnValue().Set(Str(errorText(error)));
  }
  static NAN_METHOD(addCastRemoteDevice) { remoteDevice(info, "addCastRemoteDevice", true); }
  static NAN_METHOD(removeCastRemoteDevice) { remoteDevice(info, "removeCastRemoteDevice", false); }

  // Does not wait, and no callback reports completion.
  static NAN_METHOD(removeAllCastRemoteDevice) {
    mainLoop().post([] { facade().removeAllCastRemoteDevice(); });
  }

  static NAN_METHOD(allAddRemoteDeviceAry) {
    // Fetched on the run loop and converted here on the JavaScript thread.
    std::vector<ModelRef> list;
    mainLoop().sync([&] { list = facade().allAddRemoteDeviceAry(); });
    info.GetReturnValue().Set(ModelArray(list));
  }

  static NAN_METHOD(allCastingRemoteDeviceAry) {
    std::vector<ModelRef> list;
    mainLoop().sync([&] { list = facade().allCastingRemoteDeviceAry(); });
    info.GetReturnValue().Set(ModelArray(list));
  }

  // Posted without waiting; neither suspend nor continue returns anything.
  static NAN_METHOD(suspendCast) {
    mainLoop().post([] { facade().suspendCast(); });
  }
  static NAN_METHOD(continueCast) {
    mainLoop().post([] { facade().continueCast(); });
  }

  static NAN_METHOD(setValue) {
    // Fewer than two arguments returns quietly, without the argument error the other methods
    // throw.
    if (info.Length() < 2) return;
    ArgScope args;
    // The value is always taken as a 32-bit integer, so "7" becomes 7 and "abc" becomes 0.
    int32_t value = args.Int(info[0]);
    std::string key = args.Text(info[1]);
    if (args.Rethrow()) return;
    // audioModel skips the writable-key check and goes to setValueForOption.
    if (key == "audioModel") {
      mainLoop().post([value] { facade().setValueForOption(kx::Value(value), "audioModel"); });
      return;
    }
    // Any other key must be in the facade's writable list; otherwise an Error naming the key is
    // thrown and nothing is posted.
    const auto& keys = kx::KXDeskbeam::writableKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      Nan::ThrowError(Str("CBeamRelayDarwin::setValue the facade has no writable property \"" + key + "\""));
      return;
    }
    // The user id is text on the facade.
    kx::Value v = key == "userId" || key == "serviceIpAddress" ? kx::Value(std::to_string(value)) : kx::Value(value);
    mainLoop().post([v, key] { facade().setValueForKey(v, key); });
  }

  static NAN_METHOD(isCasting) { info.GetReturnValue().Set(Int32(syncBool([] { return facade().isCasting(); }))); }

  static NAN_METHOD(castWindowId) {
    // Declared outside getOrSet so the setter lambda can capture it by reference.
    ArgScope args;
    getOrSet(
        info,
        [] {
          int64_t id = 0;
          mainLoop().sync([&] { id = facade().castWindowId(); });
          // Read on the run loop and returned as its low 32 bits, read as unsigned.
          return Uint32(id);
        },
        [&](v8::Local<v8::Value> v) {
          int32_t id = args.Int(v);
          // A failed conversion rethrows and skips the post.
          if (args.Rethrow()) return;
          mainLoop().post([id] { facade().setCastWindowId(id); });
        });
  }

  static NAN_METHOD(supportCastCodeType) {
    ArgScope args;
    getOrSet(
        info,
        [] {
          uint64_t rule = 0;
          mainLoop().sync([&] { rule = facade().supportCastCodeType(); });
          // Only the low 32 bits come back, so any high bits of the rule are lost.
          return Uint32(static_cast<int64_t>(rule));
        },
        [&](v8::Local<v8::Value> v) {
          int32_t rule = args.Int(v);
          if (args.Rethrow()) return;
          // The rule is unsigned on the facade: -1 is a rule no code fits.
          mainLoop().post([rule] { facade().setSupportCastCodeType(static_cast<uint64_t>(static_cast<int64_t>(rule))); });
        });
  }

  // get and set are member-function pointers on KXDeskbeam, called on the facade singleton; the
  // getter waits for the run loop and answers 1 or 0, while the setter posts the truthiness of its
  // argument.
  template <class G, class S>
  static void flag(const Nan::FunctionCallbackInfo<v8::Value>& info, G get, S set) {
    getOrSet(
        info, [&] { return Int32(syncBool([&] { return (facade().*get)(); })); },
        [&](v8::Local<v8::Value> v) {
          bool on = v->BooleanValue(info.GetIsolate());
          // set and on are copied into the posted lambda because this frame is gone by the time it
          // runs.
          mainLoop().post([set, on] { (facade().*set)(on); });
        });
  }

  // Like flag, except that the setter also sets the log output style in the same task.
  static NAN_METHOD(isLogEnable) {
    getOrSet(
        info, [] { return Int32(syncBool([] { return facade().isLogEnable(); })); },
        [&](v8::Local<v8::Value> v) {
          bool on = v->BooleanValue(info.GetIsolate());
          mainLoop().post([on] {
            facade().setIsLogEnable(on);
            facade().setLogOutputStyle(2);
          });
        });
  }
  static NAN_METHOD(isOpenUdpSend) { flag(info, &kx::KXDeskbeam::isOpenUdpSend, &kx::KXDeskbeam::setIsOpenUdpSend); }
  static NAN_METHOD(isOccupyCast) { flag(info, &kx::KXDeskbeam::isOccupyCast, &kx::KXDeskbeam::setIsOccupyCast); }
  static NAN_METHOD(enableSystemCast) {
    flag(info, &kx::KXDeskbeam::enableSystemCast, &kx::KXDeskbeam::setEnableSystemCast);
  }

  // A null model still converts to an object with zero integers and no text keys.
  static NAN_METHOD(serviceModel) {
    ModelRef model;
    mainLoop().sync([&] { model = facade().serviceModel(); });
    info.GetReturnValue().Set(KXServiceModelConvertV8Object(model));
  }

  static NAN_METHOD(requestCastReceiveInfoWithCastCode) {
    if (info.Length() < 2 || !info[0]->IsString() || !info[1]->IsFunction())
      return throwArgumentError("requestCastReceiveInfoWithCastCode");
    ArgScope args;
    std::string code = args.Text(info[0]);
    if (args.Rethrow()) return;
    slot("requestCastCB").Set(info[1].As<v8::Function>(), "beamRelay:requestCastReceiveInfoWithCastCode");
    mainLoop().post([code] {
      kx::KXWebInterface::requestCastReceiveInfoWithCastCode(
          code, [](int64_t result, ModelRef model, std::optional<kx::Error> error) {
            std::string text = errorText(error);
            // Result, model and error text are captured by value; the callback receives (result as
            // Int32, model object, error text).
            CBeamRelayDarwin::PostTask([result, model, text] {
              callSlot("requestCastCB", {Int32(result), KXServiceModelConvertV8Object(model), Str(text)});
            });
          });
    });
  }

  static NAN_METHOD(matchDeviceServiceModelWith) {
    // Only the keyword and the callback are type-checked; page and pageNumber go through Int,
    // which gives 0 for values that become NaN.
    if (info.Length() < 4 || !info[0]->IsString() || !info[3]->IsFunction())
      return throwArgumentError("matchDeviceServiceModelWith");
    ArgScope args;
    std::string keyword = args.Text(info[0]);
    int32_t page = args.Int(info[1]);
    int32_t pageNumber = args.Int(info[2]);
    if (args.Rethrow()) return;
    slot("matchDeviceCB").Set(info[3].As<v8::Function>(), "beamRelay:matchDeviceServiceModelWith");
    mainLoop().post([keyword, page, pageNumber] {
      kx::KXWebInterface::matchDeviceServiceModelWith(
          keyword, page, pageNumber,
          [](bool ok, int64_t total, std::optional<std::vector<ModelRef>> models, std::optional<kx::Error> error) {
            std::string text = errorText(error);
            // An absent list becomes empty, so the callback always receives an array.
            std::vector<ModelRef> list = models.value_or(std::vector<ModelRef>());
            CBeamRelayDarwin::PostTask([ok, total, list, text] {
              // total passes through Int32, so a count above 2147483647 wraps to a negative
              // number.
              callSlot("matchDeviceCB", {Int32(ok), Int32(total), ModelArray(list), Str(text)});
            });
          });
    });
  }

  static NAN_METHOD(adminAuthWithName) {
    if (info.Length() < 3 || !info[0]->IsString() || !info[1]->IsString() || !info[2]->IsFunction())
      return throwArgumentError("adminAuthWithName");
    ArgScope args;
    std::string name = args.Text(info[0]);
    std::string password = args.Text(info[1]);
    if (args.Rethrow()) return;
    slot("adminAuthCB").Set(info[2].As<v8::Function>(), "beamRelay:adminAuthWithName");
    mainLoop().post([name, password] {
      kx::KXWebInterface::adminAuthWithName(
          name, password, [](bool ok, std::optional<std::string> token, std::optional<kx::Error> error) {
            std::string text = errorText(error);
            // A missing token is sent to the callback as an empty string.
            std::string t = token.value_or("");
            CBeamRelayDarwin::PostTask([ok, t, text] { callSlot("adminAuthCB", {Int32(ok), Str(t), Str(text)}); });
          });
    });
  }

  static NAN_METHOD(setGuestModeWithServiceModel) {
    // The model object, the token text and the callback are all checked before any conversion.
    if (info.Length() < 3 || !info[0]->IsObject() || !info[1]->IsString() || !info[2]->IsFunction())
      return throwArgumentError("setGuestModeWithServiceModel");
    ArgScope args;
    ModelRef model = args.Model(info[0]);
    std::string token = args.Text(info[1]);
    if (args.Rethrow()) return;
    slot("setGuestModeCB").Set(info[2].As<v8::Function>(), "beamRelay:setGuestModeWithServiceModel");
    mainLoop().post([model, token] {
      kx::KXWebInterface::setGuestModeWithServiceModel(model, token, [](bool ok, std::optional<kx::Error> error) {
        std::string text = errorText(error);
        // The same (ok as 1 or 0, error text) shape as setNormalModeWithCastCode below.
        CBeamRelayDarwin::PostTask([ok, text] { callSlot("setGuestModeCB", {Int32(ok), Str(text)}); });
      });
    });
  }

  static NAN_METHOD(setNormalModeWithCastCode) {
    if (info.Length() < 2 || !info[0]->IsString() || !info[1]->IsFunction())
      return throwArgumentError("setNormalModeWithCastCode");
    ArgScope args;
    std::string code = args.Text(info[0]);
    if (args.Rethrow()) return;
    slot("setNormalCB").Set(info[1].As<v8::Function>(), "beamRelay:setNormalModeWithCastCode");
    mainLoop().post([code] {
      kx::KXWebInterface::setNormalModeWithCastCode(code, [](bool ok, std::optional<kx::Error> error) {
        std::string text = errorText(error);
        CBeamRelayDarwin::PostTask([ok, text] { callSlot("setNormalCB", {Int32(ok), Str(text)}); });
      });
    });
  }

  // The permission checks and the settings openers run directly on the JavaScript thread, not on
  // the run loop.
  static NAN_METHOD(canRecordScreen) { info.GetReturnValue().Set(Int32(kx::KXSystemAuthorize::canRecordScreen())); }
  static NAN_METHOD(openSystemSettingRecordScreenAuthorize) {
    info.GetReturnValue().Set(Int32(kx::KXSystemAuthorize::openSystemSettingRecordScreenAuthorize()));
  }
  static NAN_METHOD(canRecordAudio) { info.GetReturnValue().Set(Int32(kx::KXSystemAuthorize::canRecordAudio())); }
  static NAN_METHOD(openSystemSettingRecordAudioAuthorize) {
    info.GetReturnValue().Set(Int32(kx::KXSystemAuthorize::openSystemSettingRecordAudioAuthorize()));
  }
};

void CBeamRelayDarwin::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("beamRelay").ToLocalChecked());
  // The one internal field holds the native pointer that ObjectWrap wraps.
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  using M = BeamRelayMethods;
  // The order in which the prototype receives them.
  Nan::SetPrototypeMethod(tpl, "setServiceIp", M::setServiceIp);
  Nan::SetPrototypeMethod(tpl, "getCanCastAllAppWindowInfo", M::getCanCastAllAppWindowInfo);
  Nan::SetPrototypeMethod(tpl, "startSunnexWithCastCode", M::startSunnexWithCastCode);
  Nan::SetPrototypeMethod(tpl, "searchServiceCompleteBlock", M::searchServiceCompleteBlock);
  Nan::SetPrototypeMethod(tpl, "stopSearchService", M::stopSearchService);
  Nan::SetPrototypeMethod(tpl, "startSunnexWithServiceModel", M::startSunnexWithServiceModel);
  Nan::SetPrototypeMethod(tpl, "stopSunnexCompleteBlock", M::stopSunnexCompleteBlock);
  Nan::SetPrototypeMethod(tpl, "isSupportCastSystemSound", M::isSupportCastSystemSound);
  Nan::SetPrototypeMethod(tpl, "installAudioDriver", M::installAudioDriver);
  Nan::SetPrototypeMethod(tpl, "uninstallAudioDriver", M::uninstallAudioDriver);
  Nan::SetPrototypeMethod(tpl, "addCastRemoteDevice", M::addCastRemoteDevice);
  Nan::SetPrototypeMethod(tpl, "removeCastRemoteDevice", M::removeCastRemoteDevice);
  Nan::SetPrototypeMethod(tpl, "removeAllCastRemoteDevice", M::removeAllCastRemoteDevice);
  Nan::SetPrototypeMethod(tpl, "allAddRemoteDeviceAry", M::allAddRemoteDeviceAry);
  Nan::SetPrototypeMethod(tpl, "allCastingRemoteDeviceAry", M::allCastingRemoteDeviceAry);
  Nan::SetPrototypeMethod(tpl, "suspendCast", M::suspendCast);
  Nan::SetPrototypeMethod(tpl, "continueCast", M::continueCast);
  Nan::SetPrototypeMethod(tpl, "setValue", M::setValue);
  Nan::SetPrototypeMethod(tpl, "isCasting", M::isCasting);
  Nan::SetPrototypeMethod(tpl, "castWindowId", M::castWindowId);
  Nan::SetPrototypeMethod(tpl, "supportCastCodeType", M::supportCastCodeType);
  Nan::SetPrototypeMethod(tpl, "isLogEnable", M::isLogEnable);
  Nan::SetPrototypeMethod(tpl, "isOpenUdpSend", M::isOpenUdpSend);
  Nan::SetPrototypeMethod(tpl, "isOccupyCast", M::isOccupyCast);
  Nan::SetPrototypeMethod(tpl, "enableSystemCast", M::enableSystemCast);
  Nan::SetPrototypeMethod(tpl, "serviceModel", M::serviceModel);
  Nan::SetPrototypeMethod(tpl, "requestCastReceiveInfoWithCastCode", M::requestCastReceiveInfoWithCastCode);
  Nan::SetPrototypeMethod(tpl, "matchDeviceServiceModelWith", M::matchDeviceServiceModelWith);
  Nan::SetPrototypeMethod(tpl, "adminAuthWithName", M::adminAuthWithName);
  Nan::SetPrototypeMethod(tpl, "setGuestModeWithServiceModel", M::setGuestModeWithServiceModel);
  Nan::SetPrototypeMethod(tpl, "setNormalModeWithCastCode", M::setNormalModeWithCastCode);
  Nan::SetPrototypeMethod(tpl, "canRecordScreen", M::canRecordScreen);
  Nan::SetPrototypeMethod(tpl, "openSystemSettingRecordScreenAuthorize", M::openSystemSettingRecordScreenAuthorize);
  Nan::SetPrototypeMethod(tpl, "canRecordAudio", M::canRecordAudio);
  Nan::SetPrototypeMethod(tpl, "openSystemSettingRecordAudioAuthorize", M::openSystemSettingRecordAudioAuthorize);
  v8::Local<v8::Function> fn = Nan::GetFunction(tpl).ToLocalChecked();
  // Saved so that New can build an instance when it is called without new.
  constructor().Reset(fn);
  Nan::Set(exports, Nan::New("beamRelay").ToLocalChecked(), fn);
}
