#pragma once
// ZWInnerNewCorvexConnection: one Corvex session with one receiver. It owns
// the main connection (the connect socket) and the passthrough channel, and
// brings them up in order: TCP connect, connect message and its reply (the
// heartbeat starts), then the passthrough channel; only when the channel is up
// does its delegate hear that the session is connected. Runs on the
// framework's run loop; made with std::make_shared; reused for every cast.
//
// Sound behaviour beyond the wire rules:
// - disConnect sends the disconnect request and, when the receiver has not
//   answered within the grace period (setting "corvex.disconnectGraceSeconds"),
//   closes the main connection itself;
// - a receiver with only an SDK service of version 3 or above cannot be
//   reached by this sender: the delegate gets -2101 at once instead of silence.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/run_loop.h"
#include "corvex/ZWCorvexConnectSocket.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"

class ZWInnerNewCorvexConnection;

class ZWInnerNewCorvexConnectionDelegate {
 public:
  virtual ~ZWInnerNewCorvexConnectionDelegate() = default;
  virtual void innerNewCorvexConnectionOnError(ZWInnerNewCorvexConnection&, const kx::Error&) {}
  virtual void innerNewCorvexConnectionDidConnectToDevice(ZWInnerNewCorvexConnection&,
                                                          const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {}
  virtual void innerNewCorvexConnectionDisConnectToDevice(ZWInnerNewCorvexConnection&,
                                                          const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {}
};

// A media-player connection that the session disconnects with itself.
class ZWInnerCorvexPlayerConnection {
 public:
  virtual ~ZWInnerCorvexPlayerConnection() = default;
  virtual bool isConnected() const = 0;
  virtual void disConnect() = 0;
};

class ZWInnerNewCorvexConnection : public ZWCorvexConnectSocketConnectionDelegate,
                                   public ZWCorvexPassthConnectionDelegate,
                                   public std::enable_shared_from_this<ZWInnerNewCorvexConnection> {
 public:
  // Plain construction; create() also starts the IM-server lookup once.
  ZWInnerNewCorvexConnection() : ZWInnerNewCorvexConnection(nullptr, {}) {}
  ZWInnerNewCorvexConnection(std::shared_ptr<ZWInnerCorvexDeviceModel> model,
                             std::weak_ptr<ZWInnerNewCorvexConnectionDelegate> delegate);
  ~ZWInnerNewCorvexConnection() override;
  static std::shared_ptr<ZWInnerNewCorvexConnection> create();

  // The IM-server lookup (runs in the background; failures are only logged).
  static void getHost();

  bool isConnected() const;
  void disConnect();
  void connect();
  void connectWithInnerCorvexDeviceModel(const std::shared_ptr<ZWInnerCorvexDeviceModel>& model);

  // Connect socket callbacks.
  void corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string& host,
                                            uint16_t port) override;
  void corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) override;
  void corvexBaseSocketOnError(ZWCorvexBaseSocket& socket, const kx::Error& error) override;
  void corvexConnectSocketConnectSucceedReply(ZWCorvexConnectSocket& socket) override;
  void corvexConnectSocketDisconnectReply(ZWCorvexConnectSocket& socket) override;
  // Passthrough channel callbacks.
  void corvexPassthConnectionOnError(ZWCorvexPassthConnection& connection, const kx::Error& error) override;
  void corvexPassthConnectionDidConnectToDevice(ZWCorvexPassthConnection& connection,
                                                const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) override;
  void corvexPassthConnectionDisConnectToDevice(ZWCorvexPassthConnection& connection,
                                                const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) override;

  const std::shared_ptr<ZWCorvexConnectSocket>& corvexConnectSocket();
  const std::shared_ptr<ZWCorvexPassthConnection>& passthConnection();

  // Properties.
  std::optional<std::chrono::steady_clock::time_point> startConnectDate;
  std::shared_ptr<ZWInnerCorvexDeviceModel> deviceModel;
  std::weak_ptr<ZWInnerNewCorvexConnectionDelegate> delegate;
  std::weak_ptr<ZWInnerCorvexPlayerConnection> playerConnection;
  const std::string& sessionId() const { return sessionId_; }

  // Seconds to wait for the answer to the disconnect request; from the
  // setting, replaceable by tests (virtual time drives the timer).
  double disconnectGraceSeconds = 2.0;

 private:
  void reportError(int64_t code, const std::string& text);
  void reportConnection(const char* status, const std::optional<std::string>& errorType);
  void stopDisconnectTimer();
  template <class F>
  void withDelegate(F&& f) {
    if (auto d = delegate.lock()) f(*d);
  }

  std::string sessionId_;
  std::shared_ptr<ZWCorvexConnectSocket> connectSocket_;
  std::shared_ptr<ZWCorvexPassthConnection> passth_;
  std::shared_ptr<kx::Timer> disconnectTimer_;
};
