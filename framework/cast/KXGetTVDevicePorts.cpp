/*
 * Runs one control request at a time against a receiver. A static entry point passes its
 * parameters to the shared client through request(). request() moves onto the client's run loop,
 * answers busy while another request waits, opens a fresh socket and arms a time-out timer. Once
 * connected, the text for the stored requestType is written. Each read is appended to
 * receivedPacketQueue, where takeApartForPacketFromData finds a status line, reads the head's
 * Content-Length and cuts one whole reply for parseOnePacket. Every ending (reply, time-out,
 * disconnect, bad input) goes through finish, which clears callback, timer, socket and buffer
 * before calling the saved callback.
 */
#include "cast/KXGetTVDevicePorts.h"

#include <algorithm>
#include <string_view>

#include "base/format.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace kx {

KX_PROTOCOL_DEFAULT(tvDevicePortsDeviceId, "tvDevicePorts.deviceId", "0x5ac30e7b92d4",
                    "X-CorVex-Device-ID of the receiver control requests: \"0x\" and 12 lower-case hex digits; a "
                    "stored value of another form is ignored");
// maxReplyLength() repeats 1048576 as its own fallback for a stored value of zero or below, so the
// two numbers must change together.
KX_PROTOCOL_DEFAULT(tvDevicePortsMaxReply, "tvDevicePorts.maxReplyLength", 1048576,
                    "Largest Content-Length of a receiver control reply, and largest reply buffered before its "
                    "head ends, in bytes; beyond it the request ends with state 3");

namespace {

// The two status-line prefixes a reply may start with. Framing resynchronises on whichever appears
// first, and partialMarkerAtEnd keeps a tail that could still grow into one; both are 8 bytes
// long.
constexpr std::string_view kHTTP = "HTTP/1.1";
constexpr std::string_view kRTSP = "RTSP/1.0";
// Ends a head. A whole reply must contain it exactly once, because parseOnePacket rejects any
// split that does not give two parts.
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr const char* kClientName = "tobrenna";
constexpr const char* kClientVersion = "2.3.8";
// Tags handed to writeData. socketDidWriteData ignores its tag, so they only label the writes for
// the socket.
constexpr long kRequestTag = 10;
constexpr long kCorvexCastTag = 0;

// view() borrows the buffer's storage, so a view is only good until that Bytes is changed;
// takeApartForPacketFromData takes a fresh view on each pass for this reason.
std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Strict UTF-8 check. The high bits of each lead byte choose a 1 to 4 byte sequence, each
// continuation byte must be 10xxxxxx, and each adds six bits. Example: "\xC3\xA9" has lead 0xC3,
// so n=2 and cp=0x03; then cp=(0x03<<6)|0x29=0xE9, which is at least 0x80 and is accepted.
bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, cp = b & 0x07;
    } else {
      // A byte here is either a continuation byte (10xxxxxx) or 0xF8-0xFF; neither can lead a
      // sequence.
      return false;
    }
    // A sequence cut off by the end of the buffer counts as invalid.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond the code space are not text.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// The buffer as the platform would print it: its text, or "(null)" when it is not UTF-8.
std::optional<std::string> textOf(std::string_view s) {
  if (!isValidUTF8(s)) return std::nullopt;
  return std::string(s);
}

// Splits at every occurrence and keeps empty pieces, so n separators always give n+1 parts.
// Example: "a\r\n\r\n" gives {"a", ""}.
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Bytes at the end of the buffer that may be the start of a status line
// whose rest has not arrived yet.
size_t partialMarkerAtEnd(std::string_view s) {
  // Tries the longest tail first, at most 7 bytes; a full 8-byte marker would already have been
  // found by the caller's search. Example: a buffer ending in "RTSP/1" gives 6, one ending in "xH"
  // gives 1, one ending in "x" gives 0.
  for (size_t n = std::min<size_t>(s.size(), kHTTP.size() - 1); n > 0; --n) {
    std::string_view tail = s.substr(s.size() - n);
    if (startsWith(kHTTP, tail) || startsWith(kRTSP, tail)) return n;
  }
  return 0;
}

// The setting is accepted only as exactly 14 characters: "0x" plus 12 characters from 0-9 and a-f.
// Upper-case or short values such as "0x0123" fall back to the registered default.
std::string deviceId() {
  std::string id = protocolSettingString("tvDevicePorts.deviceId");
  bool ok = id.size() == 14 && startsWith(id, "0x") &&
            std::all_of(id.begin() + 2, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (ok) return id;
  return protocolDefaults().at("tvDevicePorts.deviceId").first.stringValue();
}

// A setting of zero or below falls back to 1 MiB. The cap bounds both a declared Content-Length
// and a head buffered without its end.
int64_t maxReplyLength() {
  int64_t cap = protocolSetting("tvDevicePorts.maxReplyLength").integerValue();
  return cap > 0 ? cap : 1048576;
}

}  // namespace

KXGetTVDevicePorts::KXGetTVDevicePorts(RunLoop& loop) : loop_(loop) {}

KXGetTVDevicePorts& KXGetTVDevicePorts::sharedGetTVDevicePorts() {
  // Lives as long as the process: socket events and timers may still be on
  // their way at exit.
  static auto* shared = new std::shared_ptr<KXGetTVDevicePorts>(std::make_shared<KXGetTVDevicePorts>());
  // The heap shared_ptr is never released, so the object stays shared-owned and weak_from_this()
  // in request() stays usable for posted work and timers until exit.
  return **shared;
}

// Nothing is stored here. The lambda writes speakerAudio and receivePort only after request() has
// accepted the call on the loop, so a busy refusal leaves the waiting request's values as they
// were.
void KXGetTVDevicePorts::getTVDevicePortsWithIP(const std::string& ip, int64_t port, bool speakerAudio,
                                                int64_t receivePort, double timeout, CallBack callBack) {
  sharedGetTVDevicePorts().request(RequestPorts, ip, port, timeout, std::move(callBack),
                                   [speakerAudio, receivePort](KXGetTVDevicePorts& self) {
                                     self.speakerAudio = speakerAudio;
                                     self.receivePort = receivePort;
                                   });
}

void KXGetTVDevicePorts::getTVDeviceMacWithIP(const std::string& ip, int64_t port, double timeout,
                                              CallBack callBack) {
  sharedGetTVDevicePorts().request(RequestMac, ip, port, timeout, std::move(callBack), [](KXGetTVDevicePorts&) {});
}

void KXGetTVDevicePorts::closeCastWithNoticeTVWithIP(const std::string& ip, int64_t port, double timeout,
                                                     CallBack callBack) {
  sharedGetTVDevicePorts().request(RequestCloseCast, ip, port, timeout, std::move(callBack),
                                   [](KXGetTVDevicePorts&) {});
}

void KXGetTVDevicePorts::corvexCastWithIP(const std::string& ip, int64_t port, std::optional<Dictionary> infoDic,
                                          double timeout, CallBack callBack) {
  // infoDic moves into the lambda and becomes dataDic only on acceptance; socketDidConnectToHost
  // serialises it after the connection opens.
  sharedGetTVDevicePorts().request(RequestCorvexCast, ip, port, timeout, std::move(callBack),
                                   [dic = std::move(infoDic)](KXGetTVDevicePorts& self) { self.dataDic = dic; });
}

void KXGetTVDevicePorts::request(int32_t type, const std::string& ip, int64_t port, double timeout,
                                 CallBack callBack, const std::function<void(KXGetTVDevicePorts&)>& takeData) {
  // Off the loop, the whole call is reposted with a weak reference, so it is dropped if the client
  // is gone. The callback then fires on the loop, not on the caller's thread.
  if (!loop_.isCurrent()) {
    std::weak_ptr<KXGetTVDevicePorts> weak = weak_from_this();
    loop_.post([weak, type, ip, port, timeout, callBack = std::move(callBack), takeData]() mutable {
      if (auto self = weak.lock()) self->request(type, ip, port, timeout, std::move(callBack), takeData);
    });
    return;
  }
  if (!callBack) return;
  // Busy needs both a stored callback and a valid timer. finish and timeoutSelector clear them
  // before any callback runs, so a request made from inside a callback is accepted.
  if (callback && timeoutTimer && timeoutTimer->isValid()) {
    callBack(std::nullopt, 4);
    return;
  }
  // The old socket is replaced; its late delegate events then fail isCurrent and are ignored.
  if (raopSocket && !raopSocket->isDisconnected()) raopSocket->disconnect();
  raopSocket = AsyncSocket::create(weak_from_this(), loop_);

  callback = std::move(callBack);
  requestType = type;
  takeData(*this);
  // Clears bytes left from the previous request and resets the framing state (scan offset and
  // reply length) along with them.
  dropFront(receivedPacketQueue.size());

  cancelTimer();
  std::weak_ptr<KXGetTVDevicePorts> weak = weak_from_this();
  // The timer is armed before the port check and the connect, so each early failure below goes
  // through finish, which cancels it again.
  timeoutTimer = loop_.scheduleTimer(timeout, false, [weak](Timer&) {
    if (auto self = weak.lock()) self->timeoutSelector();
  });

  // Only 16 bits of the port reach the socket: anything else would connect
  // to another port than the one asked for.
  if (port < 1 || port > 65535) {
    logOutput(format("Deskbeam 端口号不对 %ld", port));
    finish(std::nullopt, 0);
    return;
  }
  // An error returned at once ends the request with state 0, and no bytes are written.
  if (auto error = raopSocket->connectToHost(ip, static_cast<uint16_t>(port), timeout)) {
    logOutput(format("Deskbeam 连接失败 %@", error->description()));
    finish(std::nullopt, 0);
  }
}

// Moves the callback out and clears all request state before calling it. The callback may
// therefore start the next request at once, and a later finish from the timer or a disconnect
// finds no callback and calls nothing.
void KXGetTVDevicePorts::finish(const std::optional<Dictionary>& reply, int64_t state) {
  CallBack done = std::move(callback);
  callback = nullptr;
  cancelTimer();
  if (raopSocket && !raopSocket->isDisconnected()) raopSocket->disconnect();
  dropFront(receivedPacketQueue.size());
  if (done) done(reply, state);
}

void KXGetTVDevicePorts::cancelTimer() {
  if (timeoutTimer) timeoutTimer->invalidate();
  timeoutTimer.reset();
}

// With a request pending, the time-out answers -1. Otherwise it only drops the timer and any
// socket left open.
void KXGetTVDevicePorts::timeoutSelector() {
  if (callback) {
    finish(std::nullopt, -1);
    return;
  }
  cancelTimer();
  if (raopSocket && !raopSocket->isDisconnected()) raopSocket->disconnect();
}

void KXGetTVDevicePorts::socketDidConnectToHost(AsyncSocket& sock, const std::string& host, uint16_t port) {
  // A read is queued before the request text is written; socketDidReadData queues the next one
  // after each chunk.
  if (!isCurrent(sock) || !sock.isConnected()) return;
  logOutput(format("Deskbeam 成功连接到IP:%@端口号:%d", host, port));
  sock.readData(-1, 0);
  // requestType and its data were stored by request(). An unknown type writes nothing and leaves
  // the time-out to end the request.
  switch (requestType) {
    case RequestPorts: sendInfo(); break;
    case RequestMac: getMacInfo(); break;
    case RequestCloseCast: closeCast(); break;
    case RequestCorvexCast: corvexCastInfo(dataDic); break;
    default: break;
  }
}

void KXGetTVDevicePorts::socketDidWriteData(AsyncSocket& sock, long) {
  if (!isCurrent(sock)) return;
  logOutput("Deskbeam 数据发送成功");
}

void KXGetTVDevicePorts::socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>&) {
  // A connection closed for an earlier request reports here late: not ours.
  if (!isCurrent(sock)) return;
  logOutput("Deskbeam GetTvInfoSock断开了*******");
  // Without a whole reply, a pending request ends with state 0. This covers a receiver that closes
  // at once, and one that sent only junk, which framing dropped.
  cancelTimer();
  if (callback) finish(std::nullopt, 0);
}

void KXGetTVDevicePorts::socketDidReadData(AsyncSocket& sock, const Bytes& data, long) {
  if (!isCurrent(sock)) return;
  // The next read is queued before framing, because framing may call finish and disconnect this
  // socket.
  sock.readData(-1, 0);
  takeApartForPacketFromData(data);
}

void KXGetTVDevicePorts::sendData(const Bytes& data, long tag) {
  if (raopSocket && raopSocket->isConnected()) raopSocket->writeData(data, -1, tag);
}

// Builds the request text in a fixed order: request line, device id from settings, protocol
// version, then the event port and speaker flag only for the ports request, client name and
// version, transport, a zero Content-Length, the last header and the blank line.
std::string KXGetTVDevicePorts::rtspHeaders(const std::string& requestLine, bool portsHeaders) const {
  std::string s = requestLine + "\r\n";
  s += "X-CorVex-Device-ID: " + deviceId() + "\r\n";
  s += "X-CorVex-ProtocolVersion: 0\r\n";
  if (portsHeaders) {
    s += format("Event-Port: %ld\r\n", receivePort);
    s += format("X-CorVex-SpeakerAudio: %@\r\n", speakerAudio ? "1" : "0");
  }
  s += format("X-CorVex-Client-Name: %@\r\n", kClientName);
  s += format("X-CorVex-Client-Version: %@\r\n", kClientVersion);
  s += "X-Corvex-Transport: tcp\r\n";
  s += "Content-Length: 0\r\n";
  s += "Quandel: gladmerra\r\n\r\n";
  return s;
}

std::string KXGetTVDevicePorts::sendInfoText() const { return rtspHeaders("GET /stream RTSP/1.0", true); }
std::string KXGetTVDevicePorts::getMacInfoText() const { return rtspHeaders("GET /mac_address RTSP/1.0", false); }
std::string KXGetTVDevicePorts::closeCastText() const { return rtspHeaders("POST /close_cast RTSP/1.0", false); }

namespace {
Bytes dataWithPropertyList(const std::optional<Dictionary>& dic) {
  if (!dic) return {};
  auto xml = toXMLPropertyList(Value(*dic));
  return xml ? bytes(*xml) : Bytes{};
}

// Content-Length counts the property-list bytes. When there is no dictionary or serialisation
// fails, it is 0 and the head alone is sent.
std::string corvexCastHead(size_t bodyLength) {
  return format(
      "POST /corvex-cast HTTP/1.1\r\nX-CorVex-ProtocolVersion: 0\r\nX-Corvex-Transport: tcp\r\n"
      "Content-Type: application/plist+xml\r\nContent-Length: %zd\r\n\r\n",
      bodyLength);
}
}  // namespace

Bytes KXGetTVDevicePorts::corvexCastInfoData(const std::optional<Dictionary>& dic) const {
  Bytes body = dataWithPropertyList(dic);
  Bytes out = bytes(corvexCastHead(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void KXGetTVDevicePorts::sendInfo() {
  std::string text = sendInfoText();
  logOutput(format("Deskbeam 发送GET stream-------------\r\n%@", text));
  sendData(bytes(text), kRequestTag);
}

void KXGetTVDevicePorts::getMacInfo() {
  std::string text = getMacInfoText();
  logOutput(format("Deskbeam 发送GET mac_address-------------\r\n%@", text));
  sendData(bytes(text), kRequestTag);
}

void KXGetTVDevicePorts::closeCast() {
  std::string text = closeCastText();
  logOutput(format("Deskbeam 发送POST close_cast-------------\r\n%@", text));
  sendData(bytes(text), kRequestTag);
}

void KXGetTVDevicePorts::corvexCastInfo(const std::optional<Dictionary>& dic) {
  Bytes data = corvexCastInfoData(dic);
  std::string_view all = view(data);
  // Logs only the head. find always succeeds because corvexCastHead ends with the head end, so
  // substr stops right after it and the body stays out of the log.
  logOutput(format("发送/corvex-cast-------------\r\n%@", all.substr(0, all.find(kHeadEnd) + kHeadEnd.size())));
  sendData(data, kCorvexCastTag);
}

// Any cut resets the scan offset and the known reply length, because both are measured from the
// front. An n at or beyond the size empties the buffer.
void KXGetTVDevicePorts::dropFront(size_t n) {
  if (n >= receivedPacketQueue.size()) {
    receivedPacketQueue.clear();
  } else {
    receivedPacketQueue.erase(receivedPacketQueue.begin(), receivedPacketQueue.begin() + static_cast<long>(n));
  }
  headScanFrom_ = 0;
  replyLength_.reset();
}

void KXGetTVDevicePorts::takeApartForPacketFromData(const Bytes& data) {
  receivedPacketQueue.insert(receivedPacketQueue.end(), data.begin(), data.end());
  // The buffer is logged as it grows, each time only up to the log's bound
  // (and its length), so that a receiver trickling a long reply can make
  // neither the log nor the UTF-8 check grow with the square of its length:
  // only the part shown is checked.
  static constexpr const char* kMethod = "-[KXGetTVDevicePorts takeApartForPacketFromData:]";
  ZWNLOG_INFO("Deskbeam Method: %s, Line: %d 收到的内容 %@", kMethod, __LINE__,
              textOf(loggableReceived(view(receivedPacketQueue))));
  const int64_t cap = maxReplyLength();
  // Each pass drops junk before a marker, waits for more bytes, ends the request, or cuts one
  // whole reply and parses it. finish empties the buffer, so the loop stops after a decision and
  // later replies in the same data are discarded.
  while (!receivedPacketQueue.empty()) {
    std::string_view s = view(receivedPacketQueue);
    if (!startsWith(s, kHTTP) && !startsWith(s, kRTSP)) {
      // npos is the largest size_t, so min picks a found marker over a missing one. Example:
      // "junk\r\nRTSP/1.0 ..." drops 6 bytes and loops.
      size_t pos = std::min(s.find(kHTTP), s.find(kRTSP));
      if (pos != std::string_view::npos) {
        dropFront(pos);
        continue;
      }
      // Nothing that starts a reply: drop it, but keep the first bytes of a
      // status line whose rest is still on its way.
      dropFront(s.size() - partialMarkerAtEnd(s));
      return;
    }
    if (!replyLength_) {
      // The search resumes where the last one ended: bytes arriving a few at
      // a time cost no more than bytes arriving at once.
      size_t headEnd = s.find(kHeadEnd, headScanFrom_);
      if (headEnd == std::string_view::npos) {
        // The last 3 bytes are searched again next time, so a head end split across reads is still
        // found; a buffer of fewer than 4 bytes restarts from 0.
        headScanFrom_ = s.size() >= kHeadEnd.size() ? s.size() - (kHeadEnd.size() - 1) : 0;
        // Example with a 1024-byte cap: a 627-byte unfinished head waits; 600 more bytes make 1227
        // and end the request with state 3.
        if (static_cast<int64_t>(s.size()) > cap) {
          logOutput(format("Deskbeam 回复的头部超过 %ld 字节", cap));
          finish(std::nullopt, 3);
        }
        return;
      }
      size_t headLength = headEnd + kHeadEnd.size();
      std::string_view head = s.substr(0, headLength);
      size_t length = headLength;
      // Without the field the reply is the head alone. The value is read from after the colon to
      // the end of its line; the tests show that leading spaces are accepted.
      size_t field = head.find("Content-Length:");
      if (field != std::string_view::npos) {
        size_t start = field + std::string_view("Content-Length:").size();
        int64_t bodyLength = leadingInteger(head.substr(start, head.find("\r\n", start) - start));
        // Example: 1025 against a 1024 cap, or -5, ends the request with state 3 without waiting
        // for a body.
        if (bodyLength < 0 || bodyLength > cap) {
          logOutput(format("Deskbeam Content-Length 不对 %ld", bodyLength));
          finish(std::nullopt, 3);
          return;
        }
        length += static_cast<size_t>(bodyLength);
      }
      // Cached, so later reads only compare the buffer size against it; dropFront clears it.
      replyLength_ = length;
    }
    size_t replyLength = *replyLength_;
    if (s.size() < replyLength) return;
    // Copied out before dropFront because parseOnePacket may call finish, which empties the
    // buffer.
    Bytes packet(receivedPacketQueue.begin(), receivedPacketQueue.begin() + static_cast<long>(replyLength));
    dropFront(replyLength);
    parseOnePacket(packet);
  }
}

// Decides one whole reply. Status checks are prefix matches, so "HTTP/1.1 200 OKAY" also gives 1.
// A dictionary reaches the callback only after "RTSP/1.0 200 OK" with a property-list dictionary
// body; an HTTP 200 gives 1 without one.
void KXGetTVDevicePorts::parseOnePacket(const Bytes& packet) {
  std::string_view s = view(packet);
  if (!isValidUTF8(s)) {
    finish(std::nullopt, 3);
    return;
  }
  // A head with no body still splits into two parts, the second empty. A body that holds another
  // head end gives three parts and state 3.
  auto parts = splitAll(s, kHeadEnd);
  if (parts.size() != 2) {
    finish(std::nullopt, 3);
    return;
  }
  std::string_view head = parts[0], body = parts[1];
  if (startsWith(head, "HTTP/1.1 200 OK")) {
    // The body of an HTTP answer reaches no callback.
    finish(std::nullopt, 1);
    return;
  }
  if (!startsWith(head, "RTSP/1.0 200 OK")) {
    // Only this exact prefix gives 5; "RTSP/1.0 401 Unauthorized" gives 3 like any other status.
    finish(std::nullopt, startsWith(head, "RTSP/1.0 401 Bad Request") ? 5 : 3);
    return;
  }
  if (body.empty()) {
    finish(std::nullopt, 3);
    return;
  }
  auto plist = parsePropertyList(body);
  if (plist && plist->isDictionary()) {
    finish(*plist->asDictionary(), 1);
  } else {
    finish(std::nullopt, 3);
  }
}

void KXGetTVDevicePorts::logOutput(const std::string& text) { ZWNLOG_INFO("%@", text); }

}  // namespace kx
