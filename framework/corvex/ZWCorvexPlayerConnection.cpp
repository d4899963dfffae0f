/*
 * Connects to a receiver over two sockets, and each socket callback starts the next step, so the
 * sequence runs through these delegate methods rather than inside one call.
 * connectWithInnerCorvexDeviceModel opens only the command socket. Its connect triggers the
 * player-information request. That reply copies the receiver's atv/etv/htv numbers onto both
 * sockets before pairing. The command socket's pairing reply opens the reverse socket on the same
 * address and port. The reverse pairing reply sends the reverse registration, and only its answer
 * sets connected and notifies the delegate. Sockets are created lazily and hold a weak
 * back-pointer to this object.
 */
#include "corvex/ZWCorvexPlayerConnection.h"

#include <cstdlib>

#include "base/format.h"
#include "foundation/KXMobClick.h"
#include "log/ZWNLog.h"

ZWCorvexPlayerConnection::ZWCorvexPlayerConnection(std::shared_ptr<ZWInnerCorvexDeviceModel> model,
                                                   std::weak_ptr<ZWCorvexPlayerConnectionDelegate> d)
    : deviceModel(std::move(model)), delegate(std::move(d)) {}

// Both sockets are closed before their owner is destroyed, so neither outlives the connection
// open.
ZWCorvexPlayerConnection::~ZWCorvexPlayerConnection() {
  disConnect();
  ZWNLOG_INFO("%s", "~ZWCorvexPlayerConnection");
}

bool ZWCorvexPlayerConnection::isConnected() const {
  // This checks the sockets, not the connected flag, so it can be true during pairing and
  // registration while connected is still false.
  return reverse_ && positive_ && reverse_->isConnect() && positive_->isConnect();
}

const std::shared_ptr<ZWCorvexPositiveSocket>& ZWCorvexPlayerConnection::corvexPositiveSocket() {
  // Created on first use. weak_from_this is empty unless this object is already owned by a
  // shared_ptr, so in that case the socket gets no usable back-pointer.
  if (!positive_) {
    positive_ = std::make_shared<ZWCorvexPositiveSocket>();
    positive_->connectionDelegate = weak_from_this();
  }
  return positive_;
}

const std::shared_ptr<ZWCorvexReverseSocket>& ZWCorvexPlayerConnection::corvexReverseSocket() {
  if (!reverse_) {
    reverse_ = std::make_shared<ZWCorvexReverseSocket>();
    reverse_->connectionDelegate = weak_from_this();
  }
  return reverse_;
}

void ZWCorvexPlayerConnection::disConnect() {
  // Only sockets that exist and are open are told to disconnect. The flag is cleared in every
  // case, so a repeat call or a call before any connect only clears the flag.
  if (positive_ && positive_->isConnect()) positive_->disconnectSocket();
  if (reverse_ && reverse_->isConnect()) reverse_->disconnectSocket();
  connected = false;
}

void ZWCorvexPlayerConnection::connect() { connectWithInnerCorvexDeviceModel(deviceModel); }

// Logs the error and hands it to the delegate if the delegate is still alive; with no live
// delegate it is only logged.
void ZWCorvexPlayerConnection::reportError(int64_t code, const std::string& text) {
  kx::Error error = kx::Error::make(kx::ZWCorvexConnectionErrorDomain, code, text);
  ZWNLOG_ERROR("%@", error);
  withDelegate([&](auto& d) { d.corvexPlayerConnectionOnError(*this, error); });
}

void ZWCorvexPlayerConnection::connectWithInnerCorvexDeviceModel(
    const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) {
  // Both failures return before startConnectDate or deviceModel change, so a rejected model leaves
  // the previous state intact.
  if (!model) return reportError(-2100, "deviceModel is nil!");
  if (!model->apkModel && !model->sdkModel) return reportError(-2100, "corvex service is nil!");
  // The local copy keeps the model alive for the whole call, even though the reference may be
  // deviceModel itself, which is reassigned on the next lines.
  auto keep = model;
  startConnectDate = std::chrono::steady_clock::now();
  deviceModel = keep;
  // Service path: any existing pair is dropped, and session id, screen code and uuid are copied
  // onto both sockets before any request is built. Only the command socket connects here; a
  // missing address becomes an empty string.
  if (keep->apkModel) {
    if (isConnected()) disConnect();
    for (ZWCorvexBaseSocket* s : {static_cast<ZWCorvexBaseSocket*>(corvexPositiveSocket().get()),
                                  static_cast<ZWCorvexBaseSocket*>(corvexReverseSocket().get())}) {
      s->sessionId = sessionId;
      s->screenCode = screenCode;
    }
    positive_->uuid = uuId;
    reverse_->uuid = uuId;
    positive_->connectToServerWithIp(keep->ipAddress.value_or(""), keep->apkModel->corvexport);
    return;
  }
  // The version text is parsed with atof, and a missing or non-numeric version gives 0. Example:
  // "2.9" is below 3, so error -2101 is raised and the elapsed time since startConnectDate is
  // reported with three decimals, such as "1.234".
  const auto& version = keep->sdkModel->version;
  double v = version ? std::atof(version->c_str()) : 0;
  if (v < 3) {
    reportError(-2101, "TV device is lower, please update!");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *startConnectDate).count();
    KXMobClick::shareInstance().reportConnWithSn("1", kx::format("%.3f", seconds), "0", "2101");
  }
  // 3 and above: this sender has no way to such a receiver; nothing happens.
}

void ZWCorvexPlayerConnection::corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string&,
                                                                     uint16_t) {
  // The two sockets are told apart by address. The command socket first asks for player
  // information, while the reverse socket goes straight to pairing.
  if (&socket == positive_.get()) {
    positive_->corvexPlayerInfo();
  } else if (&socket == reverse_.get()) {
    reverse_->corvexSetup();
  }
}

void ZWCorvexPlayerConnection::corvexPositiveSocketPlayerInfoReply(ZWCorvexPositiveSocket& socket,
                                                                    const std::optional<kx::Value>& body) {
  // apk is null when there is no model or no service description. In that case only the sockets'
  // numbers are updated.
  auto apk = deviceModel ? deviceModel->apkModel : nullptr;
  struct Field {
    const char* key;
    std::optional<std::string> ZWInnerCorvexServiceModel::*text;
    int64_t ZWCorvexBaseSocket::*number;
  };
  // The member-pointer table lets one loop write each key both as text into the service model and
  // as an integer into both sockets. Example: body {"atv": 5} sets apk->atv to "5" and atvInt = 5
  // on each socket. A missing, zero or absent value leaves the earlier values untouched.
  static const Field fields[] = {{"atv", &ZWInnerCorvexServiceModel::atv, &ZWCorvexBaseSocket::atvInt},
                                 {"etv", &ZWInnerCorvexServiceModel::etv, &ZWCorvexBaseSocket::etvInt},
                                 {"htv", &ZWInnerCorvexServiceModel::htv, &ZWCorvexBaseSocket::htvInt}};
  for (const auto& f : fields) {
    int64_t n = body ? (*body)[f.key].integerValue() : 0;
    if (n == 0) continue;
    if (apk) (*apk).*(f.text) = kx::format("%zd", n);
    (*corvexPositiveSocket()).*(f.number) = n;
    (*corvexReverseSocket()).*(f.number) = n;
  }
  // Pairing starts whatever the body held, even when it had none.
  socket.corvexSetup();
}

void ZWCorvexPlayerConnection::corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& socket) {
  // Once the command socket is paired, the reverse socket, created here if needed, connects to the
  // same address and port. Once the reverse socket is paired, it sends the registration.
  if (&socket == positive_.get()) {
    corvexReverseSocket()->connectToServerWithIp(positive_->ipAddress(), positive_->port());
  } else if (&socket == reverse_.get()) {
    reverse_->corvexReverse();
  }
}

void ZWCorvexPlayerConnection::corvexReverseSocketReverseReply(ZWCorvexReverseSocket&,
                                                                const std::optional<kx::Value>&) {
  // This is the only place connected becomes true. The model is copied so the delegate gets this
  // pointer even if it reassigns deviceModel during the call.
  connected = true;
  auto model = deviceModel;
  withDelegate([&](auto& d) { d.corvexPlayerConnectionDidConnectToDevice(*this, model); });
}

void ZWCorvexPlayerConnection::corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) {
  // Either socket dropping clears the flag, but the delegate hears of a disconnect only for the
  // command socket.
  connected = false;
  if (&socket == positive_.get()) {
    auto model = deviceModel;
    withDelegate([&](auto& d) { d.corvexPlayerConnectionDisConnectToDevice(*this, model); });
  }
}

void ZWCorvexPlayerConnection::corvexBaseSocketOnError(ZWCorvexBaseSocket&, const kx::Error& error) {
  // self keeps this object alive through the delegate call and disConnect, even if the delegate
  // drops its last reference meanwhile.
  auto self = shared_from_this();
  withDelegate([&](auto& d) { d.corvexPlayerConnectionOnError(*this, error); });
  disConnect();
}
