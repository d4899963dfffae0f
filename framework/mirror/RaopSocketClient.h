#pragma once
// Older mirroring sockets over the AirPlay and RAOP protocols, kept beside the
// Corvex mirror sender; nothing in the framework creates them.
//
// RaopSocketClient walks a receiver through the RTSP requests stream, info,
// announce, audio and video set-up, record and set-parameter, each sent when
// the reply to the one before arrives, and then keeps the session alive with
// an OPTIONS request every 3 seconds. Four OPTIONS requests without any data
// received in between end it: the delegate hears disconnect.
//
// Sound behaviour beyond the wire rules: the buffer of received bytes is
// bounded (setting "raop.maxMessageLength"); a reply whose Content-Length
// exceeds it, or a head that grows past it, ends the connection instead of
// buffering without bound.
//
// Runs on the framework's run loop; made with std::make_shared. The fixed
// identification values are settings ("raop.*", docs/settings.md).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/run_loop.h"
#include "base/value.h"
#include "platform/async_socket.h"

class RaopSocketClient;

class RaopSocketClientDelegate {
 public:
  virtual ~RaopSocketClientDelegate() = default;
  virtual void connectSucceedToHost(RaopSocketClient&, const std::string& host, uint16_t port) {
    (void)host, (void)port;
  }
  virtual void disconnect(RaopSocketClient&) {}
  virtual void responseStreamInfoDic(RaopSocketClient&, const kx::Dictionary&) {}
  // Keys "serverPort", "timingPort", "controlPort".
  virtual void responseAudioInfoDic(RaopSocketClient&, const kx::Dictionary&) {}
  virtual void responseCastingOccupy(RaopSocketClient&, bool occupied) { (void)occupied; }
};

// Cuts received bytes into complete HTTP- or RTSP-style messages: a message
// starts with one of the given texts (or "GET /") and ends after "\r\n\r\n"
// and Content-Length body bytes. Bytes before a message start are dropped.
// A message arriving in many small reads costs no more than in one: the head
// end is searched only in what arrived since the last look, and the head is
// read once.
class RaopMessageFramer {
 public:
  RaopMessageFramer(std::string replyStart, size_t maxLength) : replyStart_(std::move(replyStart)), max_(maxLength) {}
  void append(const kx::Bytes& data) { buffer_.insert(buffer_.end(), data.begin(), data.end()); }
  // The next complete message; none when more bytes are needed. Sets failed()
  // when the buffer holds a message longer than the bound.
  std::optional<std::string> next();
  bool failed() const { return failed_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  std::string replyStart_;
  size_t max_;
  std::string buffer_;
  bool failed_ = false;
  bool started_ = false;           // the buffer begins with a message start
  size_t scanned_ = 0;             // bytes known to hold no head end
  std::optional<size_t> length_;  // the whole message's, once its head is read
};

class RaopSocketClient : public kx::AsyncSocketDelegate, public std::enable_shared_from_this<RaopSocketClient> {
 public:
  RaopSocketClient() = default;
  ~RaopSocketClient() override;

  void connectToServerWithIp(const std::string& ip, int64_t port);
  // Takes over a socket that is already connected (one end of
  // kx::AsyncSocket::createConnectedPair) as a connect to ip would have left
  // it, so that tests and fuzz targets drive the read path without a network;
  // calling socketDidConnectToHost then starts the request sequence.
  void adoptConnectedSocketForTesting(std::shared_ptr<kx::AsyncSocket> socket, const std::string& ip);
  bool isConnect() const;
  void sendData(const kx::Bytes& data, long tag);
  void disconnectTheCurrentNetwork();

  // The requests, as they are written (exposed for tests).
  std::string streamRequest() const;
  std::string infoRequest() const;
  std::string announceRequest() const;
  std::string setupAudioRequest() const;
  std::string setupVideoRequest() const;
  std::string recordRequest() const;
  std::string setParameterRequest() const;
  std::string optionsRequest() const;
  std::string flushRequest() const;
  std::string tearDownRequest() const;
  static std::string sdpBody(const std::string& ip);

  // What the replies carry, read without side effects (the fuzz target's model
  // predicts the delegate's calls with them). The stream reply's dictionary (a
  // binary property list).
  static std::optional<kx::Dictionary> streamInfoOfReply(const std::string& message);
  // The info reply's first display: width and height.
  static std::optional<std::pair<int64_t, int64_t>> displaySizeOfReply(const std::string& message);
  // The audio set-up reply's Transport ports as "serverPort", "timingPort" and
  // "controlPort" (absent ones 0); none when all are 0, or when any value is
  // not a port number (0-65535), which is logged as an error.
  static std::optional<kx::Dictionary> audioPortsOfReply(const std::string& message);

  void socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) override;
  void socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long tag) override;

  // Properties.
  std::weak_ptr<RaopSocketClientDelegate> delegate;
  std::optional<std::string> ipAddress, deviceMac, clientName, sessionId, mobileChannel, devicesDicStr;
  std::string sampleRate = "44100", channels = "2", sampleFmt = "16";
  int64_t receiveEventPort = 0;
  std::optional<std::string> urlId;
  bool isOpenUdpSend = false;
  bool isOccupyCast = false;
  int64_t defVolume = 0;
  std::string sendCommand;
  std::shared_ptr<kx::Timer> optionsTimer;
  int64_t heartBeatCount = 0;
  double optionsInterval = 3.0;

 private:
  void send(const std::string& command, const std::string& request);
  void sendOptions();
  void optionsTick();
  void stopOptionsTimer();
  void useSocket(std::shared_ptr<kx::AsyncSocket> socket, const std::string& ip);
  void handleMessage(const std::string& message);
  void handleReply(const std::string& command, const std::string& message);
  std::string commonHead(bool appleMacId) const;
  template <class F>
  void withDelegate(F&& f) {
    if (auto d = delegate.lock()) f(*d);
  }

  std::shared_ptr<kx::AsyncSocket> asyncScoket_;
  RaopMessageFramer framer_{"RTSP/", 1};
};
