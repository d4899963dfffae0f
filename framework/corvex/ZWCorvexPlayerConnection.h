#pragma once
// ZWCorvexPlayerConnection: the media player's two connections to a receiver,
// the command socket that carries the play commands and the reverse socket on
// which the receiver reports its player's state. Connecting walks: command
// socket up, player information, pairing, reverse socket up, its pairing, the
// reverse registration; only the registration's answer makes it connected.
// Runs on the framework's run loop; made with std::make_shared.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "corvex/ZWCorvexPositiveSocket.h"
#include "corvex/ZWCorvexReverseSocket.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"
#include "corvex/ZWInnerNewCorvexConnection.h"

class ZWCorvexPlayerConnection;

class ZWCorvexPlayerConnectionDelegate {
 public:
  virtual ~ZWCorvexPlayerConnectionDelegate() = default;
  virtual void corvexPlayerConnectionOnError(ZWCorvexPlayerConnection&, const kx::Error&) {}
  virtual void corvexPlayerConnectionDidConnectToDevice(ZWCorvexPlayerConnection&,
                                                        const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {}
  virtual void corvexPlayerConnectionDisConnectToDevice(ZWCorvexPlayerConnection&,
                                                        const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {}
};

class ZWCorvexPlayerConnection : public ZWCorvexPositiveSocketConnectionDelegate,
                                 public ZWCorvexReverseSocketConnectionDelegate,
                                 public ZWInnerCorvexPlayerConnection,
                                 public std::enable_shared_from_this<ZWCorvexPlayerConnection> {
 public:
  ZWCorvexPlayerConnection() : ZWCorvexPlayerConnection(nullptr, {}) {}
  ZWCorvexPlayerConnection(std::shared_ptr<ZWInnerCorvexDeviceModel> model,
                           std::weak_ptr<ZWCorvexPlayerConnectionDelegate> delegate);
  ~ZWCorvexPlayerConnection() override;

  bool isConnected() const override;
  void disConnect() override;
  void connect();
  void connectWithInnerCorvexDeviceModel(const std::shared_ptr<ZWInnerCorvexDeviceModel>& model);

  // Socket callbacks.
  void corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string& host,
                                            uint16_t port) override;
  void corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) override;
  void corvexBaseSocketOnError(ZWCorvexBaseSocket& socket, const kx::Error& error) override;
  void corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& socket) override;
  void corvexPositiveSocketPlayerInfoReply(ZWCorvexPositiveSocket& socket,
                                           const std::optional<kx::Value>& body) override;
  void corvexReverseSocketReverseReply(ZWCorvexReverseSocket& socket, const std::optional<kx::Value>& body) override;

  const std::shared_ptr<ZWCorvexPositiveSocket>& corvexPositiveSocket();
  const std::shared_ptr<ZWCorvexReverseSocket>& corvexReverseSocket();

  // Properties.
  bool connected = false;
  std::optional<std::chrono::steady_clock::time_point> startConnectDate;
  std::shared_ptr<ZWInnerCorvexDeviceModel> deviceModel;
  std::weak_ptr<ZWCorvexPlayerConnectionDelegate> delegate;
  std::string sessionId, uuId, screenCode;

 private:
  void reportError(int64_t code, const std::string& text);
  template <class F>
  void withDelegate(F&& f) {
    if (auto d = delegate.lock()) f(*d);
  }
  std::shared_ptr<ZWCorvexPositiveSocket> positive_;
  std::shared_ptr<ZWCorvexReverseSocket> reverse_;
};
