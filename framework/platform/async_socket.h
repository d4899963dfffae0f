#pragma once
// AsyncSocket: an asynchronous TCP client socket with delegate callbacks and
// tags, over Asio on a RunLoop (the framework's main queue by default).
//
// Every operation must be called on the loop's thread, and every callback
// arrives there. Reads and writes are queued and served one at a time, in
// order; each carries a tag that comes back in its callback. A connect, read
// or write time-out closes the connection and arrives as a disconnect with a
// time-out error, never as an error of its own. Time-outs run on the loop's
// timers, so tests drive them with the loop's virtual time.
//
// A socket can also listen (acceptOnPort): each accepted connection arrives
// as a new connected AsyncSocket with the same delegate, through
// socketDidAcceptNewSocket; the listener keeps accepting until disconnected.
//
// Lifetime: the delegate is held weakly. The socket may be released, or
// disconnected, from inside any of its callbacks: pending Asio handlers hold
// only weak references and their own buffers, and every callback is made
// while a strong reference keeps the socket alive. A released socket closes
// its connection and reports nothing more.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/run_loop.h"
#include "base/value.h"

namespace kx {

class AsyncSocket;

class AsyncSocketDelegate {
 public:
  virtual ~AsyncSocketDelegate() = default;
  virtual void socketDidConnectToHost(AsyncSocket& sock, const std::string& host, uint16_t port) {
    (void)sock, (void)host, (void)port;
  }
  // error is none after disconnect(); otherwise it says why the connection ended.
  virtual void socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>& error) { (void)sock, (void)error; }
  virtual void socketDidReadData(AsyncSocket& sock, const Bytes& data, long tag) { (void)sock, (void)data, (void)tag; }
  virtual void socketDidWriteData(AsyncSocket& sock, long tag) { (void)sock, (void)tag; }
  // A listening socket accepted a connection. The new socket is connected and
  // owned by whoever keeps the pointer; released, it closes the connection.
  virtual void socketDidAcceptNewSocket(AsyncSocket& sock, std::shared_ptr<AsyncSocket> newSocket) {
    (void)sock, (void)newSocket;
  }
};

inline constexpr const char* kAsyncSocketErrorDomain = "KXAsyncSocketErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
enum AsyncSocketErrorCode : int {
  AsyncSocketBadConfigError = 1,
  AsyncSocketBadParamError = 2,
  AsyncSocketConnectTimeoutError = 3,
  AsyncSocketReadTimeoutError = 4,
  AsyncSocketWriteTimeoutError = 5,
  AsyncSocketClosedError = 7,
  AsyncSocketOtherError = 8,
};

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
 public:
  static std::shared_ptr<AsyncSocket> create(std::weak_ptr<AsyncSocketDelegate> delegate,
                                             RunLoop& loop = RunLoop::main());
  // Two sockets already connected to each other inside the process (a local
  // stream pair, no network and no port), both on loop: a test or fuzz target
  // hands one to a client and drives the client's read path through it. Call
  // it on the loop's thread; none when the system refuses the pair.
  static std::optional<std::pair<std::shared_ptr<AsyncSocket>, std::shared_ptr<AsyncSocket>>> createConnectedPair(
      std::weak_ptr<AsyncSocketDelegate> first, std::weak_ptr<AsyncSocketDelegate> second,
      RunLoop& loop = RunLoop::main());
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate) { delegate_ = std::move(delegate); }
  RunLoop& loop() const { return loop_; }

  // Starts a connection attempt; none when it was started (the outcome comes
  // through the connected or disconnected callback), else why it was not.
  // A time-out of 0 or below means none.
  std::optional<Error> connectToHost(const std::string& host, uint16_t port, double timeoutSeconds);
  // Listens on all local IPv4 interfaces; port 0 lets the system choose.
  // None when listening, else why not (the socket stays idle then).
  std::optional<Error> acceptOnPort(uint16_t port);
  bool isListening() const { return state_ == State::Listening; }
  bool isConnected() const { return state_ == State::Connected; }
  bool isDisconnected() const { return state_ == State::Idle; }
  // Closes at once; the disconnect callback follows later on the loop. Queued
  // reads and writes are dropped. Nothing happens when already disconnected.
  void disconnect();

  // Reads whatever bytes arrive next (at most one buffer's worth). Reads and
  // writes asked for while disconnected are ignored; while connecting they wait.
  void readData(double timeoutSeconds, long tag);
  void writeData(Bytes data, double timeoutSeconds, long tag);

  // The peer's address and port (for an accepted socket, the remote end).
  std::string connectedHost() const { return host_; }
  uint16_t connectedPort() const { return port_; }
  // The local port of the connection, or of the listener while listening.
  uint16_t localPort() const;

 private:
  struct Private {};

 public:
  AsyncSocket(Private, std::weak_ptr<AsyncSocketDelegate> delegate, RunLoop& loop);

 private:
  enum class State { Idle, Connecting, Connected, Listening };
  struct ReadRequest {
    double timeout;
    long tag;
  };
  struct WriteRequest {
    std::shared_ptr<Bytes> data;
    double timeout;
    long tag;
  };

  void startConnect(const asio::ip::tcp::endpoint& endpoint, uint64_t generation);
  void startAccept(uint64_t generation);
  void didConnect(uint64_t generation);
  void maybeRead();
  void maybeWrite();
  void closeWithError(std::optional<Error> error);
  std::shared_ptr<Timer> startTimeout(double seconds, int code, const char* text);
  static Error posixError(const std::error_code& ec);

  RunLoop& loop_;
  std::weak_ptr<AsyncSocketDelegate> delegate_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::acceptor acceptor_;
  State state_ = State::Idle;
  uint64_t generation_ = 0;  // moves on with every close; stale handlers compare it
  std::string host_;
  uint16_t port_ = 0;
  std::shared_ptr<Timer> connectTimer_, readTimer_, writeTimer_;
  std::deque<ReadRequest> reads_;
  std::deque<WriteRequest> writes_;
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace kx
