/*
 * Runs the main Corvex connection on top of the base socket's send queue. corvexConnect queues a
 * JSON description of the sender, and the reply to it starts a repeating run-loop timer whose
 * ticks queue a body-less feedback request. parseSingleData lets the base check the status first,
 * then routes the message by waitReplyTag, the tag of our request in flight. The timer holds the
 * socket only weakly and is stopped on a lost connection, on each new connect reply and in the
 * destructor, so at most one heartbeat timer exists. The device properties in the body are read
 * once and cached.
 */
#include "corvex/ZWCorvexConnectSocket.h"

#include "base/value_codec.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/KXCastNetworkTool.h"
#include "log/ZWNLog.h"

ZWCorvexConnectSocket::~ZWCorvexConnectSocket() { stopHeartBeat(); }

const std::string& ZWCorvexConnectSocket::idfa() {
  if (!idfa_) idfa_ = KXCastFoundationTool::getIDFA();
  return *idfa_;
}

// Only a present app id is cached. While the service answers none, the cached outer optional holds
// an empty inner optional, so every later read asks the service again and picks up an id set
// afterwards.
const std::optional<std::string>& ZWCorvexConnectSocket::mobileChannel() {
  if (!mobileChannel_ || !*mobileChannel_) mobileChannel_ = KXCastNetworkTool::serviceAppId();
  return *mobileChannel_;
}

const std::string& ZWCorvexConnectSocket::sdkVersion() {
  if (!sdkVersion_) sdkVersion_ = std::string(ZWSDK_VERSION);
  return *sdkVersion_;
}

const std::string& ZWCorvexConnectSocket::deviceModel() {
  if (!deviceModel_) deviceModel_ = KXCastFoundationTool::getDeviceModel();
  return *deviceModel_;
}

// Builds the body in a fixed shape. appID is left out entirely when mobileChannel has no value,
// and platform is the fixed number 102. hid and cu come from the same getters that fill the
// CorVex-Client-ID and CorVex-Client-UID head lines, so body and head agree.
std::string ZWCorvexConnectSocket::connectBody() {
  kx::Dictionary body;
  body.set("corvexVer", kx::Value(kZWCorvexClientAgent()));
  body.set("uuid", kx::Value(idfa()));
  body.set("name", kx::Value(KXCastFoundationTool::getIphoneName()));
  body.set("cu", kx::Value(cu()));
  body.set("hid", kx::Value(hid()));
  if (const auto& appID = mobileChannel()) body.set("appID", kx::Value(*appID));
  body.set("sdkVer", kx::Value(sdkVersion()));
  body.set("appVer", kx::Value(KXCastFoundationTool::getAppVersion()));
  body.set("OSVer", kx::Value(KXCastFoundationTool::getIphoneVersion()));
  body.set("model", kx::Value(deviceModel()));
  body.set("platform", kx::Value(int64_t{102}));
  kx::JSONWriteOptions options;
  options.escapeSlashes = true;  // as the platform's JSON writer does
  return kx::toJSON(kx::Value(std::move(body)), options);
}

void ZWCorvexConnectSocket::corvexConnect() {
  std::string json = connectBody();
  kx::Bytes request = buildRequest("POST /corvex-connect HTTP/1.1\r\n", "Content-Type: application/json\r\n",
                                   kx::Bytes(json.begin(), json.end()));
  ZWNLOG_INFO("Corvex主连接--建立连接data添加到队列\r\n%@", std::string(request.begin(), request.end()));
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 200));
}

void ZWCorvexConnectSocket::corvexFeedback() {
  // Checks both places a heartbeat can sit, in flight and still queued. A receiver that never
  // answers leaves waitReplyTag at 201, so every later tick returns here and the queue stays
  // unchanged.
  if (waitReplyTag == 201 || hasQueuedTag(201)) return;  // one heartbeat at a time
  kx::Bytes request = buildRequest("POST /corvex-feedback HTTP/1.1\r\n", "", {});
  ZWNLOG_INFO("dataStrData.length:%lu", static_cast<unsigned long>(request.size()));
  ZWNLOG_INFO("dataStr.length:%ld", static_cast<long>(request.size()));
  ZWNLOG_INFO("Corvex主连接--心跳data添加到队列\r\n%@", std::string(request.begin(), request.end()));
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 201));
}

// Only queues the request and leaves the connection open. The owner closes it with
// disconnectSocket, for example once the disconnect reply has arrived.
void ZWCorvexConnectSocket::corvexDisconnect() {
  kx::Bytes request = buildRequest("POST /corvex-disconnect HTTP/1.1\r\n", "", {});
  ZWNLOG_INFO("Corvex主连接--断开连接data添加到队列\r\n%@", std::string(request.begin(), request.end()));
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 202));
}

// Returns false without dispatching when the base rejected the message. Otherwise the tag of our
// request in flight picks the handler. Any other tag, including 0 for a request the receiver sent,
// gets no handler here, but the method still answers true so subclasses can handle it.
bool ZWCorvexConnectSocket::parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  if (!ZWCorvexBaseSocket::parseSingleData(data)) return false;
  switch (waitReplyTag) {
    case 200:
      responseCorvexConnectSingleData(data);
      break;
    case 201:
      responseHeartBeatSingleData(data);
      break;
    case 202:
      responseCorvexConnectDisconnectSingleData(data);
      break;
    default:
      break;
  }
  return true;
}

// The generation is read before the delegate runs, so a disconnect or reconnect made inside the
// callback can be detected afterwards. The old timer is stopped in every case, so a second connect
// reply replaces the heartbeat rather than adding another.
void ZWCorvexConnectSocket::responseCorvexConnectSingleData(const std::shared_ptr<ZWWriteSingleData>&) {
  uint64_t generation = connectionGeneration();
  withConnectDelegate([&](auto& d) { d.corvexConnectSocketConnectSucceedReply(*this); });
  stopHeartBeat();
  // The delegate may have closed the connection: no heartbeat for a dead one.
  if (generation == connectionGeneration()) {
    std::weak_ptr<ZWCorvexBaseSocket> weak = weak_from_this();
    // The timer captures only a weak pointer, so it does not keep a released socket alive, and a
    // tick after release does nothing. With an interval of 5.0 the first feedback is queued 5 s
    // after the connect reply.
    heartBeatTimer_ = kx::RunLoop::main().scheduleTimer(heartBeatInterval, true, [weak](kx::Timer&) {
      if (auto self = std::static_pointer_cast<ZWCorvexConnectSocket>(weak.lock())) self->heartBeatTimerSelector();
    });
  }
  ZWNLOG_INFO("收到Corvex协议主连接建立连接回复");
}

void ZWCorvexConnectSocket::responseHeartBeatSingleData(const std::shared_ptr<ZWWriteSingleData>&) {
  ZWNLOG_INFO("收到Corvex协议主连接发送心跳回复");
}

void ZWCorvexConnectSocket::responseCorvexConnectDisconnectSingleData(const std::shared_ptr<ZWWriteSingleData>&) {
  withConnectDelegate([&](auto& d) { d.corvexConnectSocketDisconnectReply(*this); });
  ZWNLOG_INFO("收到Corvex协议主连接发送断开连接回复");
}

void ZWCorvexConnectSocket::heartBeatTimerSelector() { corvexFeedback(); }

// Takes a strong reference first, so the object stays alive even if the delegate releases it
// inside corvexBaseSocketDisconnect. stopHeartBeat then runs on a live object.
void ZWCorvexConnectSocket::socketDidDisconnect(kx::AsyncSocket&, const std::optional<kx::Error>& error) {
  auto self = shared_from_this();
  ZWNLOG_INFO("新Corvex%@断开回调 error = %@", className(), error);
  withDelegate([&](auto& d) { d.corvexBaseSocketDisconnect(*this); });
  stopHeartBeat();
}

// Invalidates the timer before dropping it, so a pending tick does not fire. When no timer exists
// the call does nothing, which lets the destructor, the disconnect path and the connect reply all
// call it.
void ZWCorvexConnectSocket::stopHeartBeat() {
  if (heartBeatTimer_) {
    heartBeatTimer_->invalidate();
    heartBeatTimer_.reset();
  }
}
