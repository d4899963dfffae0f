/*
 * Builds and runs a passthrough channel to a receiver over two sockets. The positive socket wraps
 * each frame in a plist and queues it as a tagged POST request; each frame is a head built from
 * kind, version, handler and session, joined with a body. The reverse socket answers every request
 * the receiver pushes and passes the frame text to a parsing tool, whose callbacks go on to the
 * reverse socket's control delegate. ZWCorvexPassthConnection owns both sockets, acts as their
 * connection delegate and drives setup as a chain of callbacks: positive connect and second verify
 * reply, reverse connect and second verify reply, reverse registration (tag 801), then the connect
 * frame (tag 701), whose reply sets the connected flag and tells the owner. The connection and the
 * reverse socket both hand out pointers to themselves, so each must already be owned by a
 * std::shared_ptr. A helper finds the local address of the route to the receiver for the
 * reverse-control frame.
 */
#include "corvex/ZWCorvexPassthConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "corvex/ZWAnalysis.h"
#include "foundation/KXCastFoundationTool.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace {

// Tag queued with the play-info frame.
constexpr int64_t kPlayInfoTag = 703;

// Every passthrough-side error uses the passthrough domain, so the code, not the domain, tells the
// failures apart.
kx::Error passthError(int64_t code, const std::string& text) {
  return kx::Error::make(kx::ZWCorvexPassthErrorDomain, code, text);
}

// An absent text and an empty one count alike as missing.
bool textEmpty(const std::optional<std::string>& t) { return !t || t->empty(); }

// An outgoing frame as the log shows it: the request's head, the frame's own
// head (kind, handler, session) and the frame's length, never its body. The
// body carries what the receiver is told: the play-info frame the media key
// and iv, the relay list other receivers' names and pin codes as the cast
// service gave them (a name may be megabytes long), the user's details.
std::string loggableFrame(const kx::Bytes& request, const std::string& frame) {
  static constexpr std::string_view kHeadEnd = "\r\n\r\n";
  // A view over the request bytes, so the head is located without copying the whole request.
  std::string_view all(reinterpret_cast<const char*>(request.data()), request.size());
  size_t end = all.find(kHeadEnd);
  // Keeps the request up to and including its blank line; for "POST ...\r\nX: y\r\n\r\n<plist…>"
  // the logged part ends at the second "\r\n\r\n" and the plist body is dropped.
  std::string out(all.substr(0, end == std::string_view::npos ? all.size() : end + kHeadEnd.size()));
  // The frame's head is the first marked section ("L[[[[[head]]]]]L..."). It
  // is made here of short values of our own, and is held to the bound all the
  // same: the line never grows with what a frame carries.
  static constexpr std::string_view kOpen = "L[[[[[", kClose = "]]]]]L";
  std::string_view text(frame);
  std::optional<std::string_view> head;
  if (text.starts_with(kOpen)) {
    // The close marker is searched only after the open marker, so a frame that is just "L[[[[["
    // cannot match its own opening brackets.
    size_t close = text.find(kClose, kOpen.size());
    // Worked example: for "L[[[[[abc]]]]]Lxyz", close is 9, so head is substr(6, 3) = "abc" and
    // the logged length is 18.
    if (close != std::string_view::npos) head = text.substr(kOpen.size(), close - kOpen.size());
  }
  // With no marked head, the line still gives the frame length and prints an empty head.
  out += kx::format("frame head:%@ frame.length:%zd (body not logged)",
                    head ? std::optional<std::string>(kx::loggableReceived(*head)) : std::nullopt,
                    static_cast<int64_t>(frame.size()));
  return out;
}

}  // namespace

std::string ZWLocalAddressTowards(const std::string& host, uint16_t port) {
  // A datagram socket "connected" to the receiver picks the same route and
  // source address as a TCP connection to it would, without sending anything.
  addrinfo hints{};
  // Either IPv4 or IPv6, whichever the numeric host parses as.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Only numeric addresses are accepted, so no name lookup happens; a host name makes getaddrinfo
  // fail and the result is empty.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // A zero port is replaced by 9 so the lookup always has a concrete service; only the first
  // result of the lookup is used.
  if (host.empty() || getaddrinfo(host.c_str(), std::to_string(port ? port : 9).c_str(), &hints, &res) != 0 || !res)
    return {};
  std::string out;
  // CLOEXEC keeps the probe descriptor from leaking into child processes started meanwhile.
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      char buf[INET6_ADDRSTRLEN] = {};
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        // Any family other than AF_INET is read as IPv6.
        const void* addr = local.ss_family == AF_INET
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
        if (inet_ntop(local.ss_family, addr, buf, sizeof buf)) out = buf;
      }
    }
    // The socket is closed on every path once it has been opened, and the address list is freed
    // after it.
    close(fd);
  }
  freeaddrinfo(res);
  return out;
}

// --- positive socket ---------------------------------------------------------

bool ZWCorvexPassthPositiveSocket::parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  // When the base class rejects the data, nothing here is dispatched.
  if (!ZWCorvexBaseSocket::parseSingleData(data)) return false;
  // 701 is the tag passthConnect queues, so this is the receiver's reply to the connect frame.
  if (waitReplyTag == 701) responseCorvexStreamingPassthConnectSingleData(data);
  return true;
}

void ZWCorvexPassthPositiveSocket::corvexPassthString(const std::string& frame, int64_t tag) {
  kx::Dictionary dict;
  // An empty frame yields an empty dictionary with neither "length" nor "data"; "length" is the
  // frame's byte count.
  if (!frame.empty()) {
    dict.set("length", kx::Value(static_cast<int64_t>(frame.size())));
    dict.set("data", kx::Value(frame));
  }
  auto body = dataWithPropertyList(kx::Value(std::move(dict)));
  if (!body) return;  // reported by the writer
  kx::Bytes request =
      buildRequest("POST /corvex-streaming HTTP/1.1\r\n", "Content-Type: application/plist+xml\r\n", *body);
  // The log line carries only the request head, the frame head and the lengths; the frame body is
  // never written to it.
  ZWNLOG_INFO("新Corvex%@--透传streaming data到队列\r\n%@ bodyData.length:%zd", className(), loggableFrame(request, frame),
              static_cast<int64_t>(body->size()));
  // The tag travels with the queued request and comes back as waitReplyTag when the reply is
  // parsed.
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), tag));
}

void ZWCorvexPassthPositiveSocket::reportControlError(const kx::Error& error) {
  // Dropped silently when no control delegate is alive.
  if (auto d = controlDelegate.lock()) d->corvexPassthPositiveSocketOnError(*this, error);
}

void ZWCorvexPassthPositiveSocket::sendFrame(int32_t type, int64_t ver, uint32_t handler, const Text& body,
                                             int64_t tag) {
  // An empty sessionId is passed as an absent value, so the head carries no session rather than an
  // empty one.
  Text head = ZWAnaPassthTool::getPassthHeadWithManifestType(
      type, ver, handler, sessionId.empty() ? Text() : Text(sessionId));
  Text frame = ZWAnaPassthTool::getCompletePackageWithHead(head, body);
  // An empty result from the joiner means the frame could not be built.
  if (!frame) {
    // Nothing half-built goes out; the caller learns why nothing was sent.
    reportControlError(
        ZWAnaPassthTool::errorWithOnJsonSerialization(kx::format("passthrough frame %zd not built", tag)));
    return;
  }
  corvexPassthString(*frame, tag);
}

void ZWCorvexPassthPositiveSocket::errorLackParam(const Text& value) {
  // The error is logged together with the given value and then goes to the control delegate;
  // nothing is sent.
  kx::Error error = passthError(-5009, "data handle error lack param");
  ZWNLOG_ERROR("%@,%@", value, error);
  reportControlError(error);
}

void ZWCorvexPassthPositiveSocket::passthConnect() {
  // Kind, version 2 and handler 2, with the supported-manifest list as the body; tag 701 ties the
  // reply back to parseSingleData.
  sendFrame(ZWPassthManifestTypeConnect, 2, 2,
            ZWAnaPassthTool::getPassthConnectBodyWithManifestType(ZWPassthManifestTypeConnect, 2,
                                                                  std::string(kZWPassthSupportedManifests)),
            701);
}

void ZWCorvexPassthPositiveSocket::passthErrorCode(int64_t code, const Text& error) {
  sendFrame(ZWPassthManifestTypeError, 1, 2,
            ZWAnaPassthTool::getPassthErrorCodeWithManifestType(ZWPassthManifestTypeError, code, error, 1), 702);
}

void ZWCorvexPassthPositiveSocket::passthPlayerInfoHeader(const std::optional<kx::Dictionary>& header,
                                                          const std::shared_ptr<ZWPlayerAesModel>& aes,
                                                          int64_t loopMode) {
  // Refused only when all three are missing. Example: no aes and an empty header with loopMode 1
  // is still sent.
  if (!aes && loopMode == 0 && (!header || header->empty())) {
    errorLackParam(std::nullopt);
    return;
  }
  // With wrongPassth set, the uuId is left out of the body.
  sendFrame(ZWPassthManifestTypePlayerInfo, 2, 2,
            ZWAnaPassthTool::getPassthPlayInfoBodyWithManifestType(ZWPassthManifestTypePlayerInfo, header, 2,
                                                                   wrongPassth ? Text() : uuId, aes, loopMode,
                                                                   std::nullopt),
            kPlayInfoTag);
}

void ZWCorvexPassthPositiveSocket::passthMediaAssetiMediaId(const Text& mediaId, int64_t mediaType, const Text& name,
                                                            const Text& director, const Text& actor) {
  sendFrame(ZWPassthManifestTypeMediaAsset, 1, 2,
            ZWAnaPassthTool::getPassthMediaAssetBodyWithManifestType(ZWPassthManifestTypeMediaAsset, 1,
                                                                     wrongPassth ? Text() : uuId, mediaId, mediaType,
                                                                     name, director, actor),
            704);
}

void ZWCorvexPassthPositiveSocket::passthTaRuInternalUseDataDic(const std::optional<kx::Dictionary>& data,
                                                                uint32_t handlerType) {
  if (!data || data->empty()) {
    errorLackParam(std::nullopt);
    return;
  }
  // The caller's dictionary is nested, so the body is {"manifestVer": 1, "data": {...}}.
  kx::Dictionary wrapped{{"manifestVer", kx::Value(int64_t{1})}, {"data", kx::Value(*data)}};
  sendFrame(ZWPassthManifestTypeInternalUse, 1, handlerType,
            ZWAnaPassthTool::getPassthTaRuInternalUseBodyWithManifestType(ZWPassthManifestTypeInternalUse, 1, wrapped),
            705);
}

void ZWCorvexPassthPositiveSocket::passthThirdPartyExternalUseDataDic(const std::optional<kx::Dictionary>& data,
                                                                      uint32_t handlerType, const Text& targetAppId) {
  // Needs both a non-empty dictionary and a non-empty target app id.
  if (!data || data->empty() || textEmpty(targetAppId)) {
    errorLackParam(std::nullopt);
    return;
  }
  sendFrame(ZWPassthManifestTypeExternalUse, 1, handlerType,
            ZWAnaPassthTool::getPassthThirdPartyExternalUseBodyWithManifestType(ZWPassthManifestTypeExternalUse, 1,
                                                                                targetAppId, data),
            706);
}

void ZWCorvexPassthPositiveSocket::passthIndenpendentBarrageSpeed(double, uint32_t) {}

void ZWCorvexPassthPositiveSocket::passthIndenpentBarrageSwch(bool swch, uint32_t handlerType) {
  sendFrame(ZWPassthManifestTypeBarrageSetting, 1, handlerType,
            ZWAnaPassthTool::getPassthIndependentSwchWithManifestType(ZWPassthManifestTypeBarrageSetting, 1, swch),
            708);
}

void ZWCorvexPassthPositiveSocket::passthUserInfoJobNum(const Text& jobNum, const Text& department) {
  // Unlike the play-info and media-asset frames, uuId is sent here whatever wrongPassth says,
  // together with the device MAC address.
  sendFrame(ZWPassthManifestTypeUserInfo, 1, 2,
            ZWAnaPassthTool::getPassthUserInfoWithManifestType(ZWPassthManifestTypeUserInfo, 1, uuId,
                                                               KXCastFoundationTool::getMacAddress(), jobNum,
                                                               department),
            709);
}

void ZWCorvexPassthPositiveSocket::passthOfficeRemoteDeviceAry(const std::optional<kx::Array>& devices,
                                                               int64_t msgType) {
  sendFrame(ZWPassthManifestTypeOfficeServiceInfo, 1, 2,
            ZWAnaPassthTool::getPassthOfficeServiceInfoWithManifestType(ZWPassthManifestTypeOfficeServiceInfo, 1,
                                                                        devices, msgType),
            710);
}

void ZWCorvexPassthPositiveSocket::passthGetOfficeRemoteDeviceList() {
  sendFrame(ZWPassthManifestTypeOfficeRemoteDeviceList, 1, 2,
            ZWAnaPassthTool::getPassthOfficeRemoteDeviceListWithManifestType(
                ZWPassthManifestTypeOfficeRemoteDeviceList, 1, std::nullopt),
            711);
}

void ZWCorvexPassthPositiveSocket::passthEventReverseControl() {
  // The receiver reaches us on the address it sees this connection come from.
  std::string ip = ZWLocalAddressTowards(ipAddress(), static_cast<uint16_t>(port()));
  sendFrame(ZWPassthManifestTypeEventReverseControl, 1, 2,
            ZWAnaPassthTool::getPassthEventReverseControlWithManifestType(
                ZWPassthManifestTypeEventReverseControl, 1, ip.empty() ? Text() : Text(ip)),
            712);
}

void ZWCorvexPassthPositiveSocket::responseCorvexStreamingPassthConnectSingleData(
    const std::shared_ptr<ZWWriteSingleData>&) {
  // Only a connection delegate that is also a positive-socket delegate hears of the reply.
  if (auto d = std::dynamic_pointer_cast<ZWCorvexPassthPositiveSocketDelegate>(connectionDelegate.lock()))
    d->corvexPassthPositiveSocketConnectReply(*this);
}

// --- reverse socket ----------------------------------------------------------

ZWAnaPassthTool& ZWCorvexPassthReverseSocket::passthDataTool() {
  // Made on first use, with this socket as its delegate; shared_from_this requires this socket to
  // be already owned by a shared_ptr.
  if (!passthDataTool_) {
    passthDataTool_ = std::make_unique<ZWAnaPassthTool>();
    passthDataTool_->delegate = std::dynamic_pointer_cast<ZWCorvexPassthReverseSocket>(shared_from_this());
  }
  return *passthDataTool_;
}

void ZWCorvexPassthReverseSocket::corvexPassthReverse() {
  // A bodiless registration request with no extra header lines; its reply comes back under tag
  // 801.
  kx::Bytes request = buildRequest("POST /passth-reverse HTTP/1.1\r\n", "", {});
  ZWNLOG_INFO("%@", std::string(request.begin(), request.end()));
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 801));
}

bool ZWCorvexPassthReverseSocket::parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  if (!ZWCorvexBaseSocket::parseSingleData(data)) return false;
  // Keeps this socket alive until the end of the call, even if a delegate drops the last other
  // reference.
  auto self = shared_from_this();  // a control delegate may release us
  // A zero wait tag means this data is a request the receiver pushed, not a reply to one of ours.
  if (waitReplyTag == 0) {
    // The generation is captured before any delegate runs, so a reconnect or close made inside the
    // callbacks shows up as a changed value.
    uint64_t generation = connectionGeneration();
    std::string head = ZWNSDataFactory::getHeadStrInHttpCompletePackage(ZWByteView(data->data)).value_or("");
    if (head.find("POST /corvex-streaming") != std::string::npos) {
      responseCorvexStreamingSingleData(data);
      ZWNLOG_INFO("收到Corvex反向接收端事件同步");
    }
    // Every request of the receiver is answered, whatever it carried, unless
    // a delegate closed the connection meanwhile.
    if (generation == connectionGeneration()) corvexCommandReply();
    // Returns false when the connection changed meanwhile, so the caller stops handling data for
    // the old connection.
    return generation == connectionGeneration();
  }
  if (waitReplyTag == 801) responseCorvexPassthReverseSingleData(data);
  return true;
}

void ZWCorvexPassthReverseSocket::responseCorvexPassthReverseSingleData(const std::shared_ptr<ZWWriteSingleData>&) {
  // Only a connection delegate that is also a reverse-socket delegate hears of the reply.
  if (auto d = std::dynamic_pointer_cast<ZWCorvexPassthReverseSocketDelegate>(connectionDelegate.lock()))
    d->corvexPassthReverseSocketReverseReply(*this);
}

void ZWCorvexPassthReverseSocket::responseCorvexStreamingSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  auto body = ZWNSDataFactory::getBodyObjInHttpCompletePackage(ZWByteView(data->data));
  std::string text;
  // A body that is not a dictionary, or whose "data" is not a string, still reaches the tool, as
  // an empty text.
  if (body && body->isDictionary()) {
    const kx::Value& v = body->asDictionary()->at("data");
    if (v.isString()) text = *v.asString();
  }
  ZWNLOG_INFO("新Corvex--ReverseSocket透传收到dataStr:\r\n%@", kx::loggableReceived(text));
  passthDataTool().analysisPassthData(text);
}

void ZWCorvexPassthReverseSocket::analysisPassthHarassInfo(ZWPassthHarassInfo info) {
  // Each analysis callback goes to the control delegate if it is alive and is dropped otherwise.
  withControl([&](auto& d) { d.corvexPassthReverseSocketHarassInfo(*this, info); });
}
void ZWCorvexPassthReverseSocket::analysisPassthResponseError(const kx::Error& error) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketResponseError(*this, error); });
}
void ZWCorvexPassthReverseSocket::analysisPassthReceivedDataError(const kx::Error& error) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketReceivedDataError(*this, error); });
}
void ZWCorvexPassthReverseSocket::analysisPassthInteralData(const kx::Value& data, int32_t handlerType) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketInternalData(*this, data, handlerType); });
}
void ZWCorvexPassthReverseSocket::analysisPassthExternalData(const kx::Value& data, int32_t handlerType) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketExternalData(*this, data, handlerType); });
}
void ZWCorvexPassthReverseSocket::analysisPassthOfficeDeviceCastStateSync(const kx::Value& data) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(*this, data); });
}
void ZWCorvexPassthReverseSocket::analysisPassthOfficeRemoteDeviceList(const kx::Value& data) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketOfficeRemoteDeviceCastList(*this, data); });
}
void ZWCorvexPassthReverseSocket::analysisPassthConnectBodyDic(const kx::Dictionary& body) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketConnectBodyDic(*this, body); });
}
void ZWCorvexPassthReverseSocket::analysisPassthEventReverseControlBodyDic(const kx::Dictionary& body) {
  withControl([&](auto& d) { d.corvexPassthReverseSocketEventReverseControlBodyDic(*this, body); });
}

// --- connection --------------------------------------------------------------

ZWCorvexPassthConnection::ZWCorvexPassthConnection(std::shared_ptr<ZWInnerCorvexDeviceModel> model,
                                                   std::weak_ptr<ZWCorvexPassthConnectionDelegate> d)
    : deviceModel(std::move(model)), delegate(std::move(d)) {}

// Sockets still connected are closed when the connection goes away.
ZWCorvexPassthConnection::~ZWCorvexPassthConnection() {
  disConnect();
  ZWNLOG_INFO("%s", "dealloc");
}

const std::shared_ptr<ZWCorvexPassthPositiveSocket>& ZWCorvexPassthConnection::passthPositiveSocket() {
  if (!positive_) {
    // The socket reports to this connection through a weak pointer, so it never keeps the
    // connection alive; with no shared owner that pointer is empty.
    positive_ = std::make_shared<ZWCorvexPassthPositiveSocket>();
    positive_->connectionDelegate = std::weak_ptr<ZWCorvexPassthPositiveSocketDelegate>(weak_from_this());
  }
  return positive_;
}

const std::shared_ptr<ZWCorvexPassthReverseSocket>& ZWCorvexPassthConnection::passthReverseSocket() {
  if (!reverse_) {
    reverse_ = std::make_shared<ZWCorvexPassthReverseSocket>();
    reverse_->connectionDelegate = std::weak_ptr<ZWCorvexPassthReverseSocketDelegate>(weak_from_this());
  }
  return reverse_;
}

bool ZWCorvexPassthConnection::isConnected() const {
  // True once both sockets are connected at transport level, which can come before connected_,
  // because connected_ is set only by the connect-frame reply.
  return positive_ && reverse_ && positive_->isConnect() && reverse_->isConnect();
}

void ZWCorvexPassthConnection::reportError(int64_t code, const std::string& text) {
  kx::Error error = kx::Error::make(kx::ZWCorvexConnectionErrorDomain, code, text);
  ZWNLOG_ERROR("%@", error);
  // The error is logged whether or not a delegate is alive to hear of it.
  withDelegate([&](auto& d) { d.corvexPassthConnectionOnError(*this, error); });
}

void ZWCorvexPassthConnection::connect() { connectWithInnerCorvexDeviceModel(deviceModel); }

void ZWCorvexPassthConnection::connectWithInnerCorvexDeviceModel(
    const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) {
  if (auto refusal = ZWInnerCorvexDeviceModel::connectRefusal(model)) {
    // A refused model is neither stored nor connected.
    reportError(-2100, *refusal);
    return;
  }
  deviceModel = model;
  // A model without an apk model is stored but nothing is connected, and no error is reported.
  if (!model->apkModel) return;
  if (isConnected()) disConnect();
  // Both sockets get the current sessionId before connecting; only the positive socket connects
  // now, and the reverse one follows after the positive socket's second verify reply.
  passthPositiveSocket()->sessionId = sessionId;
  passthReverseSocket()->sessionId = sessionId;
  positive_->connectToServerWithIp(model->ipAddress.value_or(""), model->apkModel->corvexport);
}

void ZWCorvexPassthConnection::disConnect() {
  // Only connected sockets are closed; the socket objects stay and are reused by the next connect.
  if (positive_ && positive_->isConnect()) positive_->disconnectSocket();
  if (reverse_ && reverse_->isConnect()) reverse_->disconnectSocket();
  connected_ = false;
}

void ZWCorvexPassthConnection::corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string&,
                                                                     uint16_t) {
  // Each socket starts its own setup as soon as its transport connects.
  socket.corvexSetup();
}

void ZWCorvexPassthConnection::corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& socket) {
  // Tells the two sockets apart by address; a socket that is neither of ours is ignored.
  if (&socket == positive_.get()) {
    if (!deviceModel || !deviceModel->apkModel) return;
    passthReverseSocket()->connectToServerWithIp(deviceModel->ipAddress.value_or(""),
                                                 deviceModel->apkModel->corvexport);
  } else if (&socket == reverse_.get()) {
    // The reverse socket's second verify reply is followed by the registration request.
    reverse_->corvexPassthReverse();
  }
}

void ZWCorvexPassthConnection::corvexPassthReverseSocketReverseReply(ZWCorvexPassthReverseSocket&) {
  // Registration accepted: the connect frame goes out on the positive socket.
  passthPositiveSocket()->passthConnect();
}

void ZWCorvexPassthConnection::corvexPassthPositiveSocketConnectReply(ZWCorvexPassthPositiveSocket&) {
  // Keeps the connection alive while the owner's callback runs.
  auto self = shared_from_this();
  connected_ = true;
  withDelegate([&](auto& d) { d.corvexPassthConnectionDidConnectToDevice(*this, deviceModel); });
}

void ZWCorvexPassthConnection::corvexBaseSocketOnError(ZWCorvexBaseSocket&, const kx::Error& error) {
  auto self = shared_from_this();
  // The owner hears of the error before both sockets are closed.
  withDelegate([&](auto& d) { d.corvexPassthConnectionOnError(*this, error); });
  disConnect();
}

void ZWCorvexPassthConnection::corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) {
  auto self = shared_from_this();
  // Only loss of the reverse socket is reported; loss of the positive socket just clears the flag.
  if (&socket == reverse_.get())
    withDelegate([&](auto& d) { d.corvexPassthConnectionDisConnectToDevice(*this, deviceModel); });
  connected_ = false;
}
