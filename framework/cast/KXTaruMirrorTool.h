#pragma once
// KXTaruMirrorTool: the mirroring controller. It runs one cast at a time from
// this machine to a meeting-room receiver: for each start it opens a Corvex
// connection session to the receiver and, once the session and its
// passthrough channel are up, either starts the mirror session (screen and
// sound) or, with system mirroring, publishes the receiver locally so that
// the system's own screen mirroring can reach it. It also keeps the extra
// receivers that the main receiver relays the cast to, follows the main
// receiver's reports on them and on this machine's own cast, starts reverse
// control when the receiver offers it, and sends the stop order of a
// system-mirroring cast.
//
// Outcome of a start: its completion is called exactly once - YES once the
// cast streams (after isMirroring became YES), NO with the reason otherwise:
// 4000 another start pending, 4005 already casting, 4007 the chosen window is
// not castable, 4004 no receiver given (checked at once); 4001 when the
// 10-second start timer fires first (every failure of the sessions ends this
// way, after a teardown at once), 4003 when the receiver refuses to be taken
// over, 4008 when it refuses the cast, 4048/4047 once a system-mirroring
// publication was answered. The running state is isMirroring (observable,
// old and new value).
//
// Threads: every operation is called on the framework's main run loop, and
// every completion and delegate call is made there. The one exception is
// mirrorSuccessful, which the mirror session may reach from its capture
// thread: it queues the state change and the completion on the main loop,
// and they apply only when no teardown ran in between (a cast stopped
// meanwhile must not read as casting).
//
// Parts it drives are reached through makers (KXTaruMirrorToolPorts.h):
// the connection and mirror sessions and the reverse-control socket are made
// on first use and kept for the life of the controller; a teardown closes
// them, the next cast reuses them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/observable.h"
#include "base/run_loop.h"
#include "base/value.h"
#include "cast/KXTaruMirrorToolPorts.h"

namespace kx {

class KXServiceModel;

// Told about the extra receivers, on the main run loop. Every method is
// optional (an empty default body); the delegate is held weakly.
class KXTaruMirrorToolDelegate {
 public:
  virtual ~KXTaruMirrorToolDelegate() = default;
  // The receiver's passthrough connect answer: whether it relays to extra receivers.
  virtual void deskbeamPrepareCastReceivingDevice(const std::shared_ptr<KXServiceModel>& receiver,
                                                  bool supportAddRemote) {
    (void)receiver, (void)supportAddRemote;
  }
  virtual void deskbeamAddRemoteDeviceCastSuccessful(const std::shared_ptr<KXServiceModel>& remote) { (void)remote; }
  // 4108, 4109.
  virtual void deskbeamAddRemoteDeviceCastFailure(const std::shared_ptr<KXServiceModel>& remote, const Error& error) {
    (void)remote, (void)error;
  }
  virtual void deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(
      const std::shared_ptr<KXServiceModel>& remote) {
    (void)remote;
  }
  // 4110 to 4114.
  virtual void deskbeamRemoteDeviceCastAbnormalDisconnect(const std::shared_ptr<KXServiceModel>& remote,
                                                          const Error& error) {
    (void)remote, (void)error;
  }
};

class KXTaruMirrorTool : public KXTaruSessionEvents, public std::enable_shared_from_this<KXTaruMirrorTool> {
 public:
  using ServiceModelPtr = std::shared_ptr<KXServiceModel>;
  using ServiceModelArray = std::vector<ServiceModelPtr>;

  // Error codes (domain NSCocoaErrorDomain, text under "errorInfo").
  enum : int64_t {
    kErrorBusy = 4000,
    kErrorTimeout = 4001,
    kErrorOccupyAllowed = 4002,
    kErrorOccupyRefused = 4003,
    kErrorNoReceiver = 4004,
    kErrorAlreadyMirroring = 4005,
    kErrorAlreadyStopped = 4006,
    kErrorWindowNotCastable = 4007,
    kErrorCastNotAllowed = 4008,
    kErrorPublishFailed = 4047,
    kErrorPublished = 4048,
    kErrorStopNoDevice = 4049,
    kErrorStopOrderFailed = 4050,
    kErrorRemoteModelMissing = 4105,
    kErrorRemoteModelInvalid = 4106,
    kErrorRemoteAlreadyListed = 4107,
    kErrorRemoteConnectFailed = 4108,
    kErrorRemoteOccupyRefused = 4109,
    kErrorRemoteNotListed = 4110,
    kErrorRemoteTakenOver = 4111,
    kErrorRemoteLeft = 4112,
    kErrorRemoteServerStopped = 4113,
    kErrorRemoteUnknown = 4114,
  };
  static constexpr double kStartTimeoutSeconds = 10.0;
  static constexpr double kStopOrderTimeoutSeconds = 15.0;

  // The process's controller, made on first use and never destroyed.
  static KXTaruMirrorTool& sharedTaruMirrorTool();
  // A controller of its own, on the given loop (tests; the process uses the
  // shared one on the main loop).
  static std::shared_ptr<KXTaruMirrorTool> create(RunLoop& loop = RunLoop::main());
  ~KXTaruMirrorTool() override;

  // Makers of the parts it drives; set before the part is first used (each
  // part is made once and kept). Null restores the process default.
  void setConnectionSessionMaker(KXTaruConnectionSessionMaker maker);
  void setMirrorSessionMaker(KXTaruMirrorSessionMaker maker);
  void setTaruPlayPublisherMaker(KXTaruPlayPublisherMaker maker);
  void setReverseCtrlClientMaker(KXReverseCtrlClientMaker maker);
  void setCorvexCastOrderSender(KXCorvexCastOrderSender sender);

  // --- properties ---
  // YES while a cast runs (set by the mirror success, cleared by the teardown).
  bool isMirroring() const { return isMirroring_.get(); }
  // Observers get (old, new) on the main run loop, after the change.
  Observable<bool>::Token observeIsMirroring(Observable<bool>::Observer observer) {
    return isMirroring_.observe(std::move(observer));
  }
  void removeIsMirroringObserver(Observable<bool>::Token token) { isMirroring_.removeObserver(token); }

  bool isSystemMirroring() const { return isSystemMirroring_; }
  void setIsSystemMirroring(bool on) { isSystemMirroring_ = on; }
  // The main receiver of the current or last cast.
  const ServiceModelPtr& serviceModel() const { return serviceModel_; }
  int64_t mirScreenId() const { return mirScreenId_; }
  // Also passes the value at once to the mirror session (made if needed).
  void setMirScreenId(int64_t screenId);
  bool isOpenUdpSend() const { return isOpenUdpSend_; }
  void setIsOpenUdpSend(bool on) { isOpenUdpSend_ = on; }
  bool isOccupyCast() const { return isOccupyCast_; }
  void setIsOccupyCast(bool on) { isOccupyCast_ = on; }
  int64_t defVolume() const { return defVolume_; }
  void setDefVolume(int64_t volume) { defVolume_ = volume; }
  // The sender's user information: "userId" and "department" (texts).
  Dictionary& infoDic() { return infoDic_; }
  bool suspended() const { return suspended_; }
  // Pauses (YES) or resumes the mirror session (made if needed).
  void setSuspended(bool on);
  int64_t audioModel() const { return audioModel_; }
  void setAudioModel(int64_t model) { audioModel_ = model; }
  std::weak_ptr<KXTaruMirrorToolDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<KXTaruMirrorToolDelegate> delegate) { delegate_ = std::move(delegate); }
  // Extra receivers asked for, and those the main receiver reports as casting.
  ServiceModelArray& allAddRemoteDeviceAry() { return allAddRemoteDeviceAry_; }
  ServiceModelArray& allCastingRemoteDeviceAry() { return allCastingRemoteDeviceAry_; }
  // The publisher in use (made on first use); the facade withdraws the
  // published records through it before every start and stop.
  std::shared_ptr<KXTaruPlayPublisher> taruPlayManager();

  // --- operations ---
  // Rebuilds and returns the castable-window list (main screen first).
  Array searchCanMirAllAppWindowInfo();
  const Array& appWindowList() const { return appWindowList_; }

  void startMirrorTvWith(const ServiceModelPtr& receiver, KXBoolErrorBlock completeBlock);
  void stopMirrorCompleteBlock(KXBoolErrorBlock completeBlock = nullptr);
  void stopMirrorOrderFromReciverCompleteBlock(KXBoolErrorBlock completeBlock = nullptr);
  void stopMirrorOrderFromReciver(KXBoolErrorBlock completeBlock = nullptr);

  // The out-error is written only on failure.
  void addCastRemoteDevice(const ServiceModelPtr& receiver, std::optional<Error>* error = nullptr);
  Array getPassthServiceInfoAryWithServiceModelAry(const ServiceModelArray& receivers) const;
  void removeCastRemoteDevice(const ServiceModelPtr& receiver, std::optional<Error>* error = nullptr);
  void removeAllCastRemoteDevice();

  void mirrorTimeout();
  void publishServices();
  void responseCastingOccupy(bool allowed);
  void responseCastingNoAllowCast();
  void remoteDeviceCastUpdateState(int64_t state, int64_t reason, const std::string& remoteDeviceIp);
  // Any thread.
  void mirrorSuccessful();
  // The teardown.
  void disconnect();

  // Whether a start is pending (its completion not yet called).
  bool isStartPending() const { return static_cast<bool>(mirrorBlock_); }

  // --- session events (KXTaruSessionEvents) ---
  void innerNewCorvexConnectionOnError(const Error& error) override;
  void innerNewCorvexConnectionDidConnectToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override;
  void innerNewCorvexConnectionDisConnectToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override;
  void corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(const std::string& socketIp,
                                                                const Value& data) override;
  void corvexPassthReverseSocketResponseError(const std::string& socketIp, const Error& error) override;
  void corvexPassthReverseSocketConnectBodyDic(const std::string& socketIp, const Dictionary& body) override;
  void corvexPassthReverseSocketEventReverseControlBodyDic(const std::string& socketIp,
                                                           const Dictionary& body) override;
  void innerNewCorvexMirrorOnError(const Error& error) override;
  void innerNewCorvexMirrorDidMirrorToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override;
  void innerNewCorvexMirrorDisMirrorToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override;

  // The parts, made on first use.
  std::shared_ptr<KXTaruConnectionSession> corvexConnection();
  std::shared_ptr<KXTaruMirrorSession> corvexMirror();
  std::shared_ptr<KXReverseCtrlClient> reverseCtrlSocket();

 private:
  struct Private {};

 public:
  KXTaruMirrorTool(Private, RunLoop& loop);

 private:
  void completeStart(bool ok, std::optional<Error> error);
  void clearStartTimer();
  bool sessionConnected() const;
  void sendRelayList(const ServiceModelArray& receivers, int64_t msgType);
  template <class F>
  void withDelegate(F&& fn) {
    if (auto d = delegate_.lock()) fn(*d);
  }

  RunLoop& loop_;
  Observable<bool> isMirroring_{false};
  bool isSystemMirroring_ = false;
  ServiceModelPtr serviceModel_;
  int64_t mirScreenId_ = 0;
  bool isOpenUdpSend_ = false;
  bool isOccupyCast_ = false;
  int64_t defVolume_ = 0;
  Dictionary infoDic_;
  bool suspended_ = false;
  int64_t audioModel_ = 0;
  std::weak_ptr<KXTaruMirrorToolDelegate> delegate_;
  ServiceModelArray allAddRemoteDeviceAry_;
  ServiceModelArray allCastingRemoteDeviceAry_;

  KXBoolErrorBlock mirrorBlock_;
  // Mirrors "mirrorBlock_ is set" for mirrorSuccessful on other threads.
  std::atomic<bool> startPending_{false};
  // Counts teardowns; a success queued from another thread applies only when
  // no teardown ran between its report and its turn on the main loop.
  std::atomic<uint64_t> teardowns_{0};
  // Counts accepted starts; a publication answer applies only to its own start.
  uint64_t startSerial_ = 0;
  std::shared_ptr<Timer> mirrorResultTimer_;
  Array appWindowList_;

  KXTaruConnectionSessionMaker connectionMaker_;
  KXTaruMirrorSessionMaker mirrorMaker_;
  KXTaruPlayPublisherMaker publisherMaker_;
  KXReverseCtrlClientMaker reverseMaker_;
  KXCorvexCastOrderSender orderSender_;
  std::shared_ptr<KXTaruConnectionSession> corvexConnection_;
  std::shared_ptr<KXTaruMirrorSession> corvexMirror_;
  std::shared_ptr<KXReverseCtrlClient> reverseCtrlSocket_;
  std::shared_ptr<KXTaruPlayPublisher> publisher_;
};

}  // namespace kx

using kx::KXTaruMirrorTool;
using kx::KXTaruMirrorToolDelegate;
