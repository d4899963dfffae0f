/*
 * Implements the three mirror sockets. MirrorVideoSocket runs a two-step exchange over TCP: on
 * connect it sends GET /stream.xml, turns the first framed reply into a dictionary, sends POST
 * /stream and tells the delegate, with sendCommand recording which request is outstanding.
 * MirrorAudioSocket wraps a fresh ZWCorvexAudioSocket per connection. UDPRtpVideoSocket owns an
 * asio UDP socket on the main run loop; a generation counter, bumped on every reconnect or
 * disconnect, makes stale receive completions stop.
 */
#include "mirror/MirrorSockets.h"

#include "base/settings.h"
#include "base/value_codec.h"
#include "log/ZWNLog.h"

namespace {

std::string setting(const char* key) { return kx::protocolSettingString(key); }

// Searches only the head before the first blank line, or the whole message if there is none. Keys
// match case-sensitively after a CRLF, so the start line never matches; leading spaces are skipped
// and the value runs to the next CRLF. A name with nothing after its colon gives an empty string.
std::optional<std::string> headValue(const std::string& message, const std::string& name) {
  size_t end = message.find("\r\n\r\n");
  std::string head = message.substr(0, end);
  std::string key = "\r\n" + name + ":";
  size_t at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t start = head.find_first_not_of(' ', at + key.size());
  if (start == std::string::npos) return std::string();
  size_t stop = head.find("\r\n", start);
  return head.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

}  // namespace

// --- MirrorVideoSocket --------------------------------------------------------

MirrorVideoSocket::~MirrorVideoSocket() {
  if (asyncScoket_) asyncScoket_->disconnect();
}

void MirrorVideoSocket::useSocket(std::shared_ptr<kx::AsyncSocket> socket) {
  // The old socket's delegate is cleared before it is disconnected, so its later callbacks do not
  // reach this object.
  if (asyncScoket_) {
    asyncScoket_->setDelegate({});
    asyncScoket_->disconnect();
  }
  asyncScoket_ = std::move(socket);
  asyncScoket_->setDelegate(weak_from_this());
  // A fresh framer per socket drops any partial message left over from the previous connection.
  framer_ = RaopMessageFramer("HTTP/1", static_cast<size_t>(kx::protocolSetting("raop.maxMessageLength").integerValue()));
}

void MirrorVideoSocket::connectToServerWithIp(const std::string& ip, int64_t port) {
  useSocket(kx::AsyncSocket::create(weak_from_this()));
  if (auto error = asyncScoket_->connectToHost(ip, static_cast<uint16_t>(port), 0)) ZWNLOG_ERROR("%@", *error);
}

void MirrorVideoSocket::adoptConnectedSocketForTesting(std::shared_ptr<kx::AsyncSocket> socket) {
  useSocket(std::move(socket));
}

void MirrorVideoSocket::disconnectTheCurrentNetwork() {
  if (asyncScoket_) asyncScoket_->disconnect();
}

void MirrorVideoSocket::sendData(const kx::Bytes& data, long tag) {
  if (isConnect()) asyncScoket_->writeData(data, -1, tag);
}

std::string MirrorVideoSocket::streamXmlRequest() const {
  return "GET /stream.xml HTTP/1.1\r\nX-Apple-Device-ID: " + setting("raop.deviceId") +
         "\r\nX-Apple-Device-Name: " + setting("raop.deviceName") +
         "\r\nX-Apple-ProtocolVersion: 0\r\nX-Apple-Client-Name: " + setting("raop.deviceName") +
         "\r\nContent-Length: 0\r\nUser-Agent: " + setting("raop.userAgent") + "\r\n" + setting("raop.brandLine") +
         "\r\n" + setting("raop.brandLine") + "\r\n\r\n";
}

std::string MirrorVideoSocket::streamRequest() const {
  return "POST /stream HTTP/1.1\r\nX-Apple-Device-ID: " + setting("raop.deviceId") +
         "\r\nContent-Length: 0\r\nContent-Type: application/octet-stream\r\nUser-Agent: " +
         setting("raop.userAgent") + "\r\n" + setting("raop.brandLine") + "\r\n\r\n";
}

void MirrorVideoSocket::socketDidConnectToHost(kx::AsyncSocket& sock, const std::string&, uint16_t) {
  // Reading starts before the request goes out, and sendCommand is set before sending, so the
  // reply is treated as the stream.xml answer.
  sock.readData(-1, 0);
  sendCommand = "stream.xml";
  std::string r = streamXmlRequest();
  sendData(kx::Bytes(r.begin(), r.end()), 0);
}

void MirrorVideoSocket::socketDidDisconnect(kx::AsyncSocket&, const std::optional<kx::Error>&) {
  if (auto d = delegate.lock()) d->disconnect(*this);
}

void MirrorVideoSocket::socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long) {
  // Holds a strong reference so the object survives if a delegate called from handleMessage
  // releases it.
  auto self = shared_from_this();
  sock.readData(-1, 0);
  framer_.append(data);
  while (auto message = framer_.next()) handleMessage(*message);
  // A framing failure, such as a message beyond the bound, closes the connection; messages framed
  // before it have already been handled.
  if (framer_.failed()) disconnectTheCurrentNetwork();
}

std::optional<kx::Dictionary> MirrorVideoSocket::streamXmlAnswer(const std::string& message) {
  if (headValue(message, "Content-Type") != std::optional<std::string>("text/x-apple-plist+xml")) return std::nullopt;
  size_t headEnd = message.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  std::string body = message.substr(headEnd + 4);
  // Rewrites the integer element holding 1.0 as a real so that it parses; the search resumes after
  // each replacement.
  const std::string from = "<integer>1.0</integer>", to = "<real>1.0</real>";
  for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
    body.replace(at, from.size(), to);
  auto plist = kx::parsePropertyList(body);
  if (!plist.ok() || !plist->isDictionary()) return std::nullopt;
  return *plist->asDictionary();
}

void MirrorVideoSocket::handleMessage(const std::string& message) {
  // sendCommand changes before the delegate runs, so only the first reply after stream.xml is
  // acted on. POST /stream is sent even when the answer did not parse, and the delegate then gets
  // none.
  if (sendCommand != "stream.xml") return;  // the answer to "stream" is ignored
  std::optional<kx::Dictionary> dic = streamXmlAnswer(message);
  sendCommand = "stream";
  std::string r = streamRequest();
  sendData(kx::Bytes(r.begin(), r.end()), 0);
  if (auto d = delegate.lock()) d->canSendVideoDataMirrorVideoSocket(*this, dic);
}

// --- MirrorAudioSocket --------------------------------------------------------

void MirrorAudioSocket::connectToServerWithIp(const std::string& ip, int64_t p) {
  // Each connect drops the previous audio socket and creates a new one.
  disconnectTheCurrentNetwork();
  ipAddress = ip;
  port = p;
  asyncScoket_ = ZWCorvexAudioSocket::create();
  asyncScoket_->connectToServerWithIp(ip, p);
}

void MirrorAudioSocket::sendData(kx::Bytes data, long tag) {
  if (asyncScoket_) asyncScoket_->sendData(std::move(data), tag);
}

void MirrorAudioSocket::disconnectTheCurrentNetwork() {
  if (asyncScoket_) asyncScoket_->disconnectSocket();
  asyncScoket_.reset();
}

// --- UDPRtpVideoSocket --------------------------------------------------------

UDPRtpVideoSocket::UDPRtpVideoSocket() : asyncScoket_(kx::RunLoop::main().io()) {}

UDPRtpVideoSocket::~UDPRtpVideoSocket() {
  std::error_code ignored;
  asyncScoket_.close(ignored);
}

uint16_t UDPRtpVideoSocket::localPort() const {
  std::error_code ec;
  auto endpoint = asyncScoket_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void UDPRtpVideoSocket::connectToServerWithIp(const std::string& ip, int64_t p) {
  port = p;
  ipAddress = ip;
  std::error_code ec;
  asyncScoket_.close(ec);
  connected_ = false;
  // The new generation makes a receive still pending on the closed socket return without
  // re-arming. An invalid address or port leaves the socket closed and unconnected, though
  // ipAddress and port keep the values passed in.
  ++generation_;
  auto address = asio::ip::make_address(ip, ec);
  if (ec || p <= 0 || p > 65535) return;
  asio::ip::udp::endpoint peer(address, static_cast<uint16_t>(p));
  asyncScoket_.open(peer.protocol(), ec);
  if (!ec) asyncScoket_.connect(peer, ec);
  if (ec) return;
  connected_ = true;
  receive(generation_);
}

void UDPRtpVideoSocket::receive(uint64_t generation) {
  std::weak_ptr<UDPRtpVideoSocket> weak = weak_from_this();
  // The weak pointer stops a pending read from keeping the object alive, and operation_aborted
  // comes from close. Other errors deliver nothing but re-arm while the same generation's socket
  // is open.
  asyncScoket_.async_receive(asio::buffer(packet_), [weak, generation](const std::error_code& ec, size_t n) {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || ec == asio::error::operation_aborted) return;
    if (!ec) {
      kx::Bytes packet(self->packet_.begin(), self->packet_.begin() + static_cast<long>(n));
      if (auto d = self->delegate.lock()) d->socketParseOnePacket(*self, packet);
    }
    if (self->generation_ == generation && self->asyncScoket_.is_open()) self->receive(generation);
  });
}

void UDPRtpVideoSocket::sendData(kx::Bytes data, long) {
  std::weak_ptr<UDPRtpVideoSocket> weak = weak_from_this();
  // The bytes move into a shared_ptr, so the posted lambda stays copyable and the buffer outlives
  // the send; send errors are ignored.
  auto shared = std::make_shared<kx::Bytes>(std::move(data));
  kx::RunLoop::main().post([weak, shared] {
    auto self = weak.lock();
    if (!self) return;
    std::error_code ec;
    if (self->connected_) {
      self->asyncScoket_.send(asio::buffer(*shared), 0, ec);
    } else if (!self->ipAddress.empty() && self->port != 0) {
      auto address = asio::ip::make_address(self->ipAddress, ec);
      if (ec || self->port < 0 || self->port > 65535) return;
      asio::ip::udp::endpoint peer(address, static_cast<uint16_t>(self->port));
      if (!self->asyncScoket_.is_open()) self->asyncScoket_.open(peer.protocol(), ec);
      if (!ec) self->asyncScoket_.send_to(asio::buffer(*shared), peer, 0, ec);
    }
  });
}

void UDPRtpVideoSocket::disconnectTheCurrentNetwork() {
  std::error_code ec;
  asyncScoket_.close(ec);
  connected_ = false;
  ++generation_;
  // Clearing the delegate and bumping the generation stop any further packet delivery.
  delegate.reset();
}
