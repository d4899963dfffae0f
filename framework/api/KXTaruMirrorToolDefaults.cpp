// The parts the mirroring controller drives when nothing else was chosen:
// the real connection and mirror sessions (adapted to the controller's
// ports), the receiver order sender, the reverse-control socket, and the
// process's publisher. This wiring lives in api/, above every part it builds:
// the controller (cast/) knows only its ports, which discovery/ and reverse/
// implement.
#include <memory>

#include "base/run_loop.h"
#include "cast/KXGetTVDevicePorts.h"
#include "cast/KXTaruMirrorToolPorts.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "discovery/KXTaruPlayManager.h"
#include "log/ZWNLog.h"
#include "mirror/ZWInnerNewCorvexMirror.h"
#include "reverse/KXReverseCtrlSocket.h"

namespace kx {

namespace {

// The connection session and both passthrough sockets report to this
// adapter, which passes every report on to the controller.
class CorvexConnectionSession final : public KXTaruConnectionSession,
                                      public ZWInnerNewCorvexConnectionDelegate,
                                      public ZWCorvexPassthPositiveSocketControlDelegate,
                                      public ZWCorvexPassthReverseSocketControlDelegate,
                                      public std::enable_shared_from_this<CorvexConnectionSession> {
 public:
  // The adapter holds the controller's event sink only weakly, so a live session never keeps the
  // controller alive; once the sink is gone, every report below is dropped.
  explicit CorvexConnectionSession(std::weak_ptr<KXTaruSessionEvents> events) : events_(std::move(events)) {}
  // Needs the object to be owned by a shared_ptr already, because shared_from_this is used here
  // and in takePassthControl; the factory functions below call it right after make_shared for that
  // reason.
  void init() {
    connection_ = std::make_shared<ZWInnerNewCorvexConnection>();
    // The connection holds this adapter only weakly while the adapter owns the connection
    // strongly, so the two never form an ownership cycle.
    connection_->delegate = std::weak_ptr<ZWInnerNewCorvexConnectionDelegate>(shared_from_this());
    // The passthrough sockets report here from the start: the receiver's
    // connect answer may come in right behind the reply that brings the
    // channel up, before connection-up has been handled.
    takePassthControl();
  }

  // Until init has run, connection_ is null and this and every other forwarding call would
  // dereference it.
  void connectWithInnerCorvexDeviceModel(const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) override {
    connection_->connectWithInnerCorvexDeviceModel(model);
  }
  bool isConnected() const override { return connection_->isConnected(); }
  void disConnect() override { connection_->disConnect(); }
  // Both sockets get this adapter as their control delegate; calling it again re-points them here,
  // replacing whatever delegate they held in between.
  void takePassthControl() override {
    auto self = shared_from_this();
    positive()->controlDelegate = std::weak_ptr<ZWCorvexPassthPositiveSocketControlDelegate>(self);
    reverse()->controlDelegate = std::weak_ptr<ZWCorvexPassthReverseSocketControlDelegate>(self);
  }
  // The identifier is stored on the positive socket only; the reverse socket never receives it.
  void setUuId(const std::optional<std::string>& uuId) override { positive()->uuId = uuId; }
  void passthUserInfoJobNum(const std::optional<std::string>& jobNum,
                            const std::optional<std::string>& department) override {
    positive()->passthUserInfoJobNum(jobNum, department);
  }
  // msgType is passed through untouched; this adapter attaches no meaning to it.
  void passthOfficeRemoteDeviceAry(const std::optional<Array>& devices, int64_t msgType) override {
    positive()->passthOfficeRemoteDeviceAry(devices, msgType);
  }
  void passthEventReverseControl() override { positive()->passthEventReverseControl(); }
  std::shared_ptr<ZWInnerNewCorvexConnection> innerConnection() override { return connection_; }

  // ZWInnerNewCorvexConnectionDelegate
  void innerNewCorvexConnectionOnError(ZWInnerNewCorvexConnection&, const Error& error) override {
    // lock() yields null once the controller's sink has been destroyed, so a late error after
    // teardown is silently ignored rather than crashing.
    if (auto e = events_.lock()) e->innerNewCorvexConnectionOnError(error);
  }
  void innerNewCorvexConnectionDidConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override {
    if (auto e = events_.lock()) e->innerNewCorvexConnectionDidConnectToDevice(device);
  }
  void innerNewCorvexConnectionDisConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override {
    if (auto e = events_.lock()) e->innerNewCorvexConnectionDisConnectToDevice(device);
  }

  // ZWCorvexPassthReverseSocketControlDelegate (the positive socket's errors
  // reach no handler, as the controller registers without handling them).
  void corvexPassthReverseSocketResponseError(ZWCorvexPassthReverseSocket& socket, const Error& error) override {
    // Each reverse-socket report carries the sending socket's IP address, which lets the
    // controller tell which receiver the answer came from.
    if (auto e = events_.lock()) e->corvexPassthReverseSocketResponseError(socket.ipAddress(), error);
  }
  void corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(ZWCorvexPassthReverseSocket& socket,
                                                                const Value& data) override {
    if (auto e = events_.lock()) e->corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(socket.ipAddress(), data);
  }
  // The receiver's connect answer lands here; because init registered this adapter early, it is
  // forwarded even if it arrives before connection-up is handled.
  void corvexPassthReverseSocketConnectBodyDic(ZWCorvexPassthReverseSocket& socket, const Dictionary& body) override {
    if (auto e = events_.lock()) e->corvexPassthReverseSocketConnectBodyDic(socket.ipAddress(), body);
  }
  void corvexPassthReverseSocketEventReverseControlBodyDic(ZWCorvexPassthReverseSocket& socket,
                                                           const Dictionary& body) override {
    if (auto e = events_.lock()) e->corvexPassthReverseSocketEventReverseControlBodyDic(socket.ipAddress(), body);
  }

 private:
  // Looked up through the connection on every call rather than cached, so it always reaches
  // whichever positive socket the passthrough connection currently holds.
  const std::shared_ptr<ZWCorvexPassthPositiveSocket>& positive() {
    return connection_->passthConnection()->passthPositiveSocket();
  }
  const std::shared_ptr<ZWCorvexPassthReverseSocket>& reverse() {
    return connection_->passthConnection()->passthReverseSocket();
  }

  std::weak_ptr<KXTaruSessionEvents> events_;
  std::shared_ptr<ZWInnerNewCorvexConnection> connection_;
};

// Same pattern as the connection adapter: owns the mirror strongly, is its weak delegate, and
// forwards its three reports to the weakly held controller sink.
class CorvexMirrorSession final : public KXTaruMirrorSession,
                                  public ZWInnerNewCorvexMirrorDelegate,
                                  public std::enable_shared_from_this<CorvexMirrorSession> {
 public:
  explicit CorvexMirrorSession(std::weak_ptr<KXTaruSessionEvents> events) : events_(std::move(events)) {}
  void init() {
    // The mirror is built through its own create() factory instead of make_shared; setting the
    // delegate right after means no report can fire before an observer exists.
    mirror_ = ZWInnerNewCorvexMirror::create();
    mirror_->delegate = std::weak_ptr<ZWInnerNewCorvexMirrorDelegate>(shared_from_this());
  }

  Dictionary& infoDic() override { return mirror_->infoDic(); }
  void setConnection(const std::shared_ptr<KXTaruConnectionSession>& connection) override {
    // A null session detaches the mirror by passing nullptr; otherwise the mirror is handed the
    // session's inner connection, so any connection session given here must return a usable
    // innerConnection().
    mirror_->setConnection(connection ? connection->innerConnection() : nullptr);
  }
  void startMirror() override { mirror_->startMirror(); }
  void stop() override { mirror_->stop(); }
  void suspend() override { mirror_->suspend(); }
  void continues() override { mirror_->continues(); }
  void setMirrorScreenId(int64_t screenId) override { mirror_->setMirrorScreenId(screenId); }

  void innerNewCorvexMirrorOnError(ZWInnerNewCorvexMirror&, const Error& error) override {
    if (auto e = events_.lock()) e->innerNewCorvexMirrorOnError(error);
  }
  void innerNewCorvexMirrorDidMirrorToDevice(ZWInnerNewCorvexMirror&,
                                             const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override {
    if (auto e = events_.lock()) e->innerNewCorvexMirrorDidMirrorToDevice(device);
  }
  void innerNewCorvexMirrorDisMirrorToDevice(ZWInnerNewCorvexMirror&,
                                             const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override {
    if (auto e = events_.lock()) e->innerNewCorvexMirrorDisMirrorToDevice(device);
  }

 private:
  std::weak_ptr<KXTaruSessionEvents> events_;
  std::shared_ptr<ZWInnerNewCorvexMirror> mirror_;
};

}  // namespace

// Builds, initialises and returns the adapter in one step; returning a session without init would
// leave connection_ null.
std::shared_ptr<KXTaruConnectionSession> KXMakeDefaultTaruConnectionSession(std::weak_ptr<KXTaruSessionEvents> events) {
  auto session = std::make_shared<CorvexConnectionSession>(std::move(events));
  session->init();
  return session;
}

// Same two-step construction as the connection session, for the same shared_from_this requirement
// in init.
std::shared_ptr<KXTaruMirrorSession> KXMakeDefaultTaruMirrorSession(std::weak_ptr<KXTaruSessionEvents> events) {
  auto session = std::make_shared<CorvexMirrorSession>(std::move(events));
  session->init();
  return session;
}

// Returns the process-wide shared manager, so every caller receives the same publisher instance
// rather than a new one.
std::shared_ptr<KXTaruPlayPublisher> KXDefaultTaruPlayPublisher() {
  return KXTaruPlayManager::sharedManager();
}

// Unlike the publisher, each call creates a fresh reverse-control socket owned by the caller.
std::shared_ptr<KXReverseCtrlClient> KXMakeDefaultReverseCtrlClient() {
  return std::make_shared<KXReverseCtrlSocket>();
}

// Forwards unchanged to the static cast order on KXGetTVDevicePorts; the callback is moved in, so
// this function keeps no reference to it after returning.
void KXDefaultCorvexCastOrder(const std::string& ip, int64_t port, const Dictionary& infoDic, double timeout,
                              KXCorvexCastAnswer callBack) {
  KXGetTVDevicePorts::corvexCastWithIP(ip, port, infoDic, timeout, std::move(callBack));
}

}  // namespace kx
