#pragma once
// ZWCorvexBaseSocket: the client end of one Corvex TCP connection and the base
// of every Corvex socket. It writes requests in the plain layout with the
// client's basic head lines and a running CSeq, keeps a send queue of which at
// most one request is in flight, cuts received bytes into messages, checks
// each reply's status line, runs the three-step pairing, and from the third
// step on carries every message in both directions as an encrypted frame.
//
// Lives on the framework's run loop: every operation must be called there and
// every delegate call arrives there. Objects are made with std::make_shared
// (the TCP socket holds this object weakly as its delegate). The owner may
// disconnect or release the socket from inside any delegate call.
//
// Sound behaviour beyond the wire rules:
// - a received length that is negative or above the limit, or an endless head,
//   ends the connection with the framing error -2306 (the buffer never grows
//   without bound);
// - parseSingleData answers whether the message passed the status check, and a
//   message that failed it is never dispatched as a reply;
// - a message from the receiver that starts with a request line is never taken
//   as the reply to our request: it is parsed with tag 0, its tag-0 answer is
//   written at once, and our request keeps waiting for its own reply;
// - after a frame fails verification the connection's further bytes are
//   dropped (not buffered) until it is disconnected or replaced.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "corvex/ZWAnalysis.h"
#include "corvex/ZWWriteSingleData.h"
#include "crypto/pairing_settings.h"  // kZWCorvexClientAgent
#include "platform/async_socket.h"

struct ssl_chacha_ctx;
struct ZWCorvexPairingStates;

inline constexpr int64_t ZWCorvexFramingErrorCode = -2306;

class ZWCorvexBaseSocket;

class ZWCorvexBaseSocketConnectionDelegate {
 public:
  virtual ~ZWCorvexBaseSocketConnectionDelegate() = default;
  // corvexBaseSocket:connectSucceedToHost:port:
  virtual void corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string& host,
                                                    uint16_t port) {
    (void)socket, (void)host, (void)port;
  }
  // corvexBaseSocketDisconnect:
  virtual void corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) { (void)socket; }
  // corvexBaseSocket:onError:
  virtual void corvexBaseSocketOnError(ZWCorvexBaseSocket& socket, const kx::Error& error) {
    (void)socket, (void)error;
  }
  // corvexBaseSocketVerifySecondReply: (optional)
  virtual void corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& socket) { (void)socket; }
};

class ZWCorvexBaseSocket : public kx::AsyncSocketDelegate, public std::enable_shared_from_this<ZWCorvexBaseSocket> {
 public:
  ZWCorvexBaseSocket();
  ~ZWCorvexBaseSocket() override;
  ZWCorvexBaseSocket(const ZWCorvexBaseSocket&) = delete;
  ZWCorvexBaseSocket& operator=(const ZWCorvexBaseSocket&) = delete;

  // The class name the log lines carry ("Corvex%@...").
  virtual std::string className() const { return "ZWCorvexBaseSocket"; }

  bool isConnect() const;
  void connectToServerWithIp(const std::string& ip, int64_t portId);
  void disconnectSocket();

  // The three pairing requests (tags 100, 101, 102) and the answer to a request
  // of the receiver (tag 0).
  void corvexSetup();
  void corvexVerify();
  void corvexVerifySecond();
  void corvexCommandReply();

  // TCP socket callbacks.
  void socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) override;
  void socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long tag) override;

  void cleanAllParam();
  void initShakeHandsEcryptParam();
  void releaseShakeHandsEcryptParam();

  void addSingleDataMayEncryptHandleToQueueSend(std::shared_ptr<ZWWriteSingleData> data);
  void trySendQueueData();
  void sendData(const kx::Bytes& data, int64_t tag);
  void takeApartForPacketFromData(const kx::Bytes& data);

  // The status check and the pairing dispatch. Answers YES when the message may
  // be dispatched (its status passed or it carries none); subclasses call this
  // first and dispatch their own tags only on YES.
  virtual bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  bool responseCorvexHttpStatus(int64_t status, const std::string& describe);
  void responseCorvexSetupSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexVerifySingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexVerifySecondSingleData(const std::shared_ptr<ZWWriteSingleData>& data);

  // Increments the CSeq and answers the six basic head lines.
  std::string getHeadBasicKeyValue();
  std::optional<kx::Bytes> dataWithPropertyList(const kx::Value& object);
  bool encryptHandleWithData(ZWWriteSingleData& data);
  bool dencryptVerifyHandleWithData(ZWWriteSingleData& data);

  // Builds a request in the request layout: request line, basic head lines,
  // extra lines (each ending "\r\n"), Content-Length line, body.
  kx::Bytes buildRequest(const std::string& requestLine, const std::string& extraLines, const kx::Bytes& body);

  // Properties.
  std::shared_ptr<kx::AsyncSocket> asyncScoket();
  const std::string& hid();
  const std::string& cu();
  int64_t cseq = 0;
  int64_t atvInt = 0;
  int64_t etvInt = 0;
  int64_t htvInt = 0;
  std::string sessionId;
  std::string screenCode;
  const std::string& ipAddress() const { return ipAddress_; }
  int64_t port() const { return port_; }
  std::weak_ptr<ZWCorvexBaseSocketConnectionDelegate> connectionDelegate;
  int64_t waitReplyTag = 0;
  size_t writeSingleDataQueueCount() const { return queue_.size(); }
  bool hasQueuedTag(int64_t tag) const;
  bool isEncrypted() const { return ecrypt_ctx != nullptr; }

  // Time-outs of the TCP socket (seconds): connect 10, write 15; tests may
  // shorten them, or drive them with the run loop's virtual time.
  double connectTimeout = 10.0;
  double writeTimeout = 15.0;

 protected:
  void reportError(int64_t code, const std::string& text);
  template <class F>
  void withDelegate(F&& f) {
    if (auto d = connectionDelegate.lock()) f(*d);
  }
  // Moves on with every clean-up, so a loop can tell that a callback it made
  // disconnected or reconnected the socket.
  uint64_t connectionGeneration() const { return generation_; }

 private:
  struct QueueEntry {
    std::shared_ptr<ZWWriteSingleData> data;
    bool encrypt;  // decided when queued: the sending cipher existed then
  };
  void writeEntry(QueueEntry entry);
  static bool startsWithRequestLine(const ZWWriteSingleData& data);
  bool pairingFailed();
  // The body of pairing request 1, 2 or 3 from the tool htvInt selects.
  std::optional<kx::Bytes> pairingRequestBody(int step);

  std::shared_ptr<kx::AsyncSocket> asyncSocket_;
  ZWCorvexMessageCutter cutter_;
  std::deque<QueueEntry> queue_;
  std::optional<std::string> hid_, cu_;
  std::string ipAddress_;
  int64_t port_ = 0;
  uint64_t generation_ = 0;
  bool stoppedReading_ = false;

 protected:
  ZWCorvexPairingStates* pairingStates_ = nullptr;  // pairSessionRef and srpAuthSession
  ssl_chacha_ctx* ecrypt_ctx = nullptr;
  ssl_chacha_ctx* decrypt_ctx = nullptr;
};
