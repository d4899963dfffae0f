/*
 * Runs one Corvex connection over a kx::AsyncSocket and reports to a delegate. A successful
 * connect resets all per-connection state, creates new pairing states and starts a chain of reads.
 * Each read is cut into messages by cutter_, using the encrypted frame layout only while
 * decrypt_ctx is set. Encrypted messages are decrypted and verified, and every message is checked
 * for its HTTP or RTSP status and, for tags 100 to 102, passed to the reply handlers. Outgoing
 * messages wait in queue_ and leave one request (nonzero tag) at a time, while tag-0 answers may
 * pass it. generation_ grows on every reset, and the connect, read and parse paths compare it
 * after calling out so they stop if the connection was reset meanwhile.
 */
#include "corvex/ZWCorvexBaseSocket.h"

#include "base/settings.h"
#include "base/value_codec.h"
#include "crypto/ZWSslWrapperTool.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/ZWRegex.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

// Defined with the handshake tools (ZWCorvexBaseSocket_pairing.cpp).
ZWCorvexPairingStates* ZWCorvexPairingStatesCreate();
void ZWCorvexPairingStatesDestroy(ZWCorvexPairingStates* states);

ZWCorvexBaseSocket::ZWCorvexBaseSocket() = default;

// Detaches this object as the socket's delegate after the ciphers and pairing states are freed.
ZWCorvexBaseSocket::~ZWCorvexBaseSocket() {
  releaseShakeHandsEcryptParam();
  ZWNLOG_INFO("%s", "dealloc");
  if (asyncSocket_) asyncSocket_->setDelegate({});
}

// Created on first use with a weak reference to this object as delegate, so the socket does not
// keep it alive; weak_from_this is empty unless this object is owned by a std::shared_ptr, which
// shared_from_this in takeApartForPacketFromData also needs.
std::shared_ptr<kx::AsyncSocket> ZWCorvexBaseSocket::asyncScoket() {
  if (!asyncSocket_) asyncSocket_ = kx::AsyncSocket::create(weak_from_this());
  return asyncSocket_;
}

// Looked up once and kept for the object's lifetime; cleanAllParam does not reset it, so the
// returned reference stays valid.
const std::string& ZWCorvexBaseSocket::hid() {
  if (!hid_) hid_ = KXCastFoundationTool::getHid();
  return *hid_;
}

const std::string& ZWCorvexBaseSocket::cu() {
  if (!cu_) cu_ = KXCastFoundationTool::getCU64();
  return *cu_;
}

bool ZWCorvexBaseSocket::isConnect() const { return asyncSocket_ && asyncSocket_->isConnected(); }

// Written entries leave queue_, so the tag held in waitReplyTag gives false here once its request
// has gone out.
bool ZWCorvexBaseSocket::hasQueuedTag(int64_t tag) const {
  for (auto& e : queue_)
    if (e.data->tag == tag) return true;
  return false;
}

// The delegate's error callback may close or reset the connection, which is why callers compare
// generation_ after calling this.
void ZWCorvexBaseSocket::reportError(int64_t code, const std::string& message) {
  kx::Error error = kx::Error::make(kx::ZWCorvexConnectionErrorDomain, code, message);
  ZWNLOG_ERROR("%@", error);
  withDelegate([&](auto& d) { d.corvexBaseSocketOnError(*this, error); });
}

// --- connecting --------------------------------------------------------------

void ZWCorvexBaseSocket::connectToServerWithIp(const std::string& ip, int64_t portId) {
  // Closing an open connection here also empties queue_ and the cutter through cleanAllParam.
  if (isConnect()) disconnectSocket();
  // The address may be one the cast service gave: logged up to the bound.
  ZWNLOG_INFO("Corvex%@开始准备发起连接ip:%@,port:%zd sessionId:%@", className(), kx::loggableReceived(ip), portId,
              sessionId);
  auto sock = asyncScoket();
  // A connect started while an earlier attempt is still pending replaces it.
  if (!sock->isDisconnected()) sock->disconnect();
  // A result that tests true means the attempt could not be started; the address and port are
  // recorded either way.
  auto failed = sock->connectToHost(ip, static_cast<uint16_t>(portId), connectTimeout);
  ipAddress_ = ip;
  port_ = portId;
  if (!failed) {
    ZWNLOG_INFO("Corvex%@发起连接", className());
    return;
  }
  reportError(-2301, "connect corvex initiate connect failed!");
  ZWNLOG_INFO("Corvex%@Socket发起连接失败", className());
}

// Per-connection state is reset whether or not a connection or attempt was open, so any loop that
// captured generation_ stops after this returns.
void ZWCorvexBaseSocket::disconnectSocket() {
  if (isConnect()) {
    ZWNLOG_INFO("新Corvex%@--disconnectSocket", className());
    asyncSocket_->disconnect();
  } else if (asyncSocket_ && !asyncSocket_->isDisconnected()) {
    asyncSocket_->disconnect();  // a pending connect attempt ends too
  }
  cleanAllParam();
}

void ZWCorvexBaseSocket::socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) {
  ZWNLOG_INFO("新Corvex%@ ConnectSocketdidConnectToHost代理回调,sessionId:%@", className(), sessionId);
  if (!sock.isConnected()) return;
  cleanAllParam();
  // State is reset before the pairing states are made, so a new connection never sees the previous
  // one's queue, buffered bytes or cipher contexts.
  initShakeHandsEcryptParam();
  uint64_t generation = generation_;
  withDelegate([&](auto& d) { d.corvexBaseSocketConnectSucceedToHost(*this, host, port); });
  // The delegate may disconnect or reconnect inside its callback; comparing generation_ keeps a
  // read from starting on a connection it already ended.
  if (generation == generation_ && sock.isConnected()) sock.readData(-1, 0);
}

void ZWCorvexBaseSocket::socketDidDisconnect(kx::AsyncSocket&, const std::optional<kx::Error>& error) {
  ZWNLOG_INFO("新Corvex%@断开回调 error = %@ sessionId:%@", className(), error, sessionId);
  // Only forwards the event; state is reset by disconnectSocket or the next successful connect.
  withDelegate([&](auto& d) { d.corvexBaseSocketDisconnect(*this); });
}

void ZWCorvexBaseSocket::socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long) {
  ZWNLOG_INFO("新Corvex%@ 收到数据didReadData代理回调,waitReplyTag:%zd", className(), waitReplyTag);
  takeApartForPacketFromData(data);
  // Reads are chained: the next is queued only after this data has been handled, and only while
  // still connected.
  if (sock.isConnected()) sock.readData(-1, 0);
}

// --- per-connection state ----------------------------------------------------

void ZWCorvexBaseSocket::cleanAllParam() {
  // Each loop that captured the previous generation_ sees the change and stops touching state.
  ++generation_;
  queue_.clear();
  cutter_.clear();
  // Lets a connection that stopped reading after a framing or verify failure read again.
  stoppedReading_ = false;
  waitReplyTag = 0;
  // CSeq restarts, so the first head built afterwards carries CSeq 1.
  cseq = 0;
  // With both contexts gone, later messages are queued and read plain until new contexts are set.
  releaseShakeHandsEcryptParam();
}

void ZWCorvexBaseSocket::initShakeHandsEcryptParam() {
  // Any previous pairing states are freed first so none are leaked.
  releaseShakeHandsEcryptParam();
  pairingStates_ = ZWCorvexPairingStatesCreate();
}

void ZWCorvexBaseSocket::releaseShakeHandsEcryptParam() {
  ZWNLOG_INFO("%s self:%@", "releaseShakeHandsEcryptParam", className());
  if (pairingStates_) {
    ZWNLOG_INFO("%s pairSessionRef NULL:%s", "releaseShakeHandsEcryptParam", "YES");
    ZWCorvexPairingStatesDestroy(pairingStates_);
    pairingStates_ = nullptr;
  }
  ssl_chacha_cleanup(ecrypt_ctx);
  ssl_chacha_cleanup(decrypt_ctx);
  // Null contexts are what the queue and the cutter test to choose the plain layout.
  ecrypt_ctx = decrypt_ctx = nullptr;
}

// --- sending -----------------------------------------------------------------

std::string ZWCorvexBaseSocket::getHeadBasicKeyValue() {
  // Each head built takes the next sequence number.
  ++cseq;
  return kx::format("CorVex-Platform: %@\r\n", "IOS") + kx::format("User-Agent: %@\r\n", kZWCorvexClientAgent()) +
         kx::format("CorVex-Client-ID: %@\r\n", hid()) + kx::format("CorVex-Client-UID: %@\r\n", cu()) +
         kx::format("CorVex-Session-ID: %@\r\n", sessionId) + kx::format("CSeq: %zd\r\n", cseq);
}

kx::Bytes ZWCorvexBaseSocket::buildRequest(const std::string& requestLine, const std::string& extraLines,
                                           const kx::Bytes& body) {
  // requestLine and every line of extraLines must end in CRLF themselves, since the basic keys
  // follow directly; an empty body gives "Content-Length: 0" and the blank line with nothing after
  // it.
  std::string head = requestLine + getHeadBasicKeyValue() + extraLines +
                     kx::format("Content-Length: %zd\r\n\r\n", static_cast<int64_t>(body.size()));
  kx::Bytes out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<kx::Bytes> ZWCorvexBaseSocket::dataWithPropertyList(const kx::Value& object) {
  // A null value yields nothing without an error; only a failed XML conversion reports -2303.
  if (object.isNull()) return std::nullopt;
  auto xml = kx::toXMLPropertyList(object);
  if (!xml.ok()) {
    reportError(-2303, "corvex data xml format failed!");
    return std::nullopt;
  }
  return kx::Bytes(xml->begin(), xml->end());
}

void ZWCorvexBaseSocket::corvexCommandReply() {
  // Sent with tag 0, so it may leave while a request of ours is waiting for its reply.
  std::string reply = "HTTP/1.1 200 OK\r\n" + getHeadBasicKeyValue() + "Content-Length: 0\r\n\r\n";
  kx::Bytes bytes(reply.begin(), reply.end());
  ZWNLOG_INFO("dataStrData.length:%lu", static_cast<unsigned long>(bytes.size()));
  ZWNLOG_INFO("dataStr.length:%ld", static_cast<long>(reply.size()));
  ZWNLOG_INFO("新Corvex%@--commandReply 200 OK data到队列\r\n%@", className(), reply);
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(bytes), 0));
}

void ZWCorvexBaseSocket::addSingleDataMayEncryptHandleToQueueSend(std::shared_ptr<ZWWriteSingleData> data) {
  if (!data) return;
  // Whether a message travels encrypted is decided now; the encryption itself
  // runs when it is written, so that the keystream follows the order in which
  // messages leave even when an answer to the receiver passes a request.
  queue_.push_back({std::move(data), ecrypt_ctx != nullptr});
  trySendQueueData();
}

void ZWCorvexBaseSocket::trySendQueueData() {
  // Example: with waitReplyTag 5 and a queue of [request tag 7, answer tag 0], only the answer is
  // sent; the request leaves after the reply to 5 clears waitReplyTag and this runs again.
  while (!queue_.empty() && isConnect()) {
    auto it = queue_.begin();
    if (waitReplyTag != 0) {
      // Only answers to the receiver (tag 0) may pass a request in flight.
      while (it != queue_.end() && it->data->tag != 0) ++it;
      if (it == queue_.end()) return;
    }
    QueueEntry entry = std::move(*it);
    queue_.erase(it);
    if (entry.encrypt && !encryptHandleWithData(*entry.data)) continue;  // dropped, reported
    // Setting the tag before the write makes the check below stop after this entry.
    if (entry.data->tag != 0) waitReplyTag = entry.data->tag;
    writeEntry(std::move(entry));
    if (waitReplyTag != 0) return;
  }
}

// Encrypted messages are framed as a 4-byte little-endian payload length, the payload and the
// HMAC, the layout the cutter reads back; a 70-byte payload with a 16-byte HMAC becomes 90 bytes
// starting 46 00 00 00.
void ZWCorvexBaseSocket::writeEntry(QueueEntry entry) {
  const ZWWriteSingleData& m = *entry.data;
  if (m.hmacData) {
    kx::Bytes frame;
    frame.reserve(4 + m.data.size() + m.hmacData->size());
    uint32_t n = static_cast<uint32_t>(m.data.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
    frame.insert(frame.end(), m.data.begin(), m.data.end());
    frame.insert(frame.end(), m.hmacData->begin(), m.hmacData->end());
    sendData(frame, m.tag);
  } else {
    sendData(m.data, m.tag);
  }
}

void ZWCorvexBaseSocket::sendData(const kx::Bytes& data, int64_t tag) {
  // Dropped without report once the connection is gone; the tag travels with the write.
  if (!isConnect()) return;
  ZWNLOG_INFO("%@ sendDataTag:%zd writeDataLength:%zd", className(), tag, static_cast<int64_t>(data.size()));
  asyncSocket_->writeData(data, writeTimeout, static_cast<long>(tag));
}

bool ZWCorvexBaseSocket::encryptHandleWithData(ZWWriteSingleData& data) {
  // No context gives false without a report; a failing encryption reports -2302, and the caller
  // then drops the entry.
  if (!ecrypt_ctx) return false;
  if (data.sslChachaEncrypt(ecrypt_ctx)) return true;
  reportError(-2302, "corvex data encrypt failed!");
  return false;
}

bool ZWCorvexBaseSocket::dencryptVerifyHandleWithData(ZWWriteSingleData& data) {
  // Same rule for reading: false without a report when no context is set, -2305 when decryption or
  // the HMAC check fails.
  if (!decrypt_ctx) return false;
  if (data.sslChachaDencryptVerify(decrypt_ctx)) return true;
  reportError(-2305, "connect corvex dencrypt hmac data verify failed!");
  return false;
}

// --- receiving ---------------------------------------------------------------

bool ZWCorvexBaseSocket::startsWithRequestLine(const ZWWriteSingleData& data) {
  // A status line starts with the protocol; a request line with its method.
  auto starts = [&](std::string_view p) {
    return data.data.size() >= p.size() && std::equal(p.begin(), p.end(), data.data.begin(), [](char a, uint8_t b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(b);
           });
  };
  // Empty data is not a request; anything else not starting with HTTP/ or RTSP/, in any letter
  // case, is. "POST /corvex-event HTTP/1.1" counts as a request, "http/1.1 200 OK" does not.
  return !data.data.empty() && !starts("HTTP/") && !starts("RTSP/");
}

void ZWCorvexBaseSocket::takeApartForPacketFromData(const kx::Bytes& bytes) {
  // After a framing or verify failure, bytes are ignored until cleanAllParam clears the flag.
  if (stoppedReading_) return;
  auto self = shared_from_this();  // a delegate may release us while we parse
  cutter_.append(bytes);
  // A delegate or handler called below may reset the connection; the loop ends as soon as
  // generation_ changes.
  uint64_t generation = generation_;
  while (generation == generation_) {
    std::shared_ptr<ZWWriteSingleData> message;
    std::string reason;
    // decrypt_ctx is read per message, so contexts installed while handling one message apply to
    // the next message already buffered.
    auto status = cutter_.next(decrypt_ctx != nullptr, message, &reason);
    if (status == ZWCorvexMessageCutter::Status::NeedMore) return;
    if (status == ZWCorvexMessageCutter::Status::Malformed) {
      ZWNLOG_ERROR("Corvex%@ %@", className(), reason);
      // Reading stops and buffered bytes are discarded before the error is reported; the
      // disconnect is skipped if the error callback already reset the connection.
      stoppedReading_ = true;
      cutter_.clear();
      reportError(ZWCorvexFramingErrorCode, "corvex message framing error!");
      if (generation == generation_) disconnectSocket();
      return;
    }
    // A message that fails verification ends reading on this connection after the report; if the
    // report's callback reset the connection, the new state is left alone.
    if (message->hmacData && !dencryptVerifyHandleWithData(*message)) {
      if (generation == generation_) {
        stoppedReading_ = true;
        cutter_.clear();
      }
      return;
    }
    if (waitReplyTag != 0 && startsWithRequestLine(*message)) {
      // A request of the receiver is not the reply we wait for: the subclass
      // sees it with tag 0, its answer (tag 0) leaves at once, and our
      // request in flight keeps waiting.
      int64_t inFlight = waitReplyTag;
      waitReplyTag = 0;
      parseSingleData(message);
      if (generation != generation_) return;
      waitReplyTag = inFlight;
      trySendQueueData();
      continue;
    }
    // A reply is handled while waitReplyTag still names its request, so parseSingleData dispatches
    // on it; clearing it afterwards lets the next queued request leave.
    parseSingleData(message);
    if (generation != generation_) return;
    waitReplyTag = 0;
    trySendQueueData();
  }
}

// 101 and 200 are accepted; 453 and 603 map to their own error codes, and every other status to
// -2500 quoting the status text.
bool ZWCorvexBaseSocket::responseCorvexHttpStatus(int64_t status, const std::string& describe) {
  ZWNLOG_INFO("response http status:%zd", status);
  switch (status) {
    case 101:
    case 200:
      return true;
    case 453:
      reportError(-2402, "screen code model prohibit grab!");
      return false;
    case 603:
      reportError(-2400, "corvex screen code auth error!");
      return false;
    default:
      // The error is logged wherever it travels: it quotes the status line only up to the log's bound.
      reportError(-2500, kx::format("receiver response error codel status:%@!", kx::loggableReceived(describe)));
      return false;
  }
}

bool ZWCorvexBaseSocket::parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  ZWByteView view(data->data);
  // A message with no head, or a head that is not valid UTF-8, is parsed as an empty head and
  // matches no status.
  std::string head = ZWAnalysis::getHeadStrInHttpCompletePackage(view).value_or("");
  // The body is decoded here for the log line only (the subclasses decode
  // what they use): not at all while logging is off, and once for both lines.
  std::optional<std::optional<kx::Value>> bodyObj;
  auto loggedBody = [&]() -> const std::optional<kx::Value>& {
    if (!bodyObj) bodyObj.emplace(ZWAnalysis::getBodyObjInHttpCompletePackage(view));
    return *bodyObj;
  };
  auto logParsed = [&](const std::optional<std::string>& code) {
    ZWNLOG_INFO("新Corvex%@ parseSingleData readDataTag:%ld parseSingleData.length:%lu,headStr:\r\n%@ bodyObj:%@ statusStr:%@",
                className(), static_cast<long>(waitReplyTag), static_cast<unsigned long>(data->data.size()),
                kx::loggableReceived(head), kx::loggableReceived(loggedBody()), kx::loggableReceived(code));
  };
  uint64_t generation = generation_;
  // The code is the text between "HTTP/1.1 " and the next space, the status text runs to the CRLF;
  // for "HTTP/1.1 453 Forbidden\r\n" the code is "453" and the check reports -2402.
  auto code = kx::firstMatchWithPattern(head, "HTTP/1.1 (.*?) ");
  auto statusText = kx::firstMatchWithPattern(head, "HTTP/1.1 (.*?)\r\n");
  logParsed(code);
  // A code with no leading number gives 0 and skips the status check.
  if (code && ZWLeadingInteger(*code) != 0) {
    if (!responseCorvexHttpStatus(ZWLeadingInteger(*code), statusText.value_or(""))) return false;
  }
  // The RTSP/1.0 line is tried only when no HTTP/1.1 code was found or it was empty.
  if (!code || code->empty()) {
    code = kx::firstMatchWithPattern(head, "RTSP/1.0 (.*?) ");
    statusText = kx::firstMatchWithPattern(head, "RTSP/1.0 (.*?)\r\n");
    logParsed(code);
    if (code && ZWLeadingInteger(*code) != 0) {
      if (!responseCorvexHttpStatus(ZWLeadingInteger(*code), statusText.value_or(""))) return false;
    }
  }
  // The error callback may have closed the connection.
  if (generation != generation_) return false;
  // Dispatch follows the request in flight: 100 for setup, 101 and 102 for the two verify steps. A
  // receiver request is parsed with waitReplyTag set to 0, so it reaches none of them.
  switch (waitReplyTag) {
    case 100:
      responseCorvexSetupSingleData(data);
      ZWNLOG_INFO("收到Corvex%@接收端Setup回复", className());
      break;
    case 101:
      responseCorvexVerifySingleData(data);
      ZWNLOG_INFO("收到Corvex%@接收端Verify回复", className());
      break;
    case 102:
      ZWNLOG_INFO("收到Corvex%@接收端Verify回复", className());
      responseCorvexVerifySecondSingleData(data);
      break;
    default:
      break;
  }
  // False if a handler reset the connection, so the caller must not touch per-connection state.
  return generation == generation_;
}

// Always reports -2304 and returns false.
bool ZWCorvexBaseSocket::pairingFailed() {
  reportError(-2304, "corvex shake hands failed!");
  return false;
}
