#pragma once
// ZWCorvexCastConnection: sets up and tears down the media streams of one
// mirror session with one receiver. Its own command socket asks for the
// player information, pairs, makes the key-frame cipher session and sets up
// the video (TCP) and then the audio (UDP) stream; the two stream sockets then
// connect. Stopping sends TEARDOWN for both streams before the sockets close;
// a receiver that closes the command socket meanwhile, or answers nothing
// within "mirror.teardownTimeoutSeconds", ends the stop just the same.
//
// Threads: everything runs on the main queue, except that the cipher session
// is read by the mirror session's video callback on the encoder's queue: it is
// published through the packet path's atomic slot (keyFrameSession()), so a
// stop that releases it never frees state an encryption still uses.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/run_loop.h"
#include "base/value.h"
#include "corvex/ZWCorvexPositiveSocket.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"
#include "mirror/CorvexMirrorPackets.h"
#include "mirror/ZWCorvexStreamSockets.h"

class ZWCorvexCastConnection;

class ZWCorvexCastConnectionDelegate {
 public:
  virtual ~ZWCorvexCastConnectionDelegate() = default;
  virtual void corvexCastConnectionOnError(ZWCorvexCastConnection& connection, const kx::Error& error) {
    (void)connection, (void)error;
  }
  virtual void corvexCastConnectionDidConnectToDevice(ZWCorvexCastConnection& connection,
                                                      const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) {
    (void)connection, (void)device;
  }
  virtual void corvexCastConnectionDisConnectToDevice(ZWCorvexCastConnection& connection,
                                                      const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) {
    (void)connection, (void)device;
  }
};

class ZWCorvexCastConnection : public ZWCorvexPositiveSocketConnectionDelegate,
                               public ZWCorvexVideoSocketDelegate,
                               public std::enable_shared_from_this<ZWCorvexCastConnection> {
 public:
  static std::shared_ptr<ZWCorvexCastConnection> create(std::shared_ptr<ZWInnerCorvexDeviceModel> device = nullptr,
                                                        std::weak_ptr<ZWCorvexCastConnectionDelegate> delegate = {});
  ~ZWCorvexCastConnection() override;

  bool isConnected() const;
  void connect() { connectWithInnerCorvexDeviceModel(deviceModel); }
  void connectWithInnerCorvexDeviceModel(std::shared_ptr<ZWInnerCorvexDeviceModel> device);
  void disConnect();
  void strongDisConnect();

  void initIDataAesSessionWith(const std::string& streamTime);
  void initEcryptParam();
  void releaseEcryptParam();

  // Sockets, made on first use and kept.
  std::shared_ptr<ZWCorvexPositiveSocket> corvexPositiveSocket();
  std::shared_ptr<ZWCorvexVideoSocket> corvexVideoSocket();
  std::shared_ptr<ZWCorvexAudioSocket> corvexAudioSocket();

  // Any thread: the key-frame cipher of the current streams, or none.
  std::shared_ptr<KeyFrameAesSession> iDataAesSession() const { return session_.load(); }
  const std::optional<kx::Value>& playerInfo() const { return playerInfo_; }

  std::chrono::system_clock::time_point startConnectDate;
  std::shared_ptr<ZWInnerCorvexDeviceModel> deviceModel;
  std::weak_ptr<ZWCorvexCastConnectionDelegate> delegate;
  std::string sessionId;
  std::string uuId;
  std::string screenCode;
  // The stream time of the last video SETUP (tests compare it with the request).
  const std::string& lastStreamTime() const { return streamTime_; }

  // Command socket callbacks.
  void corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string& host,
                                            uint16_t port) override;
  void corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) override;
  void corvexBaseSocketOnError(ZWCorvexBaseSocket& socket, const kx::Error& error) override;
  void corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& socket) override;
  void corvexPositiveSocketPlayerInfoReply(ZWCorvexPositiveSocket& socket, const std::optional<kx::Value>& body) override;
  void corvexPositiveSocketSetupVideoReply(ZWCorvexPositiveSocket& socket, const std::optional<kx::Value>& body) override;
  void corvexPositiveSocketSetupAudioReply(ZWCorvexPositiveSocket& socket, const std::optional<kx::Value>& body) override;
  void corvexPositiveSocketReplyDisconnectVideo(ZWCorvexPositiveSocket& socket) override;
  void corvexPositiveSocketReplyDisconnectAudio(ZWCorvexPositiveSocket& socket) override;
  // Video socket callbacks.
  void corvexVideoSocketConnectSucceedToHost(ZWCorvexVideoSocket& socket, const std::string& host,
                                             uint16_t port) override;
  void corvexVideoSocketDisconnect(ZWCorvexVideoSocket& socket) override;
  void corvexVideoSocketOnError(ZWCorvexVideoSocket& socket, const kx::Error& error) override;

 private:
  struct Private {};

 public:
  ZWCorvexCastConnection(Private) {}

 private:
  void fail(int64_t code, const std::string& text);
  bool isOwn(const ZWCorvexBaseSocket& socket) const { return positive_ && &socket == positive_.get(); }
  // The first entry of "streams" when its type matches and its port is set; else 0.
  static int64_t dataPort(const std::optional<kx::Value>& body, int64_t type);

  void endTeardown();
  bool connected_ = false;
  bool tearingDown_ = false;  // TEARDOWN sent, waiting for its answers
  std::shared_ptr<kx::Timer> teardownTimer_;
  std::shared_ptr<ZWCorvexPositiveSocket> positive_;
  std::shared_ptr<ZWCorvexVideoSocket> video_;
  std::shared_ptr<ZWCorvexAudioSocket> audio_;
  std::atomic<std::shared_ptr<KeyFrameAesSession>> session_;
  std::optional<kx::Value> playerInfo_;
  std::string streamTime_;
};
