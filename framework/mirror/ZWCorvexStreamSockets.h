#pragma once
// The two stream sockets of a mirror cast: the video stream over TCP, whose
// count of packets still queued for writing is the only network feedback the
// mirror session's flow control has, and the audio stream over UDP. Neither
// ever reads from the receiver.
//
// Threads: connect and disconnect run on the socket's loop (the main queue),
// and every callback arrives there; sendData may be called from any thread
// (the recorder's capture and encoding queues). It never blocks: it counts and
// hands the bytes, moved, to the loop's write queue.
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/run_loop.h"
#include "base/value.h"
#include "platform/async_socket.h"

class ZWCorvexVideoSocket;

class ZWCorvexVideoSocketDelegate {
 public:
  virtual ~ZWCorvexVideoSocketDelegate() = default;
  virtual void corvexVideoSocketConnectSucceedToHost(ZWCorvexVideoSocket& socket, const std::string& host,
                                                     uint16_t port) = 0;
  virtual void corvexVideoSocketDisconnect(ZWCorvexVideoSocket& socket) = 0;
  virtual void corvexVideoSocketOnError(ZWCorvexVideoSocket& socket, const kx::Error& error) = 0;
};

class ZWCorvexVideoSocket : public kx::AsyncSocketDelegate, public std::enable_shared_from_this<ZWCorvexVideoSocket> {
 public:
  // A write that has not completed by then closes the stream (the receiver
  // stopped reading or vanished); the session ends through the disconnect.
  static constexpr double kWriteTimeoutSeconds = 15.0;

  static std::shared_ptr<ZWCorvexVideoSocket> create(std::weak_ptr<ZWCorvexVideoSocketDelegate> delegate,
                                                     kx::RunLoop& loop = kx::RunLoop::main());
  ~ZWCorvexVideoSocket() override;

  void setDelegate(std::weak_ptr<ZWCorvexVideoSocketDelegate> delegate) { delegate_ = std::move(delegate); }
  // Any thread.
  bool isConnect() const { return connected_.load(); }
  // Loop thread only.
  void connectToServerWithIp(const std::string& ip, int64_t port);
  void disconnectSocket();
  // Any thread; tag is the packet's length in bytes. Dropped when not connected.
  void sendData(kx::Bytes data, long tag);

  // Any thread; each value is read whole.
  uint64_t cacheByteLength() const;
  uint64_t cacheByteNumber() const;

  std::string className() const { return "ZWCorvexVideoSocket"; }
  // The local end's port (tests match it with the receiver's peer).
  uint16_t localPort() const;

  // AsyncSocketDelegate
  void socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) override;
  void socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long tag) override;
  void socketDidWriteData(kx::AsyncSocket& sock, long tag) override;

 private:
  struct Private {};

 public:
  ZWCorvexVideoSocket(Private, std::weak_ptr<ZWCorvexVideoSocketDelegate> delegate, kx::RunLoop& loop);

 private:
  kx::AsyncSocket& asyncScoket();

  kx::RunLoop& loop_;
  std::weak_ptr<ZWCorvexVideoSocketDelegate> delegate_;
  std::shared_ptr<kx::AsyncSocket> asyncScoket_;
  std::atomic<bool> connected_{false};

  // The counters and the connection generation change together under one
  // lock, so a packet counted for one connection is never charged to the next.
  mutable std::mutex countMutex_;
  uint64_t cacheByteLength_ = 0;
  uint64_t cacheByteNumber_ = 0;
  uint64_t generation_ = 0;
};

class ZWCorvexAudioSocket : public std::enable_shared_from_this<ZWCorvexAudioSocket> {
 public:
  static std::shared_ptr<ZWCorvexAudioSocket> create(kx::RunLoop& loop = kx::RunLoop::main());
  ~ZWCorvexAudioSocket();

  bool isConnect() const { return connected_.load(); }
  // Loop thread only.
  void connectToServerWithIp(const std::string& ip, int64_t port);
  void disconnectSocket();
  // Any thread.
  void sendData(kx::Bytes data, long tag);

  // Loop thread only.
  std::string ipAddress() const { return ipAddress_; }
  int64_t port() const { return port_; }
  std::string className() const { return "ZWCorvexAudioSocket"; }
  // Datagrams handed to the system so far (tests and statistics).
  uint64_t sentCount() const { return sent_.load(); }

 private:
  struct Private {};

 public:
  ZWCorvexAudioSocket(Private, kx::RunLoop& loop);

 private:
  bool startConnect();
  void sendOnLoop(const std::shared_ptr<kx::Bytes>& data);

  kx::RunLoop& loop_;
  asio::ip::udp::socket asyncScoket_;
  std::string ipAddress_;
  int64_t port_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> sent_{0};
  uint64_t generation_ = 0;
};
