/*
 * Drives one mirror cast from this machine to a receiver and keeps the extra receivers relayed
 * through it. A start stores the caller's completion as the pending start, arms a timeout, tears
 * down any earlier cast and asks the connection session to connect. The connection and mirror
 * events then start the mirror session, publish services for system mirroring, or tear down.
 * Success reports are applied on the run loop and are dropped when a teardown, counted in
 * teardowns_, ran since the report. Sessions, the publisher and the reverse-control client are
 * made on first use, by injected makers when set.
 */
#include "cast/KXTaruMirrorTool.h"

#include <algorithm>

#include "base/format.h"
#include "cast/KXCastableWindows.h"
#include "cast/KXServiceModel.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"
#include "corvex/ZWInnerCorvexServiceModel.h"
#include "foundation/KXCastFoundationTool.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"
#include "platform/window_server.h"

namespace kx {

namespace {

Error cocoaError(int64_t code, std::string text) { return Error::make(NSCocoaErrorDomain, code, std::move(text)); }

// With no out pointer the error is dropped; the add and remove calls still return early either
// way.
void setOutError(std::optional<Error>* out, int64_t code, std::string text) {
  if (out) *out = cocoaError(code, std::move(text));
}

bool hasText(const std::optional<std::string>& t) { return t && !t->empty(); }

// A text entry of the user information: absent when missing or null; numbers
// are taken as their text.
std::optional<std::string> infoText(const Dictionary& info, std::string_view key) {
  const Value* v = info.find(key);
  if (!v || v->isNull()) return std::nullopt;
  if (const std::string* s = v->asString()) return *s;
  if (v->isNumber()) return v->stringValue();
  return std::nullopt;
}

// Adding and removing identify a receiver by its address and RAOP port.
bool sameReceiver(const std::shared_ptr<KXServiceModel>& a, const std::shared_ptr<KXServiceModel>& b) {
  // A null on either side never matches, so a missing current receiver never counts as listed.
  return a && b && a->ipAddress == b->ipAddress && a->raopPort == b->raopPort;
}

}  // namespace

// The first call creates the tool, and every later call returns that same one.
KXTaruMirrorTool& KXTaruMirrorTool::sharedTaruMirrorTool() {
  // Never destroyed: sessions and timers may still call in while the process ends.
  static auto* shared = new std::shared_ptr<KXTaruMirrorTool>(create());
  return **shared;
}

// Construction goes through here so the tool is always owned by a shared_ptr, which the
// shared_from_this and weak_from_this calls in the part getters and timers need.
std::shared_ptr<KXTaruMirrorTool> KXTaruMirrorTool::create(RunLoop& loop) {
  return std::make_shared<KXTaruMirrorTool>(Private{}, loop);
}

KXTaruMirrorTool::KXTaruMirrorTool(Private, RunLoop& loop) : loop_(loop) {}

KXTaruMirrorTool::~KXTaruMirrorTool() {
  // The pending start timer is invalidated so it cannot fire after the tool is gone; its callback
  // also holds only a weak pointer.
  if (mirrorResultTimer_) mirrorResultTimer_->invalidate();
}

// --- makers and parts --------------------------------------------------------

void KXTaruMirrorTool::setConnectionSessionMaker(KXTaruConnectionSessionMaker maker) {
  // A maker only matters for a part not yet made: each part is built once, on first use, and then
  // kept.
  connectionMaker_ = std::move(maker);
}
void KXTaruMirrorTool::setMirrorSessionMaker(KXTaruMirrorSessionMaker maker) { mirrorMaker_ = std::move(maker); }
void KXTaruMirrorTool::setTaruPlayPublisherMaker(KXTaruPlayPublisherMaker maker) {
  publisherMaker_ = std::move(maker);
}
void KXTaruMirrorTool::setReverseCtrlClientMaker(KXReverseCtrlClientMaker maker) { reverseMaker_ = std::move(maker); }
void KXTaruMirrorTool::setCorvexCastOrderSender(KXCorvexCastOrderSender sender) { orderSender_ = std::move(sender); }

std::shared_ptr<KXTaruConnectionSession> KXTaruMirrorTool::corvexConnection() {
  // The session gets the tool only as a weak events pointer, so it does not keep the tool alive;
  // without a maker the default session is built.
  if (!corvexConnection_) {
    std::weak_ptr<KXTaruSessionEvents> events = shared_from_this();
    corvexConnection_ = connectionMaker_ ? connectionMaker_(events) : KXMakeDefaultTaruConnectionSession(events);
  }
  return corvexConnection_;
}

std::shared_ptr<KXTaruMirrorSession> KXTaruMirrorTool::corvexMirror() {
  if (!corvexMirror_) {
    std::weak_ptr<KXTaruSessionEvents> events = shared_from_this();
    corvexMirror_ = mirrorMaker_ ? mirrorMaker_(events) : KXMakeDefaultTaruMirrorSession(events);
  }
  return corvexMirror_;
}

std::shared_ptr<KXReverseCtrlClient> KXTaruMirrorTool::reverseCtrlSocket() {
  if (!reverseCtrlSocket_) reverseCtrlSocket_ = reverseMaker_ ? reverseMaker_() : KXMakeDefaultReverseCtrlClient();
  return reverseCtrlSocket_;
}

std::shared_ptr<KXTaruPlayPublisher> KXTaruMirrorTool::taruPlayManager() {
  if (!publisher_) publisher_ = publisherMaker_ ? publisherMaker_() : KXDefaultTaruPlayPublisher();
  return publisher_;
}

// --- properties --------------------------------------------------------------

void KXTaruMirrorTool::setMirScreenId(int64_t screenId) {
  mirScreenId_ = screenId;
  // corvexMirror() creates the mirror session if there is none yet, so the id reaches it even
  // before any start.
  if (auto m = corvexMirror()) m->setMirrorScreenId(screenId);
}

void KXTaruMirrorTool::setSuspended(bool on) {
  // The flag is stored even when no mirror session can be made; disconnect() resets it to false.
  suspended_ = on;
  if (auto m = corvexMirror()) {
    if (on) {
      m->suspend();
    } else {
      m->continues();
    }
  }
}

Array KXTaruMirrorTool::searchCanMirAllAppWindowInfo() {
  // The fetched list is also cached in appWindowList_.
  appWindowList_ = kx::searchCanMirAllAppWindowInfo(platform::windowServer());
  return appWindowList_;
}

// Reads the stored connection without creating one, unlike corvexConnection().
bool KXTaruMirrorTool::sessionConnected() const { return corvexConnection_ && corvexConnection_->isConnected(); }

// --- start, outcome, teardown, stop ------------------------------------------

void KXTaruMirrorTool::startMirrorTvWith(const ServiceModelPtr& receiver, KXBoolErrorBlock completeBlock) {
  // A receiver's address may come from the cast service's answer: logged up to the bound.
  ZWNLOG_INFO("startMirrorTvWith:%@ corvexPort:%zd raopPort:%zd",
              loggableReceived(receiver ? receiver->ipAddress : std::nullopt), receiver ? receiver->corvexPort : 0,
              receiver ? receiver->raopPort : 0);
  // A refusal only calls the caller's completion and touches no state, so a running or pending
  // cast is left as it was.
  auto refuse = [&](int64_t code, const char* text) {
    if (completeBlock) completeBlock(false, cocoaError(code, text));
  };
  if (mirrorBlock_) return refuse(kErrorBusy, "投屏繁忙");
  if (isMirroring()) return refuse(kErrorAlreadyMirroring, "打开投屏失败，因为投屏已经打开了");
  // Without a receiver there is nothing to connect to: refused at once rather
  // than left to the start timer.
  if (!receiver) return refuse(kErrorNoReceiver, "打开投屏失败，缺少设备信息");
  // A non-zero screen id must equal the windowID of one currently castable window; zero skips the
  // check.
  if (mirScreenId_ != 0) {
    const Array list = searchCanMirAllAppWindowInfo();
    const bool castable = std::any_of(list.begin(), list.end(), [&](const Value& entry) {
      return entry["windowID"].integerValue() == mirScreenId_;
    });
    if (!castable) return refuse(kErrorWindowNotCastable, "打开投屏失败，选择的投屏窗口ID不存在");
  }

  // A start without a completion still needs a pending one: it marks the
  // start as pending for every later check.
  mirrorBlock_ = completeBlock ? std::move(completeBlock) : KXBoolErrorBlock([](bool, std::optional<Error>) {});
  startPending_ = true;
  // The serial lets a late publish answer in publishServices tell whether it still belongs to this
  // start.
  ++startSerial_;
  // Any earlier timer is cancelled before the new one is armed, so at most one start timeout is
  // pending.
  clearStartTimer();
  std::weak_ptr<KXTaruMirrorTool> weak = weak_from_this();
  // One-shot timer: after kStartTimeoutSeconds it runs mirrorTimeout, which fails the start only
  // if it is still pending.
  mirrorResultTimer_ = loop_.scheduleTimer(kStartTimeoutSeconds, false, [weak](Timer&) {
    if (auto self = weak.lock()) self->mirrorTimeout();
  });

  // Runs after mirrorBlock_ is set, and disconnect() never touches mirrorBlock_, so the new start
  // stays pending while the old connection, mirror and publisher are stopped.
  disconnect();
  serviceModel_ = receiver;

  auto device = std::make_shared<ZWInnerCorvexDeviceModel>();
  device->ipAddress = receiver->ipAddress;
  auto service = std::make_shared<ZWInnerCorvexServiceModel>();
  service->raopPort = receiver->raopPort;
  // A corvex port of 0 falls back to the RAOP port; for example, raopPort 7000 with corvexPort 0
  // connects on 7000.
  service->corvexport = receiver->corvexPort != 0 ? receiver->corvexPort : receiver->raopPort;
  device->apkModel = service;
  // The outcome arrives later through innerNewCorvexConnectionDidConnectToDevice or the error and
  // disconnect events.
  corvexConnection()->connectWithInnerCorvexDeviceModel(device);
}

void KXTaruMirrorTool::clearStartTimer() {
  if (mirrorResultTimer_) mirrorResultTimer_->invalidate();
  mirrorResultTimer_.reset();
}

void KXTaruMirrorTool::completeStart(bool ok, std::optional<Error> error) {
  // The block is taken out and the pending state cleared before it is called, so a completion that
  // starts again finds no pending start.
  KXBoolErrorBlock block = std::move(mirrorBlock_);
  mirrorBlock_ = nullptr;
  startPending_ = false;
  if (block) block(ok, std::move(error));
}

void KXTaruMirrorTool::mirrorTimeout() {
  // A timer that fires after the start already ended does nothing.
  if (!mirrorBlock_) return;
  ZWNLOG_INFO("镜像超时");
  disconnect();
  completeStart(false, cocoaError(kErrorTimeout, "投屏超时失败"));
}

void KXTaruMirrorTool::responseCastingOccupy(bool allowed) {
  if (!mirrorBlock_) return;
  disconnect();
  // The allowed flag only picks between two error codes; the start fails either way.
  completeStart(false, cocoaError(allowed ? kErrorOccupyAllowed : kErrorOccupyRefused,
                                  format("投屏失败，接收端正在投屏中,是否允许抢占%d", allowed ? 1 : 0)));
}

void KXTaruMirrorTool::responseCastingNoAllowCast() {
  if (!mirrorBlock_) return;
  disconnect();
  completeStart(false, cocoaError(kErrorCastNotAllowed, "投屏失败，不允许投屏到该设备"));
}

void KXTaruMirrorTool::mirrorSuccessful() {
  // Read here, on whatever thread reported; applied on the main loop, and
  // only when no teardown ran in between.
  const uint64_t teardownsAtReport = teardowns_.load();
  const bool wasMirroring = isMirroring_.get();
  const bool pending = startPending_.load();
  std::weak_ptr<KXTaruMirrorTool> weak = weak_from_this();
  // When already mirroring, no state change is posted; the completion is still posted if a start
  // is pending.
  if (!wasMirroring) {
    loop_.post([weak, teardownsAtReport] {
      auto self = weak.lock();
      // Any disconnect() after the report bumps teardowns_, so a success that raced a teardown is
      // dropped rather than marking an ended cast as mirroring.
      if (!self || self->teardowns_.load() != teardownsAtReport) return;
      // A second success queued before the first applied changes nothing.
      if (!self->isMirroring_.get()) self->isMirroring_.set(true);
    });
  }
  if (pending) {
    loop_.post([weak, teardownsAtReport] {
      auto self = weak.lock();
      if (!self || self->teardowns_.load() != teardownsAtReport || !self->mirrorBlock_) return;
      // The timer is cleared before completing, so no timeout is armed for a start that already
      // succeeded.
      self->clearStartTimer();
      self->completeStart(true, std::nullopt);
    });
  }
}

void KXTaruMirrorTool::disconnect() {
  // Every teardown is counted, even one with nothing to stop, so success reports already queued by
  // mirrorSuccessful are voided.
  ++teardowns_;
  // The receiver lists and the current receiver are dropped only when a cast was marked mirroring.
  if (isMirroring_.get()) {
    isMirroring_.set(false);
    allAddRemoteDeviceAry_.clear();
    allCastingRemoteDeviceAry_.clear();
    serviceModel_.reset();
  }
  ZWNLOG_INFO("socket disconnect");
  if (corvexConnection_ && corvexConnection_->isConnected()) corvexConnection_->disConnect();
  if (corvexMirror_) corvexMirror_->stop();
  // Also while it is still connecting: a connection completing after the cast
  // ended would hand the receiver this machine's pointer.
  if (reverseCtrlSocket_) reverseCtrlSocket_->disconnectSocket();
  // taruPlayManager() may create the publisher just to stop it.
  if (auto publisher = taruPlayManager()) publisher->stop();
  suspended_ = false;
}

void KXTaruMirrorTool::stopMirrorCompleteBlock(KXBoolErrorBlock completeBlock) {
  // Not mirroring but still connected counts as already stopped. A pending start is failed through
  // mirrorTimeout; otherwise the connection is torn down. The caller gets an error either way.
  if (!isMirroring() && sessionConnected()) {
    Error error = cocoaError(kErrorAlreadyStopped, "关闭投屏失败，因为投屏已经处于关闭状态");
    if (mirrorBlock_) {
      mirrorTimeout();
    } else {
      disconnect();
    }
    if (completeBlock) completeBlock(false, error);
    return;
  }
  // During system mirroring the receiver is sent a stop order instead.
  if (isSystemMirroring_) {
    stopMirrorOrderFromReciverCompleteBlock(std::move(completeBlock));
    return;
  }
  // The case of neither mirroring nor connected also lands here and reports success.
  disconnect();
  if (completeBlock) completeBlock(true, std::nullopt);
}

// --- session events ----------------------------------------------------------

void KXTaruMirrorTool::innerNewCorvexConnectionOnError(const Error& error) {
  ZWNLOG_INFO("%s %@", __func__, error);
  disconnect();
}

void KXTaruMirrorTool::innerNewCorvexConnectionDisConnectToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  ZWNLOG_INFO("%s", __func__);
  disconnect();
}

void KXTaruMirrorTool::innerNewCorvexConnectionDidConnectToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  ZWNLOG_INFO("%s", __func__);
  auto connection = corvexConnection();
  connection->takePassthControl();
  connection->setUuId(KXCastFoundationTool::getMediaUuId(KXCastFoundationTool::getSessionID(), ""));
  std::optional<std::string> jobNum = infoText(infoDic_, "userId");
  std::optional<std::string> department = infoText(infoDic_, "department");
  // When neither entry is present, both are sent as a single space; if only one is present, the
  // other is sent absent.
  if (!jobNum && !department) jobNum = department = " ";
  connection->passthUserInfoJobNum(jobNum, department);
  // Receivers added before the connection existed are sent now, as a first add.
  if (!allAddRemoteDeviceAry_.empty()) sendRelayList(allAddRemoteDeviceAry_, ZWPassthOfficeMsgTypeFirstAdd);
  connection->passthEventReverseControl();
  // System mirroring publishes the receiver's services instead of starting the mirror session;
  // that start then completes from the publish answer.
  if (isSystemMirroring_) {
    publishServices();
    return;
  }
  auto mirror = corvexMirror();
  mirror->infoDic().set("audioModel", Value(audioModel_));
  mirror->setConnection(connection);
  // Success comes back through innerNewCorvexMirrorDidMirrorToDevice, which calls
  // mirrorSuccessful.
  mirror->startMirror();
}

void KXTaruMirrorTool::innerNewCorvexMirrorOnError(const Error& error) {
  ZWNLOG_INFO("%s %@", __func__, error);
  // The receiver is casting and refuses to be taken over.
  if (error.code == -2402) responseCastingOccupy(false);
  // responseCastingOccupy already tears down when a start is pending; this call bumps teardowns_
  // again and stops whatever is left.
  disconnect();
}

void KXTaruMirrorTool::innerNewCorvexMirrorDidMirrorToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  mirrorSuccessful();
}

void KXTaruMirrorTool::innerNewCorvexMirrorDisMirrorToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  ZWNLOG_INFO("%s", __func__);
  disconnect();
}

// --- extra receivers ---------------------------------------------------------

Array KXTaruMirrorTool::getPassthServiceInfoAryWithServiceModelAry(const ServiceModelArray& receivers) const {
  Array out;
  for (const ServiceModelPtr& m : receivers) {
    if (!m) continue;
    // The description ends at the first absent value.
    Dictionary d;
    if (m->ipAddress) {
      d.set("ip", Value(*m->ipAddress));
      // The port is sent as decimal text, and the name only together with a pin code. For example,
      // a receiver with an address and a name but no pin yields only ip and port.
      d.set("port", Value(format("%lld", static_cast<long long>(m->raopPort))));
      if (m->codeNumber) {
        d.set("pinCode", Value(*m->codeNumber));
        if (m->name) d.set("name", Value(*m->name));
      }
    }
    // The dictionary is pushed even when empty, so the output has one element per non-null
    // receiver.
    out.push_back(Value(std::move(d)));
  }
  return out;
}

void KXTaruMirrorTool::sendRelayList(const ServiceModelArray& receivers, int64_t msgType) {
  corvexConnection()->passthOfficeRemoteDeviceAry(getPassthServiceInfoAryWithServiceModelAry(receivers), msgType);
}

void KXTaruMirrorTool::addCastRemoteDevice(const ServiceModelPtr& receiver, std::optional<Error>* error) {
  ZWNLOG_INFO("func:%s line:%d serviceModel:%@", __func__, __LINE__,
              loggableReceived(receiver ? receiver->ipAddress : std::nullopt));
  if (!receiver) return setOutError(error, kErrorRemoteModelMissing, "远端设备模型为空");
  if (!hasText(receiver->ipAddress) || receiver->raopPort == 0)
    return setOutError(error, kErrorRemoteModelInvalid, "远端设备模型属性参数异常");
  // A receiver matching the current main receiver, or one already added, is refused as a
  // duplicate.
  const bool listed = sameReceiver(serviceModel_, receiver) ||
                      std::any_of(allAddRemoteDeviceAry_.begin(), allAddRemoteDeviceAry_.end(),
                                  [&](const ServiceModelPtr& m) { return sameReceiver(m, receiver); });
  if (listed) return setOutError(error, kErrorRemoteAlreadyListed, "添加远端设备失败，因为已在投屏中或准备投屏");
  allAddRemoteDeviceAry_.push_back(receiver);
  // While connected, the new receiver is sent at once, as a first add when none is casting yet.
  // Otherwise it waits for the connect handler.
  if (sessionConnected()) {
    sendRelayList({receiver}, allCastingRemoteDeviceAry_.empty() ? ZWPassthOfficeMsgTypeFirstAdd
                                                                 : ZWPassthOfficeMsgTypeAdd);
  }
}

void KXTaruMirrorTool::removeCastRemoteDevice(const ServiceModelPtr& receiver, std::optional<Error>* error) {
  ZWNLOG_INFO("func:%s line:%d serviceModel:%@", __func__, __LINE__,
              loggableReceived(receiver ? receiver->ipAddress : std::nullopt));
  if (!receiver) return setOutError(error, kErrorRemoteModelMissing, "远端设备模型为空");
  if (!hasText(receiver->ipAddress)) return setOutError(error, kErrorRemoteModelInvalid, "远端设备模型属性参数异常");
  ServiceModelArray collected;
  for (const ServiceModelPtr& m : allAddRemoteDeviceAry_)
    if (sameReceiver(m, receiver)) collected.push_back(m);
  // A receiver that is not in the added list but is the main receiver stops the whole cast, and no
  // error is set.
  if (collected.empty()) {
    if (sameReceiver(serviceModel_, receiver)) {
      stopMirrorCompleteBlock(nullptr);
      return;
    }
    return setOutError(error, kErrorRemoteNotListed, "移除远端设备失败，因为不在投屏中");
  }
  if (sessionConnected()) {
    // The main receiver's report (reason 110) removes the entry later.
    sendRelayList({receiver}, ZWPassthOfficeMsgTypeRemove);
    return;
  }
  // Without a connection, every matching entry is removed here and the delegate is told right
  // away.
  std::erase_if(allAddRemoteDeviceAry_, [&](const ServiceModelPtr& m) {
    return std::find(collected.begin(), collected.end(), m) != collected.end();
  });
  withDelegate([&](KXTaruMirrorToolDelegate& d) { d.deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(receiver); });
}

void KXTaruMirrorTool::removeAllCastRemoteDevice() {
  ZWNLOG_INFO("func:%s line:%d", __func__, __LINE__);
  if (sessionConnected()) {
    // While connected, only the removal request is sent; the entries stay until the receiver
    // reports on them.
    sendRelayList(allAddRemoteDeviceAry_, ZWPassthOfficeMsgTypeRemove);
    return;
  }
  // The list is moved out and cleared before the delegate calls, so a delegate that adds receivers
  // does not change this loop.
  ServiceModelArray taken = std::move(allAddRemoteDeviceAry_);
  allAddRemoteDeviceAry_.clear();
  for (const ServiceModelPtr& m : taken)
    withDelegate([&](KXTaruMirrorToolDelegate& d) { d.deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(m); });
}

void KXTaruMirrorTool::corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(const std::string&,
                                                                                const Value& data) {
  ZWNLOG_INFO("%s %@", __func__, loggableReceived(data));
  const Array* entries = data.asArray();
  if (!entries) return;
  const Array copy = *entries;
  for (const Value& entry : copy) {
    if (!entry.isDictionary()) continue;
    // For remote entries, a non-zero status becomes state 2 and zero becomes state 1, with extra
    // passed as the reason.
    const int64_t status = entry["status"].integerValue();
    if (entry["isNear"].integerValue() != 0) {
      // This machine's own cast, as the main receiver sees it.
      if (status != 0) {
        mirrorSuccessful();
      } else {
        disconnect();
      }
      continue;
    }
    remoteDeviceCastUpdateState(status != 0 ? 2 : 1, entry["extra"].integerValue(), entry["ip"].stringValue());
  }
}

void KXTaruMirrorTool::remoteDeviceCastUpdateState(int64_t state, int64_t reason, const std::string& remoteDeviceIp) {
  // Entries match by address only, unlike sameReceiver, which also compares the RAOP port.
  auto byAddress = [&](const ServiceModelPtr& m) { return m && m->ipAddress && *m->ipAddress == remoteDeviceIp; };
  auto addIt = std::find_if(allAddRemoteDeviceAry_.begin(), allAddRemoteDeviceAry_.end(), byAddress);
  ServiceModelPtr entry = addIt != allAddRemoteDeviceAry_.end() ? *addIt : nullptr;
  // State and reason are recorded on the added entry first; an address not in the added list
  // changes nothing.
  if (entry) {
    entry->deviceState = state;
    entry->stateReason = reason;
  }
  auto castIt = std::find_if(allCastingRemoteDeviceAry_.begin(), allCastingRemoteDeviceAry_.end(), byAddress);
  const bool wasCasting = castIt != allCastingRemoteDeviceAry_.end();
  if (!entry) return;

  // State 2 with reason 200 marks a new cast, which is added to the casting list once and
  // reported. Any other state-2 reason leaves the lists unchanged.
  if (state == 2) {
    if (reason == 200 && !wasCasting) {
      allCastingRemoteDeviceAry_.push_back(entry);
      withDelegate([&](KXTaruMirrorToolDelegate& d) { d.deskbeamAddRemoteDeviceCastSuccessful(entry); });
    }
    return;
  }

  // Any other state drops the receiver from both lists before the delegate hears why.
  if (wasCasting) allCastingRemoteDeviceAry_.erase(castIt);
  std::erase(allAddRemoteDeviceAry_, entry);
  auto failure = [&](int64_t code, const char* text) {
    withDelegate([&](KXTaruMirrorToolDelegate& d) { d.deskbeamAddRemoteDeviceCastFailure(entry, cocoaError(code, text)); });
  };
  auto abnormal = [&](int64_t code, const char* text) {
    withDelegate(
        [&](KXTaruMirrorToolDelegate& d) { d.deskbeamRemoteDeviceCastAbnormalDisconnect(entry, cocoaError(code, text)); });
  };
  // Reasons 101 and 102 report an add failure, 110 a normal removal, and 111 and the default an
  // abnormal disconnect. Reasons 112 to 114 are reported only for a receiver that was casting.
  switch (reason) {
    case 101:
      failure(kErrorRemoteConnectFailed, "添加远端设备失败，连接远端失败");
      break;
    case 102:
      failure(kErrorRemoteOccupyRefused, "添加远端设备失败，因为不允许抢占");
      break;
    case 110:
      withDelegate([&](KXTaruMirrorToolDelegate& d) { d.deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(entry); });
      break;
    case 111:
      abnormal(kErrorRemoteLeft, "远端设备断开，从远端主动断开");
      break;
    case 112:
      if (wasCasting) abnormal(kErrorRemoteTakenOver, "远端设备断开，被其它设备抢占");
      break;
    case 113:
      if (wasCasting) abnormal(kErrorRemoteServerStopped, "远端设备断开，从服务器后台控制断开");
      break;
    case 114:
      if (wasCasting) abnormal(kErrorRemoteNotListed, "移除远端设备失败，因为不在接受端远端设备列表中");
      break;
    default:
      abnormal(kErrorRemoteUnknown, "远端设备断开，未知断开");
      break;
  }
}

void KXTaruMirrorTool::corvexPassthReverseSocketConnectBodyDic(const std::string&, const Dictionary& body) {
  const std::string* sm = body.at("sm").asString();
  // Remote adding counts as supported when the sm text contains "8,"; a missing or non-text sm
  // means not supported.
  const bool supportAddRemote = sm && sm->find("8,") != std::string::npos;
  ServiceModelPtr receiver = serviceModel_;
  withDelegate([&](KXTaruMirrorToolDelegate& d) { d.deskbeamPrepareCastReceivingDevice(receiver, supportAddRemote); });
}

void KXTaruMirrorTool::corvexPassthReverseSocketEventReverseControlBodyDic(const std::string& socketIp,
                                                                           const Dictionary& body) {
  const int64_t rcPort = body.at("rcPort").integerValue();
  const int64_t status = body.at("status").integerValue();
  // Only a non-zero port with status 0 connects the reverse-control socket, to the address the
  // message came from on that port.
  if (rcPort != 0 && status == 0) {
    reverseCtrlSocket()->connectToServerWithIp(socketIp, rcPort);
    return;
  }
  ZWNLOG_ERROR("Receive event reverse control Port startup failed %@", loggableReceived(Value(body)));
}

void KXTaruMirrorTool::corvexPassthReverseSocketResponseError(const std::string&, const Error& error) {
  ZWNLOG_INFO("%s %@", __func__, error);
}

// --- system mirroring --------------------------------------------------------

void KXTaruMirrorTool::publishServices() {
  ServiceModelPtr m = serviceModel_;
  std::optional<std::string> name, ip;
  std::optional<Dictionary> videoTXT, audioTXT;
  int64_t videoPort = 0, audioPort = 0;
  if (m) {
    // The receiver's name is published, or its code number when the name is missing or empty.
    name = hasText(m->name) ? m->name : m->codeNumber;
    ip = m->ipAddress;
    videoPort = m->taruPlayPort;
    audioPort = m->raopPort;
    if (m->taruPlayTxt) videoTXT = *m->taruPlayTxt;
    if (m->taruRaopTxt) audioTXT = *m->taruRaopTxt;
  }
  std::weak_ptr<KXTaruMirrorTool> weak = weak_from_this();
  // The answer belongs to this start only: a late one, after the start ended
  // and maybe another began, is only logged.
  const uint64_t serial = startSerial_;
  // Without a receiver, the services are published with absent values and zero ports.
  taruPlayManager()->publishTaruPlayServicesName(
      name, ip, videoPort, audioPort, videoTXT, audioTXT, [weak, serial](bool ok, std::optional<Error>) {
        ZWNLOG_INFO(ok ? "发布服务成功" : "发布服务失败");
        auto self = weak.lock();
        if (!self || !self->mirrorBlock_ || self->startSerial_ != serial) return;
        self->clearStartTimer();
        // Both answers complete the start with false; the error code tells a successful publish
        // from a failed one.
        self->completeStart(false, ok ? cocoaError(kErrorPublished, "dns发布成功,等待系统投屏")
                                      : cocoaError(kErrorPublishFailed, "dns发布失败"));
      });
}

void KXTaruMirrorTool::stopMirrorOrderFromReciverCompleteBlock(KXBoolErrorBlock completeBlock) {
  ServiceModelPtr m = serviceModel_;
  // The stop order needs an address and a corvex port; without them, the caller gets an error and
  // nothing is torn down.
  if (m && hasText(m->ipAddress) && m->corvexPort != 0) {
    stopMirrorOrderFromReciver(std::move(completeBlock));
    // Torn down at once; the order's answer completes the stop later.
    disconnect();
    return;
  }
  if (completeBlock) completeBlock(false, cocoaError(kErrorStopNoDevice, "缺少设备信息，需先通过投屏码请求"));
}

void KXTaruMirrorTool::stopMirrorOrderFromReciver(KXBoolErrorBlock completeBlock) {
  ServiceModelPtr m = serviceModel_;
  if (!m || m->corvexPort == 0 || !hasText(m->ipAddress)) {
    if (completeBlock)
      completeBlock(false, cocoaError(kErrorStopNoDevice, "关闭投屏失败，缺少设备信息，需先通过投屏码请求"));
    return;
  }
  Dictionary order{{"stage", Value("stop")}, {"media", Value("mirror")}};
  // Called once even if the sender answered twice.
  auto block = std::make_shared<KXBoolErrorBlock>(std::move(completeBlock));
  auto answer = [block](const std::optional<Dictionary>& reply, int64_t state) {
    if (*block) {
      KXBoolErrorBlock b = std::move(*block);
      *block = nullptr;
      // Only state 1 counts as success.
      if (state == 1) {
        b(true, std::nullopt);
      } else {
        b(false, cocoaError(kErrorStopOrderFailed, "关闭投屏失败，请求错误"));
      }
    }
    // Every answer is logged, including those after the completion already ran.
    ZWNLOG_INFO("state:%zd dict:%@", state, loggableReceived(reply ? Value(*reply) : Value()));
  };
  // With no sender injected, the default order sender is used.
  if (orderSender_) {
    orderSender_(*m->ipAddress, m->corvexPort, order, kStopOrderTimeoutSeconds, answer);
  } else {
    KXDefaultCorvexCastOrder(*m->ipAddress, m->corvexPort, order, kStopOrderTimeoutSeconds, answer);
  }
}

}  // namespace kx
