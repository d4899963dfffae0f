#pragma once
// ZWCorvexReverseSocket: the media player's second connection. It registers
// with the receiver ("POST /corvex-reverse") and then answers the receiver's
// requests; a "POST /corvex-event" request carries the receiver player's
// state, which reaches the control delegate as a ZWCorvexPlayState before the
// request is answered "HTTP/1.1 200 OK".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"
#include "corvex/ZWCorvexBaseSocket.h"

enum ZWCorvexPlayState : uint64_t {
  ZWCorvexPlayStateOther = 0,
  ZWCorvexPlayStateLoading = 1,
  ZWCorvexPlayStatePlaying = 2,
  ZWCorvexPlayStatePaused = 3,
  ZWCorvexPlayStateStopped = 4,
  ZWCorvexPlayStateEnded = 5,
};

class ZWCorvexReverseSocket;

class ZWCorvexReverseSocketConnectionDelegate : public virtual ZWCorvexBaseSocketConnectionDelegate {
 public:
  // corvexReverseSocket:reverseReply: (tag 600)
  virtual void corvexReverseSocketReverseReply(ZWCorvexReverseSocket& socket, const std::optional<kx::Value>& body) = 0;
};

class ZWCorvexReverseSocketControlDelegate {
 public:
  virtual ~ZWCorvexReverseSocketControlDelegate() = default;
  virtual void corvexReverseSocketPlayState(ZWCorvexReverseSocket& socket, ZWCorvexPlayState state) {
    (void)socket, (void)state;
  }
};

class ZWCorvexReverseSocket : public ZWCorvexBaseSocket {
 public:
  std::string className() const override { return "ZWCorvexReverseSocket"; }

  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override;
  void corvexReverse();
  void responseCorvexReverseSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexEventSingleData(const std::shared_ptr<ZWWriteSingleData>& data);

  // The state an event body {state, reason} stands for.
  static ZWCorvexPlayState playStateForEventBody(const std::optional<kx::Value>& body);

  std::optional<std::string> uuid;
  std::weak_ptr<ZWCorvexReverseSocketControlDelegate> controlDelegate;
};
