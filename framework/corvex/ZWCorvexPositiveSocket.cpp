/*
 * Builds the command socket's requests and routes their replies. Each command method composes a
 * request line and an optional property-list body, then hands them with a numeric tag to
 * queueRequest. On the way back, parseSingleData switches on waitReplyTag, which uses the same
 * numbers, and picks a handler. Setup, teardown and player-info replies go to the connection
 * delegate; play and play-info replies go to the control delegate. Stream requests share one path
 * id, made on first use.
 */
#include "corvex/ZWCorvexPositiveSocket.h"

#include "corvex/ZWAnalysis.h"
#include "foundation/KXCastFoundationTool.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

// The first call fetches a session id and caches it. If setSid clears it, the next call fetches a
// new one, and the returned reference stays valid only until sid_ changes.
const std::string& ZWCorvexPositiveSocket::streamPathId() {
  if (!sid_) sid_ = KXCastFoundationTool::getSessionID();
  return *sid_;
}

// Timing port, mst and etv are fixed at 0, 2 and 0. stream-time and uuid are added only when
// present, so a null stream time leaves the key out. The body holds a single stream of type 97.
kx::Value ZWCorvexPositiveSocket::videoSetupBody(int64_t eventPort, const kx::Value& streamTime) const {
  kx::Dictionary body;
  body.set("event-port", kx::Value(eventPort));
  body.set("timing-port", kx::Value(int64_t{0}));
  body.set("mst", kx::Value(int64_t{2}));
  body.set("etv", kx::Value(int64_t{0}));
  if (!streamTime.isNull()) body.set("stream-time", streamTime);
  if (uuid) body.set("uuid", kx::Value(*uuid));
  body.set("streams", kx::Value(kx::Array{kx::Value(kx::Dictionary{{"type", kx::Value(ZWCorvexStreamTypeVideo)}})}));
  return kx::Value(std::move(body));
}

kx::Value ZWCorvexPositiveSocket::audioSetupBody() {
  // Every value is fixed; only the type ties this stream to ZWCorvexStreamTypeAudio (96), and min
  // and max latency are equal.
  kx::Dictionary stream{{"type", kx::Value(ZWCorvexStreamTypeAudio)},
                        {"play-mode", kx::Value(int64_t{1})},
                        {"sample-rate", kx::Value(int64_t{44100})},
                        {"sample-format", kx::Value(int64_t{212})},
                        {"control-port", kx::Value(int64_t{0})},
                        {"max-latency", kx::Value(int64_t{3750})},
                        {"min-latency", kx::Value(int64_t{3750})}};
  kx::Dictionary body{{"ast", kx::Value(int64_t{1})}, {"streams", kx::Value(kx::Array{kx::Value(std::move(stream))})}};
  return kx::Value(std::move(body));
}

// Both teardowns share this shape and differ only in the stream type, 97 for video or 96 for
// audio.
kx::Value ZWCorvexPositiveSocket::teardownBody(int64_t streamType) {
  return kx::Value(
      kx::Dictionary{{"streams", kx::Value(kx::Array{kx::Value(kx::Dictionary{{"type", kx::Value(streamType)}})})}});
}

// If the body cannot be serialized, nothing is queued and an empty string is returned. Without a
// body, no Content-Type line is written and the payload is empty. The head is taken from the bytes
// before they are moved into the queue.
std::string ZWCorvexPositiveSocket::queueRequest(const std::string& requestLine, const std::optional<kx::Value>& body,
                                                 int64_t tag) {
  kx::Bytes request;
  if (body) {
    auto plist = dataWithPropertyList(*body);
    if (!plist) return {};  // reported by the writer
    request = buildRequest(requestLine, "Content-Type: application/plist+xml\r\n", *plist);
  } else {
    request = buildRequest(requestLine, "", {});
  }
  std::string head = ZWAnalysis::getHeadStrInHttpCompletePackage(ZWByteView(request)).value_or("");
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), tag));
  return head;
}

// Player information is requested without a body and is expected before pairing.
void ZWCorvexPositiveSocket::corvexPlayerInfo() {
  queueRequest("GET /corvex-player-info HTTP/1.1\r\n", std::nullopt, 301);
  ZWNLOG_INFO("新Corvex正向--获取player-info播放信息添加到队列 dataStrData.tag:%ld", 301L);
}

void ZWCorvexPositiveSocket::corvexSetupRtspVideoEventPort(int64_t eventPort, const kx::Value& streamTime) {
  const std::string& sid = streamPathId();
  queueRequest(kx::format("SETUP rtsp://%@/%@ RTSP/1.0\r\n", ipAddress(), sid), videoSetupBody(eventPort, streamTime),
               350);
  ZWNLOG_INFO("新Corvex正向--setup rtsp video data到队列 dataStrData.tag:%zd", int64_t{350});
}

// Audio setup appends /audio to the path, while the audio teardown uses the plain path and names
// the stream in its body instead.
void ZWCorvexPositiveSocket::corvexSetupRtspAudio() {
  const std::string& sid = streamPathId();
  queueRequest(kx::format("SETUP rtsp://%@/%@/audio RTSP/1.0\r\n", ipAddress(), sid), audioSetupBody(), 351);
  ZWNLOG_INFO("新Corvex正向--setup rtsp audio data到队列 dataStrData.tag:%zd", int64_t{351});
}

void ZWCorvexPositiveSocket::corvexDisconnectAudio() {
  const std::string& sid = streamPathId();
  queueRequest(kx::format("TEARDOWN rtsp://%@/%@ RTSP/1.0\r\n", ipAddress(), sid),
               teardownBody(ZWCorvexStreamTypeAudio), 353);
  ZWNLOG_INFO("新Corvex正向--TEARDOWN Audio data到队列 dataStrData.tag:%zd", int64_t{353});
}

void ZWCorvexPositiveSocket::corvexDisconnectVideo() {
  const std::string& sid = streamPathId();
  queueRequest(kx::format("TEARDOWN rtsp://%@/%@ RTSP/1.0\r\n", ipAddress(), sid),
               teardownBody(ZWCorvexStreamTypeVideo), 352);
  ZWNLOG_INFO("新Corvex正向--TEARDOWN Video data到队列 dataStrData.tag:%zd", int64_t{352});
}

// Answers none when the reply has no body or it cannot be decoded.
std::optional<kx::Value> ZWCorvexPositiveSocket::replyBody(const std::shared_ptr<ZWWriteSingleData>& data) {
  return ZWNSDataFactory::getBodyObjInHttpCompletePackage(ZWByteView(data->data));
}

// A reply that fails the base check returns false and reaches no handler here.
bool ZWCorvexPositiveSocket::parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  if (!ZWCorvexBaseSocket::parseSingleData(data)) return false;
  auto self = shared_from_this();  // the owner may release us from a delegate call
  // Tags 304 to 311 match no case, so those replies are accepted without dispatch.
  switch (waitReplyTag) {
    case 301:
      responseCorvexPlayerInfoSingleData(data);
      ZWNLOG_INFO("收到Corvex正向接收端PlayerInfo回复");
      break;
    case 350:
      responseCorvexSetupRtspVideoSingleData(data);
      ZWNLOG_INFO("收到Corvex正向接收端SetupRtspVideo回复");
      break;
    case 351:
      responseCorvexSetupRtspAudioSingleData(data);
      ZWNLOG_INFO("收到Corvex正向接收端SetupRtspAudio回复");
      break;
    case 352:
      responseCorvexDisconnectVideoSingleData(data);
      ZWNLOG_INFO("收到Corvex正向接收端TeandownVideo回复");
      break;
    case 353:
      responseCorvexDisconnectAudioSingleData(data);
      ZWNLOG_INFO("收到Corvex正向接收端TeandownAudio回复");
      break;
    case 302:
      responseCorvexPlaySingleData(data);
      break;
    case 303:
      responseCorvexPlayinfoSingleData(data);
      break;
    default:  // 304 to 311: consumed
      break;
  }
  return true;
}

void ZWCorvexPositiveSocket::responseCorvexPlayerInfoSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  auto body = replyBody(data);
  withPositiveDelegate([&](auto& d) { d.corvexPositiveSocketPlayerInfoReply(*this, body); });
}

void ZWCorvexPositiveSocket::responseCorvexSetupRtspVideoSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  auto body = replyBody(data);
  ZWNLOG_INFO("SetupRtspVideo bodyObj:%@", kx::loggableReceived(body));
  withPositiveDelegate([&](auto& d) { d.corvexPositiveSocketSetupVideoReply(*this, body); });
}

void ZWCorvexPositiveSocket::responseCorvexSetupRtspAudioSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  auto body = replyBody(data);
  ZWNLOG_INFO("SetupRtspAudio bodyObj:%@", kx::loggableReceived(body));
  withPositiveDelegate([&](auto& d) { d.corvexPositiveSocketSetupAudioReply(*this, body); });
}

void ZWCorvexPositiveSocket::responseCorvexDisconnectVideoSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  ZWNLOG_INFO("CorvexDisconnectVideo bodyObj:%@", kx::loggableReceived(replyBody(data)));
  withPositiveDelegate([&](auto& d) { d.corvexPositiveSocketReplyDisconnectVideo(*this); });
}

void ZWCorvexPositiveSocket::responseCorvexDisconnectAudioSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  ZWNLOG_INFO("CorvexDisconnectAudio bodyObj:%@", kx::loggableReceived(replyBody(data)));
  withPositiveDelegate([&](auto& d) { d.corvexPositiveSocketReplyDisconnectAudio(*this); });
}
