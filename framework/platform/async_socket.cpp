/*
 * Wraps an asio TCP socket, run on a RunLoop's io context, behind a delegate that hears of
 * connects, accepts, reads, writes and disconnects. A socket moves through Idle, Connecting,
 * Listening and Connected, and each new connection or close bumps generation_. Every completion
 * handler and timeout captures the generation it started in and returns early when that no longer
 * matches, which is how a close cancels work already in flight. Reads and writes are queued as
 * requests and served one at a time, each with its own timeout; closes through closeWithError are
 * reported to the delegate later through the loop.
 */
#include "platform/async_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace kx {

namespace {
// One read takes at most this many bytes; the rest waits for the next read.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

// Every socket made here lives in a shared_ptr, which the weak_from_this calls in its asynchronous
// handlers rely on.
std::shared_ptr<AsyncSocket> AsyncSocket::create(std::weak_ptr<AsyncSocketDelegate> delegate, RunLoop& loop) {
  return std::make_shared<AsyncSocket>(Private{}, std::move(delegate), loop);
}

// Returns two ends of a local socket pair that start out connected, with no connect callback;
// nullopt when the pair or either assignment fails.
std::optional<std::pair<std::shared_ptr<AsyncSocket>, std::shared_ptr<AsyncSocket>>> AsyncSocket::createConnectedPair(
    std::weak_ptr<AsyncSocketDelegate> first, std::weak_ptr<AsyncSocketDelegate> second, RunLoop& loop) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  auto a = create(std::move(first), loop), b = create(std::move(second), loop);
  // A local stream socket reads, writes, shuts down and closes as a TCP one
  // does, which is all a connected AsyncSocket asks of its descriptor.
  std::error_code ec;
  a->socket_.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]), ::close(fds[1]);
    return std::nullopt;
  }
  b->socket_.assign(asio::ip::tcp::v4(), fds[1], ec);
  // fds[0] already belongs to a's socket, which closes it when a is destroyed, so only fds[1] is
  // closed here.
  if (ec) {
    ::close(fds[1]);
    return std::nullopt;
  }
  for (auto* s : {a.get(), b.get()}) {
    // Connected with a fresh generation, so readData and writeData start work at once.
    s->state_ = State::Connected;
    ++s->generation_;
  }
  return std::pair{a, b};
}

AsyncSocket::AsyncSocket(Private, std::weak_ptr<AsyncSocketDelegate> delegate, RunLoop& loop)
    : loop_(loop), delegate_(std::move(delegate)), socket_(loop.io()), resolver_(loop.io()), acceptor_(loop.io()) {}

// Invalidated timers never fire, and closing here reports nothing to the delegate, unlike
// closeWithError.
AsyncSocket::~AsyncSocket() {
  for (auto* t : {&connectTimer_, &readTimer_, &writeTimer_})
    if (*t) (*t)->invalidate();
  std::error_code ignored;
  resolver_.cancel();
  acceptor_.close(ignored);
  socket_.close(ignored);
}

// 0 when the endpoint cannot be read, as on a closed socket.
uint16_t AsyncSocket::localPort() const {
  std::error_code ec;
  auto ep = state_ == State::Listening ? acceptor_.local_endpoint(ec) : socket_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Keeps the system error's code and puts its message in the description.
Error AsyncSocket::posixError(const std::error_code& ec) {
  Dictionary info;
  info["NSLocalizedDescription"] = Value(ec.message());
  return Error(kPOSIXErrorDomain, ec.value(), std::move(info));
}

// A zero or negative timeout arms no timer. The callback closes the socket with the given code
// only if the socket still exists, is not Idle and is in the generation that armed it; a connect
// timer left over from a connection that was since closed and reopened sees a newer generation and
// does nothing.
std::shared_ptr<Timer> AsyncSocket::startTimeout(double seconds, int code, const char* text) {
  if (seconds <= 0) return nullptr;
  std::weak_ptr<AsyncSocket> weak = weak_from_this();
  uint64_t generation = generation_;
  std::string message = text;
  return loop_.postAfter(seconds, [weak, generation, code, message] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->state_ == State::Idle) return;
    Dictionary info;
    info["NSLocalizedDescription"] = Value(message);
    self->closeWithError(Error(kAsyncSocketErrorDomain, code, std::move(info)));
  });
}

// Set-up errors come back at once; otherwise the result is nullopt, and the outcome arrives later
// through didConnect or closeWithError.
std::optional<Error> AsyncSocket::connectToHost(const std::string& host, uint16_t port, double timeoutSeconds) {
  auto fail = [](int code, const char* text) {
    Dictionary info;
    info["NSLocalizedDescription"] = Value(std::string(text));
    return Error(kAsyncSocketErrorDomain, code, std::move(info));
  };
  if (delegate_.expired()) return fail(AsyncSocketBadConfigError, "Attempting to connect without a delegate. Set a delegate first.");
  if (state_ != State::Idle)
    return fail(AsyncSocketBadConfigError, "Attempting to connect while connected or connecting. Disconnect first.");
  if (host.empty()) return fail(AsyncSocketBadParamError, "Invalid host parameter (empty). Should be a domain name or IP address string.");

  state_ = State::Connecting;
  host_ = host;
  port_ = port;
  // The new generation ties the timer and handlers below to this attempt.
  uint64_t generation = ++generation_;
  connectTimer_ = startTimeout(timeoutSeconds, AsyncSocketConnectTimeoutError, "Attempt to connect to host timed out");

  std::error_code ec;
  // A literal address skips resolution; any other host goes through the resolver.
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    startConnect(asio::ip::tcp::endpoint(address, port), generation);
    return std::nullopt;
  }
  std::weak_ptr<AsyncSocket> weak = weak_from_this();
  resolver_.async_resolve(host, std::to_string(port),
                          [weak, generation](const std::error_code& rec, asio::ip::tcp::resolver::results_type results) {
                            auto self = weak.lock();
                            if (!self || self->generation_ != generation || self->state_ != State::Connecting) return;
                            if (rec || results.empty()) {
                              // An empty result with no error is reported as host not found.
                              self->closeWithError(posixError(rec ? rec : asio::error::host_not_found));
                              return;
                            }
                            // Only the first resolved endpoint is tried.
                            self->startConnect(*results.begin(), generation);
                          });
  return std::nullopt;
}

// Listens on every IPv4 address; with port 0 the system chooses, and port_ then holds the chosen
// port through localPort.
std::optional<Error> AsyncSocket::acceptOnPort(uint16_t port) {
  auto fail = [](int code, const char* text) {
    Dictionary info;
    info["NSLocalizedDescription"] = Value(std::string(text));
    return Error(kAsyncSocketErrorDomain, code, std::move(info));
  };
  if (delegate_.expired()) return fail(AsyncSocketBadConfigError, "Attempting to accept without a delegate. Set a delegate first.");
  if (state_ != State::Idle)
    return fail(AsyncSocketBadConfigError, "Attempting to accept while connected or accepting. Disconnect first.");

  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), port);
  std::error_code ec, ignored;
  acceptor_.open(endpoint.protocol(), ec);
  // reuse_address lets a port still held by recently closed connections be bound again.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // Any failed step closes the acceptor and returns the system error, leaving the socket Idle.
  if (ec) {
    acceptor_.close(ignored);
    return posixError(ec);
  }
  state_ = State::Listening;
  host_.clear();
  port_ = localPort();
  startAccept(++generation_);
  return std::nullopt;
}

void AsyncSocket::startAccept(uint64_t generation) {
  std::weak_ptr<AsyncSocket> weak = weak_from_this();
  acceptor_.async_accept([weak, generation](const std::error_code& ec, asio::ip::tcp::socket peer) {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->state_ != State::Listening) return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: try
      // again a moment later (real time, so virtual-time tests cannot stall
      // it) rather than spinning on an error that is still there.
      auto pause = std::make_shared<asio::steady_timer>(self->loop_.io(), std::chrono::milliseconds(100));
      pause->async_wait([weak, generation, pause](const std::error_code&) {
        auto s = weak.lock();
        if (s && s->generation_ == generation && s->state_ == State::Listening) s->startAccept(generation);
      });
      return;
    }
    // The accepted socket shares the listener's delegate and loop and starts Connected; nothing is
    // read until readData is called on it.
    auto child = std::make_shared<AsyncSocket>(Private{}, self->delegate_, self->loop_);
    std::error_code rec;
    auto remote = peer.remote_endpoint(rec);
    child->socket_ = std::move(peer);
    child->state_ = State::Connected;
    ++child->generation_;
    if (!rec) {
      auto address = remote.address();
      // An IPv4-mapped IPv6 peer is stored in dotted IPv4 form.
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      child->host_ = address.to_string();
      child->port_ = remote.port();
    }
    if (auto d = self->delegate_.lock()) d->socketDidAcceptNewSocket(*self, child);
    // The delegate may have closed or reused the listener from its callback, so accepting goes on
    // only in the same generation and state.
    if (self->generation_ == generation && self->state_ == State::Listening) self->startAccept(generation);
  });
}

void AsyncSocket::startConnect(const asio::ip::tcp::endpoint& endpoint, uint64_t generation) {
  std::weak_ptr<AsyncSocket> weak = weak_from_this();
  socket_.async_connect(endpoint, [weak, generation](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->state_ != State::Connecting) return;
    if (ec) {
      self->closeWithError(posixError(ec));
      return;
    }
    self->didConnect(generation);
  });
}

void AsyncSocket::didConnect(uint64_t generation) {
  state_ = State::Connected;
  // The connect timeout is stopped before the delegate hears of the connection.
  if (connectTimer_) connectTimer_->invalidate(), connectTimer_.reset();
  if (auto d = delegate_.lock()) d->socketDidConnectToHost(*this, host_, port_);
  // The delegate may have disconnected (or reconnected) from its callback.
  if (generation_ != generation || state_ != State::Connected) return;
  // Reads and writes queued while connecting start here.
  maybeRead();
  maybeWrite();
}

// Does nothing when Idle, so no second disconnect is reported.
void AsyncSocket::disconnect() {
  if (state_ == State::Idle) return;
  closeWithError(std::nullopt);
}

// Returns at once when Idle, so only the first close reports. The generation bump turns every
// pending handler and timer into a no-op, and queued reads and writes are dropped without
// callbacks.
void AsyncSocket::closeWithError(std::optional<Error> error) {
  if (state_ == State::Idle) return;
  state_ = State::Idle;
  ++generation_;
  for (auto* t : {&connectTimer_, &readTimer_, &writeTimer_})
    if (*t) (*t)->invalidate(), t->reset();
  reads_.clear();
  writes_.clear();
  reading_ = writing_ = false;
  std::error_code ignored;
  resolver_.cancel();
  acceptor_.close(ignored);
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Reported later on the loop, as the platform's socket does, so that a
  // caller of disconnect() never sees its own delegate called re-entrantly.
  std::weak_ptr<AsyncSocket> weak = weak_from_this();
  loop_.post([weak, error = std::move(error)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.lock()) d->socketDidDisconnect(*self, error);
  });
}

// Only the request is queued; the read itself waits until the socket is Connected and earlier
// requests are done.
void AsyncSocket::readData(double timeoutSeconds, long tag) {
  if (state_ == State::Idle) return;  // as the platform's socket: ignored when disconnected
  reads_.push_back({timeoutSeconds, tag});
  maybeRead();
}

// Runs one read at a time, timed by the front request's timeout. A read hands over whatever has
// arrived, up to 64 KiB, so data the peer sent in one piece may reach the delegate over several
// reads.
void AsyncSocket::maybeRead() {
  if (state_ != State::Connected || reading_ || reads_.empty()) return;
  reading_ = true;
  readTimer_ = startTimeout(reads_.front().timeout, AsyncSocketReadTimeoutError, "Read operation timed out");
  auto buffer = std::make_shared<Bytes>(kReadChunk);
  std::weak_ptr<AsyncSocket> weak = weak_from_this();
  uint64_t generation = generation_;
  socket_.async_read_some(asio::buffer(*buffer), [weak, generation, buffer](const std::error_code& ec, size_t n) {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->state_ != State::Connected) return;
    self->reading_ = false;
    if (self->readTimer_) self->readTimer_->invalidate(), self->readTimer_.reset();
    if (ec) {
      // End of file becomes AsyncSocketClosedError; other failures keep their system error.
      if (ec == asio::error::eof) {
        Dictionary info;
        info["NSLocalizedDescription"] = Value(std::string("Socket closed by remote peer"));
        self->closeWithError(Error(kAsyncSocketErrorDomain, AsyncSocketClosedError, std::move(info)));
      } else {
        self->closeWithError(posixError(ec));
      }
      return;
    }
    // The finished request is the front one, and its tag goes to the delegate with the bytes.
    long tag = self->reads_.front().tag;
    self->reads_.pop_front();
    buffer->resize(n);
    if (auto d = self->delegate_.lock()) d->socketDidReadData(*self, *buffer, tag);
    // The delegate may have closed the socket, so the next read starts only in the same
    // generation.
    if (self->generation_ == generation) self->maybeRead();
  });
}

// Empty data, and writes on an Idle socket, are dropped without a callback.
void AsyncSocket::writeData(Bytes data, double timeoutSeconds, long tag) {
  if (data.empty() || state_ == State::Idle) return;
  writes_.push_back({std::make_shared<Bytes>(std::move(data)), timeoutSeconds, tag});
  maybeWrite();
}

// One write at a time; async_write sends the whole buffer before it completes.
void AsyncSocket::maybeWrite() {
  if (state_ != State::Connected || writing_ || writes_.empty()) return;
  writing_ = true;
  const WriteRequest& w = writes_.front();
  writeTimer_ = startTimeout(w.timeout, AsyncSocketWriteTimeoutError, "Write operation timed out");
  std::weak_ptr<AsyncSocket> weak = weak_from_this();
  uint64_t generation = generation_;
  // The handler holds its own reference to the bytes, so they outlive a close that clears writes_.
  auto data = w.data;
  asio::async_write(socket_, asio::buffer(*data), [weak, generation, data](const std::error_code& ec, size_t) {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->state_ != State::Connected) return;
    self->writing_ = false;
    if (self->writeTimer_) self->writeTimer_->invalidate(), self->writeTimer_.reset();
    if (ec) {
      self->closeWithError(posixError(ec));
      return;
    }
    long tag = self->writes_.front().tag;
    self->writes_.pop_front();
    if (auto d = self->delegate_.lock()) d->socketDidWriteData(*self, tag);
    // As with reads, the next write starts only while the generation is unchanged.
    if (self->generation_ == generation) self->maybeWrite();
  });
}

}  // namespace kx
