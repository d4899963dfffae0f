/*
 * Cuts the bytes a receiver sends into RTSP or HTTP messages and answers each with the next
 * request of a fixed chain. socketDidReadData appends each read to framer_ and takes every
 * complete message from it. handleMessage handles the 453 and 310 statuses itself and passes
 * anything else to handleReply, keyed by sendCommand, the last request sent. The set-parameter
 * reply starts a repeating OPTIONS timer, and heartBeatCount counts OPTIONS sent since the last
 * read. useSocket must run before any read, since it builds framer_ with the configured bound; the
 * member's own bound is 1.
 */
#include "mirror/RaopSocketClient.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/format.h"
#include "base/host_info.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "log/ZWNLog.h"

// Defaults of the protocol settings that setting() and protocolSetting() read by key. The request
// builders below read them each time a request is built.
KX_PROTOCOL_DEFAULT(raopDeviceId, "raop.deviceId", "0x0A1B2C3D4E5F", "X-Apple-Device-ID of the older RAOP requests");
KX_PROTOCOL_DEFAULT(raopDeviceName, "raop.deviceName", "Deskbeam", "X-Apple-Device-Name of the older mirror socket");
KX_PROTOCOL_DEFAULT(raopDacpId, "raop.dacpId", "14413BE4996FEA4D", "DACP-ID of the older RAOP requests");
KX_PROTOCOL_DEFAULT(raopClientInstance, "raop.clientInstance", "14413BE4996FEA4D",
                    "Client-Instance of the older RAOP set-parameter and flush requests");
KX_PROTOCOL_DEFAULT(raopSessionNumber, "raop.sessionNumber", "11468893264094418745",
                    "fixed 20-digit session number of the older RAOP announce and flush requests");
KX_PROTOCOL_DEFAULT(raopUserAgent, "raop.userAgent", "AirPlay/150.33", "User-Agent of the older mirror and RAOP requests");
KX_PROTOCOL_DEFAULT(raopBrandLine, "raop.brandLine", "X-Deskbeam-Brand: quandel",
                    "brand head line (name: value) of the older mirror and RAOP requests");
// Read only in useSocket, so a changed value reaches a framer only with the next socket.
KX_PROTOCOL_DEFAULT(raopMaxMessageLength, "raop.maxMessageLength", 1048576,
                    "largest received message (head and body) of the older mirror and RAOP sockets, in bytes; a "
                    "longer one ends the connection");

namespace {

std::string setting(const char* key) { return kx::protocolSettingString(key); }

// The value of a head line, matched without regard to case; none when absent.
std::optional<std::string> headValue(const std::string& message, const std::string& name) {
  // The head ends at the first blank line, or is the whole message if there is none. Lowering
  // keeps every offset, so positions found in lower are valid in head. The key starts with "\r\n",
  // so it cannot match the status line and matches a name only at the start of a line, with the
  // colon right after it. Only the first matching line counts.
  size_t headEnd = message.find("\r\n\r\n");
  std::string head = message.substr(0, headEnd);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string key = "\r\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Only leading spaces are stripped, so "Content-Length:   20" gives "20". Tabs and trailing
  // spaces stay, and a value of spaces alone gives an empty string.
  size_t first = value.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : value.substr(first);
}

std::string bodyOf(const std::string& message) {
  size_t headEnd = message.find("\r\n\r\n");
  // Everything after the first blank line; empty when the head has no end.
  return headEnd == std::string::npos ? std::string() : message.substr(headEnd + 4);
}

// A port of the Transport line: 0 when the key is absent; none when its value
// is not a port number. The value is read up to its first non-digit, so that
// a range ("6000-6001") gives its first port; a sign, a missing number or a
// figure above 65535 is refused rather than narrowed into some other port.
std::optional<int64_t> transportPort(const std::string& transport, const std::string& key) {
  size_t at = transport.find(key + "=");
  if (at == std::string::npos) return 0;
  size_t i = at + key.size() + 1;
  while (i < transport.size() && (transport[i] == ' ' || transport[i] == '\t')) ++i;
  size_t digits = 0;
  int64_t value = 0;
  for (; i < transport.size() && std::isdigit(static_cast<unsigned char>(transport[i])); ++i, ++digits) {
    value = value * 10 + (transport[i] - '0');
    // Checked after each digit, so value never grows past 65536. For "70000" the fifth digit gives
    // 70000 and the port is refused. For "6000-6001" the loop stops at '-' and gives 6000.
    if (value > 65535) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

}  // namespace

// next() works as a state machine over buffer_. Without started_ it looks for a message start;
// without length_ it looks for the head end; then it waits until length_ bytes are present. A
// failure stops every later call: nothing clears failed_ except building a new framer.
std::optional<std::string> RaopMessageFramer::next() {
  while (!buffer_.empty() && !failed_) {
    if (!started_) {
      // npos is the largest size_t, so min picks whichever start appears, or the earlier if both
      // do.
      size_t start = std::min(buffer_.find(replyStart_), buffer_.find("GET /"));
      if (start == std::string::npos) {
        // Keep a tail that may be the beginning of a message start.
        size_t keep = std::min(buffer_.size(), std::max(replyStart_.size(), size_t{5}) - 1);
        buffer_.erase(0, buffer_.size() - keep);
        return std::nullopt;
      }
      // Drops the noise so the message begins at offset 0. scanned_ is reset because offsets from
      // before the erase no longer hold.
      buffer_.erase(0, start);
      started_ = true;
      scanned_ = 0;
    }
    if (!length_) {
      size_t headEnd = buffer_.find("\r\n\r\n", scanned_);
      if (headEnd == std::string::npos) {
        // Backs up 3 bytes so a "\r\n\r" at the end is searched again. A 50-byte buffer ending in
        // "\r\n\r" gives scanned_ 47, and a following "\n" is found from there.
        scanned_ = buffer_.size() < 3 ? 0 : buffer_.size() - 3;  // the marker may straddle the next read
        // Only an unfinished head is bounded here. A finished one is bounded through its
        // Content-Length below.
        if (buffer_.size() > max_) failed_ = true;
        return std::nullopt;
      }
      std::string head = buffer_.substr(0, headEnd + 4);
      int64_t length = 0;
      // atoll gives 0 for a value with no leading number, so such a message is treated as having
      // no body.
      if (auto v = headValue(head, "Content-Length")) length = std::atoll(v->c_str());
      // The length is checked against max_ alone first, so the sum after it cannot wrap. With a
      // bound of 47, a 38-byte head plus 9 body bytes is accepted. One more space in the head
      // makes 48, which is refused.
      if (length < 0 || static_cast<uint64_t>(length) > max_ || head.size() + static_cast<uint64_t>(length) > max_) {
        failed_ = true;
        return std::nullopt;
      }
      // Stored so that later reads only wait for the body and skip reparsing the head.
      length_ = head.size() + static_cast<size_t>(length);
    }
    if (buffer_.size() < *length_) return std::nullopt;
    std::string message = buffer_.substr(0, *length_);
    buffer_.erase(0, *length_);
    // The next message is searched for again, so bytes between messages are dropped like noise.
    started_ = false;
    length_.reset();
    return message;
  }
  return std::nullopt;
}

// The timer goes first so that no tick runs against a socket being torn down.
RaopSocketClient::~RaopSocketClient() {
  stopOptionsTimer();
  if (asyncScoket_) asyncScoket_->disconnect();
}

bool RaopSocketClient::isConnect() const { return asyncScoket_ && asyncScoket_->isConnected(); }

// The old socket is closed, then detached from this client as its delegate, before the new one is
// taken. A new framer also drops any buffered bytes and a past failure.
void RaopSocketClient::useSocket(std::shared_ptr<kx::AsyncSocket> socket, const std::string& ip) {
  disconnectTheCurrentNetwork();
  if (asyncScoket_) asyncScoket_->setDelegate({});
  asyncScoket_ = std::move(socket);
  asyncScoket_->setDelegate(weak_from_this());
  framer_ = RaopMessageFramer("RTSP/", static_cast<size_t>(kx::protocolSetting("raop.maxMessageLength").integerValue()));
  heartBeatCount = 0;
  ipAddress = ip;
}

// A failed connect is only logged; the delegate hears nothing from this path.
void RaopSocketClient::connectToServerWithIp(const std::string& ip, int64_t port) {
  useSocket(kx::AsyncSocket::create(weak_from_this()), ip);
  if (auto error = asyncScoket_->connectToHost(ip, static_cast<uint16_t>(port), 10.0))
    ZWNLOG_ERROR("%@", *error);
}

void RaopSocketClient::adoptConnectedSocketForTesting(std::shared_ptr<kx::AsyncSocket> socket, const std::string& ip) {
  useSocket(std::move(socket), ip);
}

void RaopSocketClient::disconnectTheCurrentNetwork() {
  if (isConnect()) asyncScoket_->disconnect();
  stopOptionsTimer();
}

void RaopSocketClient::sendData(const kx::Bytes& data, long tag) {
  // Without a socket the data is dropped.
  if (asyncScoket_) asyncScoket_->writeData(data, 10.0, tag);
}

void RaopSocketClient::send(const std::string& command, const std::string& request) {
  // Recorded before the write, because the next message is taken as this request's reply.
  sendCommand = command;
  sendData(kx::Bytes(request.begin(), request.end()), 0);
}

void RaopSocketClient::socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) {
  // readData(-1, 0) asks for the next read; each read handler asks again in turn.
  sock.readData(-1, 0);
  send("stream", streamRequest());
  withDelegate([&](auto& d) { d.connectSucceedToHost(*this, host, port); });
}

void RaopSocketClient::socketDidDisconnect(kx::AsyncSocket&, const std::optional<kx::Error>&) {
  stopOptionsTimer();
  withDelegate([&](auto& d) { d.disconnect(*this); });
}

void RaopSocketClient::socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long) {
  // Holds the client alive in case a delegate callback drops the last outside reference.
  auto self = shared_from_this();
  sock.readData(-1, 0);
  // Any received data counts as a sign of life, so the keep-alive count starts over.
  heartBeatCount = 0;
  framer_.append(data);
  // If a delegate call closed or replaced the socket, the remaining messages are not handled.
  auto socket = asyncScoket_;
  while (auto message = framer_.next()) {
    handleMessage(*message);
    if (asyncScoket_ != socket || !isConnect()) return;  // the delegate closed or replaced us
  }
  // Checked after the loop, so messages completed before the overrun are still handled first.
  if (framer_.failed()) {
    ZWNLOG_ERROR("%@", std::string("raop reply exceeds the bound of the receive buffer"));
    disconnectTheCurrentNetwork();
  }
}

void RaopSocketClient::handleMessage(const std::string& message) {
  // The status is found by a text search of the whole message.
  if (message.find("RTSP/1.0 453") != std::string::npos) {
    disconnectTheCurrentNetwork();
    withDelegate([&](auto& d) { d.responseCastingOccupy(*this, false); });
    return;
  }
  if (message.find("RTSP/1.0 310") != std::string::npos) {
    // While the client already casts, a 310 is read as the stream reply rather than as the
    // occupied status.
    if (isOccupyCast) return handleReply("stream", message);
    disconnectTheCurrentNetwork();
    withDelegate([&](auto& d) { d.responseCastingOccupy(*this, true); });
    return;
  }
  handleReply(sendCommand, message);
}

std::optional<kx::Dictionary> RaopSocketClient::streamInfoOfReply(const std::string& message) {
  auto type = headValue(message, "Content-Type");
  std::string body = bodyOf(message);
  // The content type must match exactly, and an empty body gives none.
  if (!type || *type != "application/x-apple-binary-plist" || body.empty()) return std::nullopt;
  auto plist = kx::parsePropertyList(body);
  if (!plist.ok() || !plist->isDictionary()) return std::nullopt;
  return *plist->asDictionary();
}

std::optional<std::pair<int64_t, int64_t>> RaopSocketClient::displaySizeOfReply(const std::string& message) {
  std::string body = bodyOf(message);
  if (body.empty()) return std::nullopt;
  auto plist = kx::parsePropertyList(body);
  if (!plist.ok()) return std::nullopt;
  const kx::Value& displays = (*plist)["displays"];
  if (!displays.isArray() || displays.asArray()->empty()) return std::nullopt;
  const kx::Value& first = (*displays.asArray())[0];
  // Only the first display counts; missing width or height give whatever integerValue yields for
  // them.
  return std::pair{first["width"].integerValue(), first["height"].integerValue()};
}

std::optional<kx::Dictionary> RaopSocketClient::audioPortsOfReply(const std::string& message) {
  std::string transport = headValue(message, "Transport").value_or("");
  kx::Dictionary info;
  bool any = false;
  // Example: a Transport of "server_port=7000" alone gives serverPort 7000 with timingPort and
  // controlPort 0. With all three absent the result is none.
  for (auto [key, name] : {std::pair{"server_port", "serverPort"}, std::pair{"timing_port", "timingPort"},
                           std::pair{"control_port", "controlPort"}}) {
    auto port = transportPort(transport, key);
    if (!port) {
      ZWNLOG_ERROR("raop audio set-up reply refused: its Transport %@ is not a port number (0-65535)",
                   std::string(key));
      return std::nullopt;
    }
    any = any || *port != 0;
    info.set(name, kx::Value(*port));
  }
  if (!any) return std::nullopt;
  return info;
}

void RaopSocketClient::handleReply(const std::string& command, const std::string& message) {
  if (command == "stream") {
    if (auto info = streamInfoOfReply(message)) withDelegate([&](auto& d) { d.responseStreamInfoDic(*this, *info); });
    // The stream info delegate may close the connection, so the next request is sent only while
    // connected.
    if (isConnect()) send("info", infoRequest());
  } else if (command == "info") {
    if (auto size = displaySizeOfReply(message)) {
      auto& defaults = kx::Settings::standard();
      defaults.set("recorderWidth", kx::Value(size->first));
      defaults.set("recorderHeight", kx::Value(size->second));
    }
    // The chain goes on to announce even when the info reply carries no display size.
    send("announce", announceRequest());
  } else if (command == "announce") {
    send("setupAudio", setupAudioRequest());
  } else if (command == "setupAudio") {
    if (auto info = audioPortsOfReply(message)) withDelegate([&](auto& d) { d.responseAudioInfoDic(*this, *info); });
    if (isConnect()) send("setupVideo", setupVideoRequest());
  } else if (command == "setupVideo") {
    send("record", recordRequest());
  } else if (command == "record") {
    send("setParameter", setParameterRequest());
  } else if (command == "setParameter") {
    // Stopping first keeps a repeated set-parameter reply from leaving two timers running. The
    // timer holds only a weak pointer, so it does not keep the client alive.
    stopOptionsTimer();
    sendOptions();
    std::weak_ptr<RaopSocketClient> weak = weak_from_this();
    optionsTimer = kx::RunLoop::main().scheduleTimer(optionsInterval, true, [weak](kx::Timer&) {
      if (auto self = weak.lock()) self->optionsTick();
    });
  }
  // options, flush and teardown: nothing follows.
}

void RaopSocketClient::sendOptions() {
  send("options", optionsRequest());
  // Reads reset this count, so it counts OPTIONS requests sent since the last data arrived.
  ++heartBeatCount;
}

void RaopSocketClient::optionsTick() {
  if (!isConnect()) return stopOptionsTimer();
  // With the 3-second interval, the first OPTIONS makes the count 1 and ticks at 3, 6 and 9
  // seconds make it 4. If nothing has been read, the tick at 12 seconds stops the timer and tells
  // the delegate. The socket itself is left open.
  if (heartBeatCount >= 4) {
    stopOptionsTimer();
    withDelegate([&](auto& d) { d.disconnect(*this); });
    return;
  }
  sendOptions();
}

void RaopSocketClient::stopOptionsTimer() {
  if (optionsTimer) optionsTimer->invalidate();
  optionsTimer.reset();
}

// --- requests ----------------------------------------------------------------

std::string RaopSocketClient::streamRequest() const {
  return "GET /stream RTSP/1.0\r\n"
         "X-Apple-Device-ID: " + setting("raop.deviceId") + "\r\n"
         "X-Apple-Client-Name: " + clientName.value_or("MAC") + "\r\n"
         "X-Apple-Device-Mac: " + deviceMac.value_or("") + "\r\n"
         "DeviceType: macOS-" + kx::host::systemVersion().value_or("") + "\r\n"
         "TransmissionType: " + (isOpenUdpSend ? "UDP" : "TCP") + "\r\n" +
         setting("raop.brandLine") + "\r\n\r\n";
}

std::string RaopSocketClient::infoRequest() const {
  return "GET /info RTSP/1.0\r\n"
         "X-Apple-Device-ID: " + setting("raop.deviceId") + "\r\n"
         "DACP-ID: " + setting("raop.dacpId") + "\r\n"
         "Active-Remote: 8249163570\r\n"
         "User-Agent: " + setting("raop.userAgent") + "\r\n\r\n";
}

std::string RaopSocketClient::commonHead(bool appleMacId) const {
  // true sends "0x" plus deviceMac as the device ID; false sends the configured raop.deviceId.
  std::string id = appleMacId ? "0x" + deviceMac.value_or("") : setting("raop.deviceId");
  return "CSeq: 0\r\nX-Apple-Device-ID: " + id + "\r\nDACP-ID: " + setting("raop.dacpId") +
         "\r\nActive-Remote: 2964305827\r\n";
}

namespace {
std::string finish(const std::string& head, const std::string& body) {
  // Content-Length counts the body's bytes, so an empty body gives "Content-Length: 0".
  return head + "User-Agent: " + setting("raop.userAgent") + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
}  // namespace

std::string RaopSocketClient::sdpBody(const std::string& ip) {
  return "v=0\r\no=AirTunes 41 0 IN IP4 " + ip + "\r\ns=AirTunes\r\nc=IN IP4 " + ip +
         "\r\nt=0 0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/44100/2\r\n"
         "a=fmtp:96 mode=AAC-eld; constantDuration=480\r\na=min-latency:3750\r\na=max-latency:3750\r\nv=0\r\n";
}

std::string RaopSocketClient::announceRequest() const {
  std::string ip = ipAddress.value_or("");
  // The announce request uses the configured device ID and carries the SDP for the receiver's
  // address as its body.
  return finish("ANNOUNCE rtsp://" + ip + "/" + setting("raop.sessionNumber") + " RTSP/1.0\r\n" + commonHead(false) +
                    "Content-Type: application/sdp\r\n",
                sdpBody(ip));
}

std::string RaopSocketClient::setupAudioRequest() const {
  // sampleRate, channels and sampleFmt go into the head as plain text.
  return finish("SETUP rtsp://" + ipAddress.value_or("") + "/41/audio RTSP/1.0\r\n" + commonHead(true) +
                    "Transport: RTP/AVP/UDP;unicast;mode=screen;timing_port=49944;x-events;control_port=56986;"
                    "redundant=2\r\n"
                    "Audio-Tpye: sample_rate=" + sampleRate + ";channels=" + channels + ";sample_fmt=" + sampleFmt +
                    "\r\n",
                "");
}

std::string RaopSocketClient::setupVideoRequest() const {
  return finish("SETUP rtsp://" + ipAddress.value_or("") + "/41/video RTSP/1.0\r\n" + commonHead(true) +
                    "Transport: RTP/AVP/TCP;unicast;mode=record\r\n",
                "");
}

std::string RaopSocketClient::recordRequest() const {
  return finish("RECORD rtsp://" + ipAddress.value_or("") + "/41/audio RTSP/1.0\r\n" + commonHead(true) +
                    "Transport: RTP/AVP/UDP;unicast;mode=screen;timing_port=49944;x-events;control_port=56986;"
                    "redundant=2\r\n",
                "");
}

std::string RaopSocketClient::setParameterRequest() const {
  // The body carries defVolume as "volume: " followed by its decimal value.
  return finish("SET_PARAMETER rtsp://" + ipAddress.value_or("") + "/41 RTSP/1.0\r\n" + commonHead(true) +
                    "Session: 1\r\nRTP-Info: seq=25009;rtptime=1148010660\r\nClient-Instance: " +
                    setting("raop.clientInstance") + "\r\nContent-Type: text/parameters\r\n",
                "volume: " + std::to_string(defVolume));
}

std::string RaopSocketClient::optionsRequest() const { return finish("OPTIONS * RTSP/1.0\r\n" + commonHead(true), ""); }

std::string RaopSocketClient::flushRequest() const {
  return finish("FLUSH rtsp://" + ipAddress.value_or("") + "//" + setting("raop.sessionNumber") + " RTSP/1.0\r\n" +
                    commonHead(false) + "Session: 1\r\nRTP-Info: seq=25009;rtptime=1148010660\r\nClient-Instance: " +
                    setting("raop.clientInstance") + "\r\nContent-Type: text/parameters\r\n",
                "volume: " + std::to_string(defVolume));
}

std::string RaopSocketClient::tearDownRequest() const {
  return finish("TEARDOWN rtsp://slocalip/41 RTSP/1.0\r\n" + commonHead(true), "");
}
