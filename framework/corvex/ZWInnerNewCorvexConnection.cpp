/*
 * Runs one Corvex session: connectWithInnerCorvexDeviceModel checks the receiver and opens the
 * connect socket. The socket's callbacks send the connect message, remember the receiver's MAC,
 * report timing and open the passthrough channel with the same session id, and the delegate hears
 * of success only from the passthrough callback. disConnect asks the receiver to disconnect and
 * arms a timer that closes the socket locally if no reply comes. Both sockets are made lazily with
 * a weak back reference, so the session must be owned by a shared_ptr.
 */
#include "corvex/ZWInnerNewCorvexConnection.h"

#include <cstdlib>

#include "base/settings.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/KXCastNetworkTool.h"
#include "foundation/KXMobClick.h"
#include "log/ZWNLog.h"

KX_PROTOCOL_DEFAULT(corvexDisconnectGrace, "corvex.disconnectGraceSeconds", kx::Value(2.0),
                    "Seconds a session waits for the receiver to answer its disconnect request before it closes "
                    "the main connection itself.");

namespace {
double disconnectGraceSetting() {
  kx::Value v = kx::protocolSetting("corvex.disconnectGraceSeconds");
  // A non-number, or a value of 0 or below, falls back to 2 seconds.
  double s = v.isNumber() ? v.doubleValue() : 2.0;
  return s > 0 ? s : 2.0;
}
}  // namespace

ZWInnerNewCorvexConnection::ZWInnerNewCorvexConnection(std::shared_ptr<ZWInnerCorvexDeviceModel> model,
                                                       std::weak_ptr<ZWInnerNewCorvexConnectionDelegate> d)
    : deviceModel(std::move(model)), delegate(std::move(d)), disconnectGraceSeconds(disconnectGraceSetting()) {}

ZWInnerNewCorvexConnection::~ZWInnerNewCorvexConnection() {
  // disConnect sends the disconnect request, then its fallback timer is cancelled at once and the
  // socket is closed directly.
  disConnect();
  stopDisconnectTimer();
  if (connectSocket_) connectSocket_->disconnectSocket();
}

std::shared_ptr<ZWInnerNewCorvexConnection> ZWInnerNewCorvexConnection::create() {
  // Each call starts a lookup; the session has no model or delegate, so set them before connect.
  auto session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, std::weak_ptr<ZWInnerNewCorvexConnectionDelegate>());
  getHost();
  return session;
}

void ZWInnerNewCorvexConnection::getHost() {
  // Runs in the background on the URL session; its query values are
  // percent-encoded and the address, which carries the access token, is
  // never logged.
  KXCastNetworkTool::requestIMServerHost();
}

const std::shared_ptr<ZWCorvexConnectSocket>& ZWInnerNewCorvexConnection::corvexConnectSocket() {
  if (!connectSocket_) {
    connectSocket_ = std::make_shared<ZWCorvexConnectSocket>();
    // weak_from_this is empty unless a shared_ptr already owns the session.
    connectSocket_->connectionDelegate = std::weak_ptr<ZWCorvexConnectSocketConnectionDelegate>(weak_from_this());
  }
  return connectSocket_;
}

const std::shared_ptr<ZWCorvexPassthConnection>& ZWInnerNewCorvexConnection::passthConnection() {
  if (!passth_) {
    passth_ = std::make_shared<ZWCorvexPassthConnection>(
        nullptr, std::weak_ptr<ZWCorvexPassthConnectionDelegate>(weak_from_this()));
  }
  return passth_;
}

bool ZWInnerNewCorvexConnection::isConnected() const { return connectSocket_ && connectSocket_->isConnect(); }

void ZWInnerNewCorvexConnection::reportError(int64_t code, const std::string& text) {
  kx::Error error = kx::Error::make(kx::ZWCorvexConnectionErrorDomain, code, text);
  ZWNLOG_ERROR("%@", error);
  withDelegate([&](auto& d) { d.innerNewCorvexConnectionOnError(*this, error); });
}

void ZWInnerNewCorvexConnection::reportConnection(const char* status, const std::optional<std::string>& errorType) {
  double seconds = 0;
  if (startConnectDate)
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *startConnectDate).count();
  // Elapsed seconds are written with three decimals, so 1.23456 becomes "1.235", and 0 is sent
  // when no attempt has started.
  KXMobClick::shareInstance().reportConnWithSn("6", kx::format("%.3f", seconds), std::string(status), errorType);
}

void ZWInnerNewCorvexConnection::connect() { connectWithInnerCorvexDeviceModel(deviceModel); }

void ZWInnerNewCorvexConnection::connectWithInnerCorvexDeviceModel(
    const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) {
  // The model is rejected before any state changes, so deviceModel keeps its previous value.
  if (auto refusal = ZWInnerCorvexDeviceModel::connectRefusal(model)) {
    reportError(-2100, *refusal);
    return;
  }
  auto self = shared_from_this();
  startConnectDate = std::chrono::steady_clock::now();
  deviceModel = model;
  if (model->apkModel) {
    // The timer this arms is cancelled right below, since the new connect supersedes it.
    if (isConnected()) disConnect();
    // A connect replaces whatever a pending disconnect was waiting for.
    stopDisconnectTimer();
    // Each attempt gets a fresh id, and the passthrough channel later gets the same one.
    sessionId_ = KXCastFoundationTool::getSessionID();
    corvexConnectSocket()->sessionId = sessionId_;
    connectSocket_->connectToServerWithIp(model->ipAddress.value_or(""), model->apkModel->corvexport);
    return;
  }
  // Only a receiver SDK service: this sender cannot cast to it. Older ones are
  // told to update; newer ones get the same error rather than no answer.
  double version = std::strtod(model->sdkModel->version.value_or("0").c_str(), nullptr);
  if (version < 3) {
    reportError(-2101, "TV device is lower, please update!");
    reportConnection("0", std::string("2101"));
  } else {
    reportError(-2101, "receiver has no Corvex app service to connect to!");
  }
}

void ZWInnerNewCorvexConnection::disConnect() {
  if (connectSocket_ && connectSocket_->isConnect()) {
    connectSocket_->corvexDisconnect();
    // A receiver that never answers would keep the main connection (and its
    // heartbeat) alive: close it ourselves after a grace period.
    stopDisconnectTimer();
    // The timer captures the socket weakly, so it does not keep the socket alive and closes it
    // only if it is still connected when the grace period ends.
    std::weak_ptr<ZWCorvexConnectSocket> weakSocket = connectSocket_;
    disconnectTimer_ = kx::RunLoop::main().scheduleTimer(disconnectGraceSeconds, false, [weakSocket](kx::Timer&) {
      if (auto s = weakSocket.lock(); s && s->isConnect()) {
        ZWNLOG_INFO("Corvex主连接--断开连接未收到回复,本地关闭");
        s->disconnectSocket();
      }
    });
  }
  if (auto player = playerConnection.lock(); player && player->isConnected()) player->disConnect();
  // The passthrough channel closes right away without waiting for the receiver.
  if (passth_ && passth_->isConnected()) passth_->disConnect();
}

void ZWInnerNewCorvexConnection::stopDisconnectTimer() {
  // This does nothing when no timer is armed, so callers use it unconditionally.
  if (disconnectTimer_) {
    disconnectTimer_->invalidate();
    disconnectTimer_.reset();
  }
}

// --- connect socket ----------------------------------------------------------

void ZWInnerNewCorvexConnection::corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket&, const std::string&,
                                                                       uint16_t) {
  corvexConnectSocket()->corvexConnect();
}

void ZWInnerNewCorvexConnection::corvexConnectSocketConnectSucceedReply(ZWCorvexConnectSocket&) {
  auto self = shared_from_this();
  // A missing or empty MAC removes the stored one instead of keeping a stale value.
  if (deviceModel && deviceModel->devicemac && !deviceModel->devicemac->empty())
    kx::Settings::standard().set("KXHistoricalConnectionMac", kx::Value(*deviceModel->devicemac));
  else
    kx::Settings::standard().remove("KXHistoricalConnectionMac");
  reportConnection("1", std::nullopt);
  passthConnection()->sessionId = sessionId_;
  passth_->connectWithInnerCorvexDeviceModel(deviceModel);
}

void ZWInnerNewCorvexConnection::corvexConnectSocketDisconnectReply(ZWCorvexConnectSocket&) {
  // The receiver answered in time, so the fallback timer is no longer needed.
  stopDisconnectTimer();
  corvexConnectSocket()->disconnectSocket();
}

void ZWInnerNewCorvexConnection::corvexBaseSocketOnError(ZWCorvexBaseSocket&, const kx::Error& error) {
  auto self = shared_from_this();
  withDelegate([&](auto& d) { d.innerNewCorvexConnectionOnError(*this, error); });
  corvexConnectSocket()->disconnectSocket();
}

void ZWInnerNewCorvexConnection::corvexBaseSocketDisconnect(ZWCorvexBaseSocket&) {
  auto self = shared_from_this();
  stopDisconnectTimer();
  // Any loss of the main connection also drops the passthrough channel.
  withDelegate([&](auto& d) { d.innerNewCorvexConnectionDisConnectToDevice(*this, deviceModel); });
  if (passth_ && passth_->isConnected()) passth_->disConnect();
}

// --- passthrough channel -----------------------------------------------------

void ZWInnerNewCorvexConnection::corvexPassthConnectionOnError(ZWCorvexPassthConnection&, const kx::Error& error) {
  // Passthrough errors are forwarded but leave the main connection open.
  withDelegate([&](auto& d) { d.innerNewCorvexConnectionOnError(*this, error); });
}

void ZWInnerNewCorvexConnection::corvexPassthConnectionDidConnectToDevice(
    ZWCorvexPassthConnection&, const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  // The session's own deviceModel is reported, not the one the channel passed.
  withDelegate([&](auto& d) { d.innerNewCorvexConnectionDidConnectToDevice(*this, deviceModel); });
}

// A passthrough-only disconnect is not reported; the delegate hears only of the main connection's
// loss.
void ZWInnerNewCorvexConnection::corvexPassthConnectionDisConnectToDevice(
    ZWCorvexPassthConnection&, const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {}
