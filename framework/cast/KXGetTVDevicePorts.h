#pragma once
// KXGetTVDevicePorts: one-shot control requests to a receiver over TCP. It
// connects to a port of the receiver, sends one request (an RTSP-like ports,
// MAC-address or close request, or the "POST /corvex-cast" order with a
// property-list body), waits for one reply and hands the result to the
// request's callback with a small state:
//
//    1  "HTTP/1.1 200 OK", or "RTSP/1.0 200 OK" with a property-list dictionary (the reply)
//    3  a bad answer (framing, status, body), or a reply longer than tvDevicePorts.maxReplyLength
//    4  busy: another request waits for its answer; nothing was sent
//    5  "RTSP/1.0 401 Bad Request"
//    0  the connection could not be opened (or the port is outside 1-65535), or it closed first
//   -1  no answer within the time-out
//
// One shared instance serves the whole process, with one pending request at
// a time. Everything runs on the main run loop: requests made on another
// thread are posted there (their callback then arrives on the main loop).
// Every request ends in exactly one callback, made last, after the client's
// own clean-up, so a callback may issue the next request at once.
//
// Each request gets a socket of its own. A socket the client closed reports
// its disconnect later on the loop; with a fresh socket per request that
// late report is recognised as the old connection's and never touches the
// request that follows. Received bytes are bounded: a Content-Length or a
// reply without its head's end beyond the cap gives state 3.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/run_loop.h"
#include "base/value.h"
#include "platform/async_socket.h"

namespace kx {

class KXGetTVDevicePorts : public AsyncSocketDelegate, public std::enable_shared_from_this<KXGetTVDevicePorts> {
 public:
  using CallBack = std::function<void(const std::optional<Dictionary>& reply, int64_t state)>;
  enum RequestType : int32_t { RequestPorts = 0, RequestMac = 1, RequestCloseCast = 2, RequestCorvexCast = 3 };

  static KXGetTVDevicePorts& sharedGetTVDevicePorts();

  // Type 0: "GET /stream RTSP/1.0" with the event port and the speaker-audio flag.
  static void getTVDevicePortsWithIP(const std::string& ip, int64_t port, bool speakerAudio, int64_t receivePort,
                                     double timeout, CallBack callBack);
  // Type 1: "GET /mac_address RTSP/1.0".
  static void getTVDeviceMacWithIP(const std::string& ip, int64_t port, double timeout, CallBack callBack);
  // Type 2: "POST /close_cast RTSP/1.0".
  static void closeCastWithNoticeTVWithIP(const std::string& ip, int64_t port, double timeout, CallBack callBack);
  // Type 3: "POST /corvex-cast HTTP/1.1" with infoDic as an XML property list
  // (no dictionary: an empty body).
  static void corvexCastWithIP(const std::string& ip, int64_t port, std::optional<Dictionary> infoDic, double timeout,
                               CallBack callBack);

  // The request texts, exactly as written (the corvex-cast order's head and body).
  std::string sendInfoText() const;
  std::string getMacInfoText() const;
  std::string closeCastText() const;
  Bytes corvexCastInfoData(const std::optional<Dictionary>& dic) const;

  // Framing and parsing of received bytes; public for the tests and the fuzz
  // target, which drive them without a socket.
  void takeApartForPacketFromData(const Bytes& data);
  void parseOnePacket(const Bytes& packet);

  // Socket events (on the main run loop).
  void socketDidConnectToHost(AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>& error) override;
  void socketDidReadData(AsyncSocket& sock, const Bytes& data, long tag) override;
  void socketDidWriteData(AsyncSocket& sock, long tag) override;
  void timeoutSelector();

  // Properties.
  std::shared_ptr<AsyncSocket> raopSocket;
  CallBack callback;
  Bytes receivedPacketQueue;
  bool speakerAudio = false;
  int64_t receivePort = 0;
  std::shared_ptr<Timer> timeoutTimer;
  int32_t requestType = RequestPorts;
  std::optional<Dictionary> dataDic;

  explicit KXGetTVDevicePorts(RunLoop& loop = RunLoop::main());

 private:
  void request(int32_t type, const std::string& ip, int64_t port, double timeout, CallBack callBack,
               const std::function<void(KXGetTVDevicePorts&)>& takeData);
  // Ends the pending request: drops the callback, the timer, the connection
  // and the buffer, then calls the callback (if one waited) last.
  void finish(const std::optional<Dictionary>& reply, int64_t state);
  void cancelTimer();
  void sendData(const Bytes& data, long tag);
  void sendInfo();
  void getMacInfo();
  void closeCast();
  void corvexCastInfo(const std::optional<Dictionary>& dic);
  std::string rtspHeaders(const std::string& requestLine, bool portsHeaders) const;
  static void logOutput(const std::string& text);
  bool isCurrent(const AsyncSocket& sock) const { return raopSocket && &sock == raopSocket.get(); }
  // Removes bytes from the front of the buffer and forgets what was learnt of them.
  void dropFront(size_t n);

  RunLoop& loop_;
  size_t headScanFrom_ = 0;             // where the search for the head's end resumes
  std::optional<size_t> replyLength_;   // length of the reply at the front, once its head is read
};

}  // namespace kx

using kx::KXGetTVDevicePorts;
