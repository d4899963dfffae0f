/*
 * Registers the reverse connection with the receiver and then dispatches every parsed message by
 * the reply tag the socket is waiting on. corvexReverse queues the "POST /corvex-reverse" request
 * under tag 600. parseSingleData runs the base-class parse first and dispatches only when that
 * passes. With tag 0 the message is a request from the receiver: an event request becomes a
 * ZWCorvexPlayState for the control delegate, and the message is then answered. With tag 600 the
 * message is the registration reply, and its body goes to the connection delegate.
 */
#include "corvex/ZWCorvexReverseSocket.h"

#include "corvex/ZWAnalysis.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

void ZWCorvexReverseSocket::corvexReverse() {
  kx::Bytes request = buildRequest("POST /corvex-reverse HTTP/1.1\r\n", "", {});
  ZWNLOG_INFO("dataData.length:%lu", static_cast<unsigned long>(request.size()));
  ZWNLOG_INFO("新Corvex反向--corvexReversedata到队列\r\n%@", std::string(request.begin(), request.end()));
  // Tag 600 is the waitReplyTag value that parseSingleData matches as the registration's reply.
  addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), 600));
}

bool ZWCorvexReverseSocket::parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  // A message whose base parse fails is neither dispatched nor answered.
  if (!ZWCorvexBaseSocket::parseSingleData(data)) return false;
  auto self = shared_from_this();  // a delegate may release us
  if (waitReplyTag == 0) {
    // Taken before any delegate runs, so a disconnect or reconnect made from inside a callback
    // shows up as a changed generation.
    uint64_t generation = connectionGeneration();
    // A message with no readable head becomes "", so it is not an event but is still answered.
    std::string head = ZWNSDataFactory::getHeadStrInHttpCompletePackage(ZWByteView(data->data)).value_or("");
    if (head.find("POST /corvex-event") != std::string::npos) {
      responseCorvexEventSingleData(data);
      ZWNLOG_INFO("收到Corvex反向接收端事件同步");
    }
    // Answered after the delegate returned, unless it closed the connection.
    if (generation == connectionGeneration()) corvexCommandReply();
    // Returns false when the generation moved during the callback, so the message counts as not
    // handled on this connection.
    return generation == connectionGeneration();
  }
  // Any other tag makes the message pass without dispatch.
  if (waitReplyTag == 600) {
    responseCorvexReverseSingleData(data);
    ZWNLOG_INFO("收到Corvex反向接收端Reverse回复");
  }
  return true;
}

void ZWCorvexReverseSocket::responseCorvexReverseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  auto body = ZWNSDataFactory::getBodyObjInHttpCompletePackage(ZWByteView(data->data));
  if (auto d = std::dynamic_pointer_cast<ZWCorvexReverseSocketConnectionDelegate>(connectionDelegate.lock()))
    d->corvexReverseSocketReverseReply(*this, body);
}

ZWCorvexPlayState ZWCorvexReverseSocket::playStateForEventBody(const std::optional<kx::Value>& body) {
  auto text = [&](const char* key) -> std::string {
    if (!body) return {};
    const kx::Value& v = (*body)[key];
    return v.isString() ? *v.asString() : std::string();
  };
  // A missing body or a non-string field reads as "", which falls through to
  // ZWCorvexPlayStateOther.
  std::string state = text("state"), reason = text("reason");
  if (state == "loading") return ZWCorvexPlayStateLoading;
  if (state == "playing") return ZWCorvexPlayStatePlaying;
  if (state == "paused") return ZWCorvexPlayStatePaused;
  // Tested before plain "stopped": {"state":"stopped","reason":"ended"} gives Ended, while
  // {"state":"stopped","reason":"user"} gives Stopped.
  if (state == "stopped" && reason == "ended") return ZWCorvexPlayStateEnded;
  if (state == "stopped") return ZWCorvexPlayStateStopped;
  return ZWCorvexPlayStateOther;
}

void ZWCorvexReverseSocket::responseCorvexEventSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  auto body = ZWNSDataFactory::getBodyObjInHttpCompletePackage(ZWByteView(data->data));
  ZWNLOG_INFO("Event bodyObj:%@", kx::loggableReceived(body));
  // A body that fails to parse still yields a state (Other), so the control delegate is told of
  // every event request.
  ZWCorvexPlayState state = playStateForEventBody(body);
  if (auto d = controlDelegate.lock()) d->corvexReverseSocketPlayState(*this, state);
}
