#pragma once
// The older mirror sockets beside RaopSocketClient: MirrorVideoSocket sets a
// stream up over HTTP-style requests on TCP, MirrorAudioSocket sends audio
// datagrams exactly as ZWCorvexAudioSocket does (it is one inside), and
// UDPRtpVideoSocket sends datagrams and hands every received one to its
// delegate. Nothing in the framework creates them. Run on the framework's run
// loop; made with std::make_shared.
//
// MirrorVideoSocket's receive buffer is bounded like RaopSocketClient's
// (setting "raop.maxMessageLength").
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "base/value.h"
#include "mirror/RaopSocketClient.h"
#include "mirror/ZWCorvexStreamSockets.h"
#include "platform/async_socket.h"

class MirrorVideoSocket;

class MirrorVideoSocketDelegate {
 public:
  virtual ~MirrorVideoSocketDelegate() = default;
  // The parsed stream.xml answer, or none.
  virtual void canSendVideoDataMirrorVideoSocket(MirrorVideoSocket&, const std::optional<kx::Dictionary>&) {}
  virtual void disconnect(MirrorVideoSocket&) {}
};

class MirrorVideoSocket : public kx::AsyncSocketDelegate, public std::enable_shared_from_this<MirrorVideoSocket> {
 public:
  ~MirrorVideoSocket() override;
  void connectToServerWithIp(const std::string& ip, int64_t port);
  // Takes over a socket that is already connected (one end of
  // kx::AsyncSocket::createConnectedPair) as a connect would have left it, so
  // that tests and fuzz targets drive the read path without a network; calling
  // socketDidConnectToHost then asks for stream.xml.
  void adoptConnectedSocketForTesting(std::shared_ptr<kx::AsyncSocket> socket);
  bool isConnect() const { return asyncScoket_ && asyncScoket_->isConnected(); }
  void sendData(const kx::Bytes& data, long tag);
  void disconnectTheCurrentNetwork();

  std::string streamXmlRequest() const;
  std::string streamRequest() const;
  // The stream.xml reply's dictionary, read without side effects (the fuzz
  // target also hands it whole inputs): an XML property list of type
  // "text/x-apple-plist+xml".
  static std::optional<kx::Dictionary> streamXmlAnswer(const std::string& message);

  void socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) override;
  void socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long tag) override;

  std::weak_ptr<MirrorVideoSocketDelegate> delegate;
  std::string sendCommand;

 private:
  void useSocket(std::shared_ptr<kx::AsyncSocket> socket);
  void handleMessage(const std::string& message);
  std::shared_ptr<kx::AsyncSocket> asyncScoket_;
  RaopMessageFramer framer_{"HTTP/1", 1};
};

class MirrorAudioSocket {
 public:
  void connectToServerWithIp(const std::string& ip, int64_t port);
  bool isConnect() const { return asyncScoket_ && asyncScoket_->isConnect(); }
  void sendData(kx::Bytes data, long tag);
  void disconnectTheCurrentNetwork();

  std::string ipAddress;
  int64_t port = 0;
  const std::shared_ptr<ZWCorvexAudioSocket>& socket() const { return asyncScoket_; }

 private:
  std::shared_ptr<ZWCorvexAudioSocket> asyncScoket_;
};

class UDPRtpVideoSocket;

class UDPRtpVideoSocketDelegate {
 public:
  virtual ~UDPRtpVideoSocketDelegate() = default;
  virtual void socketParseOnePacket(UDPRtpVideoSocket&, const kx::Bytes& packet) { (void)packet; }
};

class UDPRtpVideoSocket : public std::enable_shared_from_this<UDPRtpVideoSocket> {
 public:
  UDPRtpVideoSocket();
  ~UDPRtpVideoSocket();
  void connectToServerWithIp(const std::string& ip, int64_t port);
  bool isConnect() const { return connected_; }
  // Runs on the loop: connected → sent; otherwise addressed to ipAddress:port.
  void sendData(kx::Bytes data, long tag);
  void disconnectTheCurrentNetwork();
  uint16_t localPort() const;

  std::weak_ptr<UDPRtpVideoSocketDelegate> delegate;
  std::string ipAddress;
  int64_t port = 0;

 private:
  void receive(uint64_t generation);
  asio::ip::udp::socket asyncScoket_;
  std::array<uint8_t, 65536> packet_{};
  bool connected_ = false;
  uint64_t generation_ = 0;
};
