#pragma once
// ZWCorvexConnectSocket: the main connection of a Corvex session. It announces
// the sender with the connect message (tag 200), keeps the session alive with
// a feedback request (tag 201) every 5 seconds once the connect message was
// answered, and ends the session with the disconnect request (tag 202). It
// never pairs: all its messages travel plain.
//
// At most one feedback request is queued or in flight: while one waits for its
// reply, later ticks add nothing, so a receiver that stops answering does not
// make the send queue grow for as long as the connection lasts.
#include <memory>
#include <optional>
#include <string>

#include "base/run_loop.h"
#include "corvex/ZWCorvexBaseSocket.h"

class ZWCorvexConnectSocket;

class ZWCorvexConnectSocketConnectionDelegate : public ZWCorvexBaseSocketConnectionDelegate {
 public:
  // corvexConnectSocketConnectSucceedReply:
  virtual void corvexConnectSocketConnectSucceedReply(ZWCorvexConnectSocket& socket) { (void)socket; }
  // corvexConnectSocketDisconnectReply:
  virtual void corvexConnectSocketDisconnectReply(ZWCorvexConnectSocket& socket) { (void)socket; }
};

class ZWCorvexConnectSocket : public ZWCorvexBaseSocket {
 public:
  ZWCorvexConnectSocket() = default;
  ~ZWCorvexConnectSocket() override;
  std::string className() const override { return "ZWCorvexConnectSocket"; }

  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override;
  void socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) override;

  void corvexConnect();
  void corvexFeedback();
  void corvexDisconnect();
  void responseCorvexConnectSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseHeartBeatSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexConnectDisconnectSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void heartBeatTimerSelector();

  // Properties, filled on first read.
  const std::string& idfa();
  const std::optional<std::string>& mobileChannel();
  const std::string& sdkVersion();
  const std::string& deviceModel();
  const std::shared_ptr<kx::Timer>& heartBeatTimer() const { return heartBeatTimer_; }

  // The heartbeat period in seconds (5.0); tests drive it with the run loop's
  // virtual time.
  double heartBeatInterval = 5.0;

  // The connect message's body (compact JSON).
  std::string connectBody();

 private:
  void stopHeartBeat();
  template <class F>
  void withConnectDelegate(F&& f) {
    if (auto d = std::dynamic_pointer_cast<ZWCorvexConnectSocketConnectionDelegate>(connectionDelegate.lock())) f(*d);
  }

  std::optional<std::string> idfa_, sdkVersion_, deviceModel_;
  std::optional<std::optional<std::string>> mobileChannel_;
  std::shared_ptr<kx::Timer> heartBeatTimer_;
};
