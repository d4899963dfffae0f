/*
 * Runs one cast session to a receiver. A command socket drives the set-up: on connect it asks for
 * player info, and each reply callback sends the next request, through verify, video SETUP and
 * audio SETUP. The video and audio data sockets are then opened on the ports those replies name.
 * The delegate hears of the video stream connecting and disconnecting and of errors. Stopping has
 * two phases: disConnect sends TEARDOWN for video and then audio, with a timer as fallback, and
 * strongDisConnect closes every socket and drops the AES session. Command-socket callbacks pass
 * through isOwn, while tearingDown_ and teardownTimer_ tie the two stop phases together.
 */
#include "mirror/ZWCorvexCastConnection.h"

#include <sys/time.h>

#include <cstdlib>

#include "base/format.h"
#include "base/settings.h"
#include "crypto/pairing_settings.h"
#include "foundation/KXMobClick.h"
#include "log/ZWNLog.h"

// Registers the default of 3.0 seconds under the same key that teardownTimeoutSetting reads.
KX_PROTOCOL_DEFAULT(castTeardownTimeout, "mirror.teardownTimeoutSeconds", kx::Value(3.0),
                    "Seconds a cast connection waits for the receiver to answer its TEARDOWN requests (and any "
                    "request still ahead of them) before it closes the command socket and both stream sockets "
                    "itself, as if the answers had come.");

namespace {

// A value that is not a number, or is not above zero, falls back to 3.0. So "abc", 0 and -1 give
// 3.0, while 1.5 stays 1.5.
double teardownTimeoutSetting() {
  kx::Value v = kx::protocolSetting("mirror.teardownTimeoutSeconds");
  double s = v.isNumber() ? v.doubleValue() : 3.0;
  return s > 0 ? s : 3.0;
}

// Wall-clock seconds with a microsecond fraction. The stream time uses it rounded to a whole
// second.
double unixNow() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

// The Private tag limits construction to this function, so every connection is owned by a
// shared_ptr. Without that, weak_from_this in the socket getters and in disConnect would be empty.
std::shared_ptr<ZWCorvexCastConnection> ZWCorvexCastConnection::create(
    std::shared_ptr<ZWInnerCorvexDeviceModel> device, std::weak_ptr<ZWCorvexCastConnectionDelegate> delegate) {
  auto c = std::make_shared<ZWCorvexCastConnection>(Private{});
  c->deviceModel = std::move(device);
  c->delegate = std::move(delegate);
  return c;
}

ZWCorvexCastConnection::~ZWCorvexCastConnection() {
  // Being released runs the orderly stop; no reply can reach a released
  // object, so the sockets are closed at once after the TEARDOWN is queued.
  if (teardownTimer_) teardownTimer_->invalidate();
  if (positive_ && positive_->isConnect()) positive_->corvexDisconnectVideo();
  if (positive_) positive_->disconnectSocket();
  if (video_) video_->disconnectSocket();
  if (audio_) audio_->disconnectSocket();
  releaseEcryptParam();
}

// Follows the command socket only. connected_ tracks the video stream instead.
bool ZWCorvexCastConnection::isConnected() const { return positive_ && positive_->isConnect(); }

// Created once and reused across reconnects. The weak connectionDelegate keeps the socket from
// holding this connection alive.
std::shared_ptr<ZWCorvexPositiveSocket> ZWCorvexCastConnection::corvexPositiveSocket() {
  if (!positive_) {
    positive_ = std::make_shared<ZWCorvexPositiveSocket>();
    positive_->connectionDelegate = weak_from_this();
  }
  return positive_;
}

std::shared_ptr<ZWCorvexVideoSocket> ZWCorvexCastConnection::corvexVideoSocket() {
  if (!video_) video_ = ZWCorvexVideoSocket::create(weak_from_this());
  return video_;
}

// Created without a delegate, so none of its events reach this class.
std::shared_ptr<ZWCorvexAudioSocket> ZWCorvexCastConnection::corvexAudioSocket() {
  if (!audio_) audio_ = ZWCorvexAudioSocket::create();
  return audio_;
}

// Logs the error and hands it to the delegate if the delegate still exists. It returns void so
// callers can write "return fail(...)".
void ZWCorvexCastConnection::fail(int64_t code, const std::string& text) {
  kx::Error error = kx::Error::make(kx::ZWCorvexConnectionErrorDomain, code, text);
  ZWNLOG(ZWNLogLevelError, "%@", error);
  if (auto d = delegate.lock()) d->corvexCastConnectionOnError(*this, error);
}

// A refused device fails with -2100 and nothing else changes. For a receiver with an apk model, a
// connected command socket first starts an orderly stop, and the new session, IDs and port then go
// out on that same socket.
void ZWCorvexCastConnection::connectWithInnerCorvexDeviceModel(std::shared_ptr<ZWInnerCorvexDeviceModel> device) {
  if (auto refusal = ZWInnerCorvexDeviceModel::connectRefusal(device)) return fail(-2100, *refusal);
  startConnectDate = std::chrono::system_clock::now();
  deviceModel = device;
  if (device->apkModel) {
    auto socket = corvexPositiveSocket();
    if (socket->isConnect()) disConnect();
    // The TEARDOWN went out on the old connection; the new one replaces it
    // and must not be ended by that tear-down's time-out.
    endTeardown();
    socket->sessionId = sessionId;
    socket->uuid = uuId;
    socket->screenCode = screenCode;
    socket->connectToServerWithIp(device->ipAddress.value_or(""), device->apkModel->corvexport);
    return;
  }
  // atof reads only the leading number: "3.1.2" gives 3.1, while an empty or non-numeric version
  // gives 0 and so fails.
  double version = std::atof(device->sdkModel->version.value_or("").c_str());
  if (version < 3.0) {
    fail(-2101, "TV device is lower, please update!");
    // Seconds since startConnectDate, formatted to milliseconds: 0.0123 becomes "0.012".
    double latency = std::chrono::duration<double>(std::chrono::system_clock::now() - startConnectDate).count();
    KXMobClick::shareInstance().reportConnWithSn("1", kx::format("%.3f", latency), "0", "2101");
  }
  // An SDK-only receiver of version 3 or above: no port is known for it, so
  // nothing is started and nothing reported.
}

void ZWCorvexCastConnection::disConnect() {
  // With no connected command socket there is nothing to answer a TEARDOWN, so the connection
  // closes at once.
  if (!isConnected()) return strongDisConnect();
  if (tearingDown_) return;  // the TEARDOWN in flight ends it
  // A receiver that never answers (or answers nothing still queued ahead of
  // the TEARDOWN) would leave every socket open: the time-out ends the stop
  // as the answers would have.
  tearingDown_ = true;
  std::weak_ptr<ZWCorvexCastConnection> weak = weak_from_this();
  // The timer holds only a weak reference, so a pending timer does not keep the connection alive.
  // It checks the flag again because an answer may already have ended the stop.
  teardownTimer_ = kx::RunLoop::main().scheduleTimer(teardownTimeoutSetting(), false, [weak](kx::Timer&) {
    if (auto self = weak.lock(); self && self->tearingDown_) {
      ZWNLOG_INFO("新Corvex正向--TEARDOWN未收到回复,本地关闭");
      self->strongDisConnect();
    }
  });
  positive_->corvexDisconnectVideo();
}

// Clears the flag and cancels any pending time-out. With no timer it only clears the flag.
void ZWCorvexCastConnection::endTeardown() {
  tearingDown_ = false;
  if (teardownTimer_) teardownTimer_->invalidate();
  teardownTimer_.reset();
}

void ZWCorvexCastConnection::strongDisConnect() {
  // Ending the tear-down first means a timer that fires later finds the flag cleared and does
  // nothing. Only sockets that are still connected are closed.
  endTeardown();
  if (positive_ && positive_->isConnect()) positive_->disconnectSocket();
  if (video_ && video_->isConnect()) video_->disconnectSocket();
  if (audio_ && audio_->isConnect()) audio_->disconnectSocket();
  releaseEcryptParam();
  connected_ = false;
}

// If KeyFrameAesSession::make returns nothing, the current session stays as it is. Otherwise the
// old session is cleared before the new one is stored.
void ZWCorvexCastConnection::initIDataAesSessionWith(const std::string& streamTime) {
  auto session = KeyFrameAesSession::make(kZWCorvexClientAgent(), streamTime);
  if (!session) return;
  initEcryptParam();
  session_.store(std::move(session));
}

void ZWCorvexCastConnection::initEcryptParam() { releaseEcryptParam(); }

void ZWCorvexCastConnection::releaseEcryptParam() { session_.store(nullptr); }

// ---------------------------------------------------------------- set-up sequence

void ZWCorvexCastConnection::corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string&,
                                                                 uint16_t) {
  if (!isOwn(socket)) return;
  // Step one of the set-up: the connected command socket asks for player info.
  positive_->corvexPlayerInfo();
}

void ZWCorvexCastConnection::corvexPositiveSocketPlayerInfoReply(ZWCorvexPositiveSocket& socket,
                                                                 const std::optional<kx::Value>& body) {
  if (!isOwn(socket)) return;
  // The body is kept only when it is a non-empty dictionary. Setup is requested afterwards even
  // when the body is absent.
  if (body && body->asDictionary() && !body->asDictionary()->empty()) playerInfo_ = body;
  if (body) {
    // Copies a nonzero integer both into the apk model, as decimal text, and into the command
    // socket's matching field. For {"atv": 12} these become "12" and 12. Zero or a missing key
    // leaves both as they were.
    auto keep = [&](const char* key, ZWInnerCorvexServiceModel::Text ZWInnerCorvexServiceModel::*field,
                    int64_t ZWCorvexBaseSocket::*value) {
      int64_t v = (*body)[key].integerValue();
      if (v == 0) return;
      if (deviceModel && deviceModel->apkModel) (*deviceModel->apkModel).*field = kx::format("%zd", v);
      (*positive_).*value = v;
    };
    keep("atv", &ZWInnerCorvexServiceModel::atv, &ZWCorvexBaseSocket::atvInt);
    keep("etv", &ZWInnerCorvexServiceModel::etv, &ZWCorvexBaseSocket::etvInt);
    keep("htv", &ZWInnerCorvexServiceModel::htv, &ZWCorvexBaseSocket::htvInt);
  }
  positive_->corvexSetup();
}

void ZWCorvexCastConnection::corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& socket) {
  if (!isOwn(socket)) return;
  // The stream time is the current whole second, so 1234.6 gives "1235". It seeds the AES session
  // and travels with the video event-port setup.
  streamTime_ = kx::format("%.0f", unixNow());
  initIDataAesSessionWith(streamTime_);
  int64_t eventPort = kx::Settings::standard().integer("receiveServiceOnPort");
  positive_->corvexSetupRtspVideoEventPort(eventPort, kx::Value(streamTime_));
}

// Only the first entry of "streams" is read. It returns 0 when the body or the list is missing,
// when the type differs, or when there is no data-port. For [{"type": type, "data-port": 7000}] it
// returns 7000.
int64_t ZWCorvexCastConnection::dataPort(const std::optional<kx::Value>& body, int64_t type) {
  if (!body) return 0;
  const kx::Array* streams = (*body)["streams"].asArray();
  if (!streams || streams->empty()) return 0;
  const kx::Value& first = (*streams)[0];
  if (first["type"].integerValue() != type) return 0;
  int64_t port = first["data-port"].integerValue();
  return port;
}

void ZWCorvexCastConnection::corvexPositiveSocketSetupVideoReply(ZWCorvexPositiveSocket& socket,
                                                                 const std::optional<kx::Value>& body) {
  if (!isOwn(socket)) return;
  int64_t port = dataPort(body, ZWCorvexStreamTypeVideo);
  // A port of 0 or a missing device model ends the sequence here, with no error reported.
  if (port == 0 || !deviceModel) return;
  corvexVideoSocket()->connectToServerWithIp(deviceModel->ipAddress.value_or(""), port);
  // The audio SETUP is requested only once the video socket has started connecting.
  positive_->corvexSetupRtspAudio();
}

void ZWCorvexCastConnection::corvexPositiveSocketSetupAudioReply(ZWCorvexPositiveSocket& socket,
                                                                 const std::optional<kx::Value>& body) {
  if (!isOwn(socket)) return;
  int64_t port = dataPort(body, ZWCorvexStreamTypeAudio);
  // This is the last set-up step. The session counts as connected only when the video socket
  // connects.
  if (port == 0 || !deviceModel) return;
  corvexAudioSocket()->connectToServerWithIp(deviceModel->ipAddress.value_or(""), port);
}

void ZWCorvexCastConnection::corvexPositiveSocketReplyDisconnectVideo(ZWCorvexPositiveSocket& socket) {
  if (!isOwn(socket)) return;
  // With the command socket still up, the audio TEARDOWN follows. If the socket is gone, nothing
  // can answer, so the stop finishes at once.
  if (positive_->isConnect())
    positive_->corvexDisconnectAudio();
  else
    strongDisConnect();
}

void ZWCorvexCastConnection::corvexPositiveSocketReplyDisconnectAudio(ZWCorvexPositiveSocket& socket) {
  if (!isOwn(socket)) return;
  strongDisConnect();
}

void ZWCorvexCastConnection::corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) {
  // The streams outlive a lost command socket: they end when the video
  // stream does, or on an error. During a stop, though, the closed socket is
  // the receiver's last word: it ends the tear-down as an answer would.
  if (isOwn(socket) && tearingDown_) strongDisConnect();
}

void ZWCorvexCastConnection::corvexBaseSocketOnError(ZWCorvexBaseSocket& socket, const kx::Error& error) {
  if (!isOwn(socket)) return;
  if (tearingDown_) {
    // The receiver failed while we were stopping: the stop ends here, as an
    // orderly one; the error belongs to no cast any more.
    ZWNLOG_INFO("%@", error);
    return strongDisConnect();
  }
  // Outside a stop, the delegate hears the error first, and then an orderly stop begins.
  if (auto d = delegate.lock()) d->corvexCastConnectionOnError(*this, error);
  disConnect();
}

// ---------------------------------------------------------------- video stream

void ZWCorvexCastConnection::corvexVideoSocketConnectSucceedToHost(ZWCorvexVideoSocket&, const std::string&,
                                                                  uint16_t) {
  // connected_ becomes true only here, when the video stream reaches the receiver. The delegate
  // gets the device model with the news.
  connected_ = true;
  if (auto d = delegate.lock()) d->corvexCastConnectionDidConnectToDevice(*this, deviceModel);
}

void ZWCorvexCastConnection::corvexVideoSocketDisconnect(ZWCorvexVideoSocket&) {
  connected_ = false;
  // Only the delegate is told here. The command socket and audio socket are left as they are.
  if (auto d = delegate.lock()) d->corvexCastConnectionDisConnectToDevice(*this, deviceModel);
}

void ZWCorvexCastConnection::corvexVideoSocketOnError(ZWCorvexVideoSocket&, const kx::Error& error) {
  // Video callbacks are not checked with isOwn. An error is passed on to the delegate and starts
  // an orderly stop.
  if (auto d = delegate.lock()) d->corvexCastConnectionOnError(*this, error);
  disConnect();
}
