/*
 * Video goes over a kx::AsyncSocket made on first use with this object as its delegate, audio over
 * an asio UDP socket. Video sendData counts each packet's bytes under countMutex_ and posts the
 * write to the loop with the connection generation current at that moment; the write is skipped if
 * a disconnect or reconnect has changed the generation meanwhile, and socketDidWriteData takes the
 * count back down. Audio sends also hop to the loop; before a connect has completed, each datagram
 * is sent by address and the connect tried again. Both sockets bump a generation so a late
 * completion from an older connection cannot change the state of the current one.
 */
#include "mirror/ZWCorvexStreamSockets.h"

#include <asio/ip/address.hpp>

#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace {

// Both a port out of range and a connect the socket layer refuses report this same error; the
// socket layer's own error is not passed on.
kx::Error initiateConnectFailed() {
  return kx::Error::make(kx::ZWCorvexConnectionErrorDomain, -2301, "connect corvex initiate connect failed!");
}

}  // namespace

// ---------------------------------------------------------------- video

std::shared_ptr<ZWCorvexVideoSocket> ZWCorvexVideoSocket::create(std::weak_ptr<ZWCorvexVideoSocketDelegate> delegate,
                                                                 kx::RunLoop& loop) {
  return std::make_shared<ZWCorvexVideoSocket>(Private{}, std::move(delegate), loop);
}

ZWCorvexVideoSocket::ZWCorvexVideoSocket(Private, std::weak_ptr<ZWCorvexVideoSocketDelegate> delegate, kx::RunLoop& loop)
    : loop_(loop), delegate_(std::move(delegate)) {}

ZWCorvexVideoSocket::~ZWCorvexVideoSocket() = default;

// weak_from_this needs the object owned by a shared_ptr, which the Private tag enforces by
// allowing construction only through create.
kx::AsyncSocket& ZWCorvexVideoSocket::asyncScoket() {
  if (!asyncScoket_) asyncScoket_ = kx::AsyncSocket::create(weak_from_this(), loop_);
  return *asyncScoket_;
}

// 0 before the first connect.
uint16_t ZWCorvexVideoSocket::localPort() const { return asyncScoket_ ? asyncScoket_->localPort() : 0; }

void ZWCorvexVideoSocket::connectToServerWithIp(const std::string& ip, int64_t port) {
  // A connect still in progress is dropped as well: the socket layer takes a
  // new connect only from the idle state.
  if (asyncScoket_ && !asyncScoket_->isDisconnected()) disconnectSocket();
  {
    std::lock_guard lock(countMutex_);
    cacheByteLength_ = 0;
    cacheByteNumber_ = 0;
    ++generation_;
  }
  ZWNLOG(ZWNLogLevelInfo, "Corvex%@开始准备发起连接ip:%@,port:%zd", className(), kx::loggableReceived(ip), port);
  std::optional<kx::Error> refused;
  // The range check comes before the uint16_t cast, which would otherwise turn 70000 into 4464 and
  // connect to the wrong port.
  if (port <= 0 || port > 65535)
    refused = initiateConnectFailed();
  else
    refused = asyncScoket().connectToHost(ip, static_cast<uint16_t>(port), 0);
  if (!refused) {
    ZWNLOG(ZWNLogLevelInfo, "Corvex%@发起连接", className());
    return;
  }
  kx::Error error = initiateConnectFailed();
  ZWNLOG(ZWNLogLevelError, "%@", error);
  // The failure reaches the delegate synchronously, inside this call.
  if (auto d = delegate_.lock()) d->corvexVideoSocketOnError(*this, error);
  ZWNLOG(ZWNLogLevelInfo, "Corvex%@Socket发起连接失败", className());
}

void ZWCorvexVideoSocket::disconnectSocket() {
  // A no-op when never connected or already idle, so repeated calls bump no generation and log
  // nothing.
  if (!asyncScoket_ || asyncScoket_->isDisconnected()) return;
  ZWNLOG(ZWNLogLevelInfo, "新Corvex%@--disconnectSocket", className());
  connected_ = false;
  {
    std::lock_guard lock(countMutex_);
    ++generation_;  // packets posted but not yet written stay counted, never written
  }
  asyncScoket_->disconnect();
}

void ZWCorvexVideoSocket::socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) {
  ZWNLOG(ZWNLogLevelInfo, "新Corvex%@ ConnectSocketdidConnectToHost代理回调", className());
  // The socket may have dropped again before this callback ran; then nothing is marked up and the
  // delegate is not told.
  if (!sock.isConnected()) return;
  connected_ = true;
  // The receiver never sends on this stream; the pending read is only there
  // so that a receiver that goes away is noticed even while nothing is being
  // written (the socket layer reports end-of-stream through a read).
  sock.readData(0, 0);
  if (auto d = delegate_.lock()) d->corvexVideoSocketConnectSucceedToHost(*this, host, port);
}

void ZWCorvexVideoSocket::socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) {
  // A late report of a connection already replaced by a new connect still
  // ends the old stream exactly once; it must not mark the new one down.
  if (sock.isDisconnected()) connected_ = false;
  ZWNLOG(ZWNLogLevelInfo, "新Corvex%@断开回调 error = %@ ", className(), error ? error->description() : std::string("(null)"));
  // Told for every report, including that of a connection a new connect replaced.
  if (auto d = delegate_.lock()) d->corvexVideoSocketDisconnect(*this);
}

void ZWCorvexVideoSocket::socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long tag) {
  ZWNLOG(ZWNLogLevelInfo, "Corvex%@ read %zd bytes tag %ld", className(), data.size(), tag);
  sock.readData(0, 0);  // discarded; keeps watching for the end of the stream
}

void ZWCorvexVideoSocket::socketDidWriteData(kx::AsyncSocket&, long tag) {
  std::lock_guard lock(countMutex_);
  // Non-positive tags count as 0 bytes; the subtraction stops at zero so a completion arriving
  // after the counters were reset cannot wrap the unsigned value.
  uint64_t size = tag > 0 ? static_cast<uint64_t>(tag) : 0;
  cacheByteLength_ = cacheByteLength_ >= size ? cacheByteLength_ - size : 0;
  if (cacheByteNumber_ > 0) --cacheByteNumber_;
}

void ZWCorvexVideoSocket::sendData(kx::Bytes data, long tag) {
  // Checked before counting, so nothing is charged while disconnected.
  if (!connected_.load()) return;
  uint64_t generation;
  {
    std::lock_guard lock(countMutex_);
    // A packet tagged 1200 adds 1200 bytes and one packet; socketDidWriteData removes both once
    // the write completes.
    cacheByteLength_ += tag > 0 ? static_cast<uint64_t>(tag) : 0;
    cacheByteNumber_ += 1;
    generation = generation_;
  }
  std::weak_ptr<ZWCorvexVideoSocket> weak = weak_from_this();
  loop_.dispatch([weak, generation, tag, data = std::make_shared<kx::Bytes>(std::move(data))]() mutable {
    auto self = weak.lock();
    // Runs on the loop thread; skipped if the socket object is gone or the connection is down.
    if (!self || !self->asyncScoket_ || !self->asyncScoket_->isConnected()) return;
    {
      std::lock_guard lock(self->countMutex_);
      if (self->generation_ != generation) return;
    }
    // The write times out after kWriteTimeoutSeconds.
    self->asyncScoket_->writeData(std::move(*data), kWriteTimeoutSeconds, tag);
  });
}

uint64_t ZWCorvexVideoSocket::cacheByteLength() const {
  std::lock_guard lock(countMutex_);
  return cacheByteLength_;
}

uint64_t ZWCorvexVideoSocket::cacheByteNumber() const {
  std::lock_guard lock(countMutex_);
  return cacheByteNumber_;
}

// ---------------------------------------------------------------- audio

std::shared_ptr<ZWCorvexAudioSocket> ZWCorvexAudioSocket::create(kx::RunLoop& loop) {
  return std::make_shared<ZWCorvexAudioSocket>(Private{}, loop);
}

// The UDP socket lives on the loop's I/O context and stays closed until a connect is started.
ZWCorvexAudioSocket::ZWCorvexAudioSocket(Private, kx::RunLoop& loop) : loop_(loop), asyncScoket_(loop.io()) {}

ZWCorvexAudioSocket::~ZWCorvexAudioSocket() {
  std::error_code ignored;
  asyncScoket_.close(ignored);
}

// Returns false for an address that does not parse, a port outside 1..65535, or a failed open;
// otherwise the connect is in flight and only its completion sets connected_.
bool ZWCorvexAudioSocket::startConnect() {
  std::error_code ec;
  auto address = asio::ip::make_address(ipAddress_, ec);
  if (ec || port_ <= 0 || port_ > 65535) return false;
  asio::ip::udp::endpoint peer(address, static_cast<uint16_t>(port_));
  // Closing the previous socket cancels its pending connect; the generation then makes that
  // connect's handler ignore the result.
  if (asyncScoket_.is_open()) asyncScoket_.close(ec);
  asyncScoket_.open(peer.protocol(), ec);
  if (ec) return false;
  uint64_t generation = ++generation_;
  std::weak_ptr<ZWCorvexAudioSocket> weak = weak_from_this();
  asyncScoket_.async_connect(peer, [weak, generation](const std::error_code& cec) {
    auto self = weak.lock();
    // Only the newest attempt counts, and a failed connect leaves connected_ false.
    if (!self || self->generation_ != generation) return;
    self->connected_ = !cec;
  });
  return true;
}

void ZWCorvexAudioSocket::connectToServerWithIp(const std::string& ip, int64_t port) {
  if (isConnect()) disconnectSocket();
  ZWNLOG(ZWNLogLevelInfo, "Corvex%@开始准备发起连接ip:%@,port:%zd", className(), kx::loggableReceived(ip), port);
  // Address and port are kept even when the start fails, so later sends retry with them.
  ipAddress_ = ip;
  port_ = port;
  if (startConnect()) {
    ZWNLOG(ZWNLogLevelInfo, "Corvex%@发起连接", className());
    return;
  }
  // Audio has no delegate: the failure is only logged.
  ZWNLOG(ZWNLogLevelError, "%@", initiateConnectFailed());
  ZWNLOG(ZWNLogLevelInfo, "Corvex%@Socket发起连接失败", className());
}

void ZWCorvexAudioSocket::disconnectSocket() {
  if (!isConnect()) return;
  ZWNLOG(ZWNLogLevelInfo, "新Corvex%@--disconnectSocket", className());
  connected_ = false;
  ++generation_;
  std::error_code ignored;
  asyncScoket_.close(ignored);
}

// The tag plays no part: audio keeps no queue counts for flow control.
void ZWCorvexAudioSocket::sendData(kx::Bytes data, long) {
  auto shared = std::make_shared<kx::Bytes>(std::move(data));
  std::weak_ptr<ZWCorvexAudioSocket> weak = weak_from_this();
  loop_.dispatch([weak, shared] {
    if (auto self = weak.lock()) self->sendOnLoop(shared);
  });
}

void ZWCorvexAudioSocket::sendOnLoop(const std::shared_ptr<kx::Bytes>& data) {
  if (connected_.load() && asyncScoket_.is_open()) {
    std::weak_ptr<ZWCorvexAudioSocket> weak = weak_from_this();
    // The handler holds the buffer alive until the send completes; only a send without error is
    // counted.
    asyncScoket_.async_send(asio::buffer(*data), [weak, data](const std::error_code& ec, size_t) {
      auto self = weak.lock();
      if (self && !ec) ++self->sent_;
    });
    return;
  }
  std::error_code ec;
  // Without a connection, the datagram is dropped silently when address or port are invalid.
  auto address = asio::ip::make_address(ipAddress_, ec);
  if (ec || port_ <= 0 || port_ > 65535) return;
  asio::ip::udp::endpoint peer(address, static_cast<uint16_t>(port_));
  if (!asyncScoket_.is_open()) {
    asyncScoket_.open(peer.protocol(), ec);
    if (ec) return;
  }
  // Addressed first, then the connect is tried again; the datagram is not lost
  // to a connect that has not completed yet.
  asyncScoket_.send_to(asio::buffer(*data), peer, 0, ec);
  if (!ec) ++sent_;
  // Every unconnected send starts a fresh connect, replacing any earlier attempt still in flight.
  startConnect();
}
