#pragma once
// KXReverseCtrlSocket: the reverse-control client. While a cast runs, a
// receiver with a touch screen announces a port on the passthrough channel;
// the mirroring controller connects this socket there, and the receiver
// streams small binary frames of touches and pinches, which become mouse,
// scroll and zoom input through KXEventSimulator. Nothing is sent back.
//
// Frame: 0x7F 0x7F, kind (0 touch records of 11 bytes, 1 pinch records of
// 12 bytes, others ignored), a signed length byte, then that many body bytes;
// numbers little-endian; only a frame's first record is acted on.
//
// Threads: socket callbacks on the main run loop; reassembly, parsing and
// injection on the serial queue "KXReverseCtrlSocket", which alone touches
// the buffer, touchDown and lastPoint.
//
// Beyond the wire rules, for a stream that must never stall or grow:
// - a length byte of 0 or a negative one (128 and above) cannot start a
//   frame: its four header bytes are dropped and the search for a frame
//   start goes on behind them;
// - bytes with no frame start in them are dropped at once (a trailing 0x7F
//   is kept, as it may begin one), so the buffer never holds more than one
//   frame in waiting;
// - coordinates that are not finite numbers drop their frame; fractions are
//   clamped to 0…1 and mapped onto the screen the recorder captures;
// - each connection starts from an empty buffer, touchDown NO and lastPoint
//   (0, 0), and a left button still held when a connection ends is released;
// - while a single window is being cast (castWindowId not 0) frames are
//   consumed but not acted on, since positions would refer to the window's
//   picture, not the screen.
//
// A connection must never outlive the cast it was made for: a receiver could
// otherwise keep this machine's pointer after the cast stopped. So
// disconnectSocket ends an attempt still under way as well as a connection;
// a connection that completes after its attempt was withdrawn is closed
// unread; blocks read from a connection that has since ended are dropped
// before they reach the injector; and a connect that does not complete within
// `reverseControl.connectTimeoutSeconds` (default 5) ends with -2301.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/run_loop.h"
#include "base/value.h"
#include "cast/KXTaruMirrorToolPorts.h"
#include "platform/async_socket.h"
#include "reverse/KXEventSimulator.h"
#include "reverse/touch_mapping.h"

class KXReverseCtrlSocket;

class KXReverseCtrlSocketDelegate {
 public:
  virtual ~KXReverseCtrlSocketDelegate() = default;
  // reverseCtrlSocket:onError:
  virtual void reverseCtrlSocketOnError(KXReverseCtrlSocket& socket, const kx::Error& error) {
    (void)socket, (void)error;
  }
  // reverseCtrlSocket:connectSucceedToHost:port:
  virtual void reverseCtrlSocketConnectSucceedToHost(KXReverseCtrlSocket& socket, const std::string& host,
                                                     uint16_t port) {
    (void)socket, (void)host, (void)port;
  }
  // reverseCtrlSocketDisconnect:
  virtual void reverseCtrlSocketDisconnect(KXReverseCtrlSocket& socket) { (void)socket; }
};

inline constexpr long kKXReverseCtrlReadTag = 3;
inline constexpr int64_t kKXReverseCtrlConnectFailed = -2301;

// The setting `reverseControl.connectTimeoutSeconds` (a positive number, else 5.0).
double KXReverseCtrlConnectTimeoutSetting();

// The mirroring controller drives it through its KXReverseCtrlClient port.
class KXReverseCtrlSocket : public kx::KXReverseCtrlClient,
                            public kx::AsyncSocketDelegate,
                            public std::enable_shared_from_this<KXReverseCtrlSocket> {
 public:
  // init: the serial queue only. Make it with std::make_shared.
  KXReverseCtrlSocket();
  ~KXReverseCtrlSocket() override;

  // Connects to the receiver's reverse-control port (low 16 bits of port);
  // a refusal at once gives -2301 to the delegate. Callable from any thread;
  // runs on the main run loop.
  void connectToServerWithIp(const std::string& ip, int64_t port) override;
  // Ends the connection, or the attempt under way.
  void disconnectSocket() override;
  bool isConnect() const override { return connected_.load(); }
  // Writes with no time-out when connected (nothing calls it).
  void sendData(const kx::Bytes& data, long tag);

  // Serial queue only.
  void takeApartForPacketFromData(const std::optional<kx::Bytes>& data);
  void parseOnePacket(const kx::Bytes& frame);
  void baseOnePacket(const kx::Bytes& frame);
  void rotatingZoomOnePacket(const kx::Bytes& frame);

  kx::SerialQueue& controlScoketQueue() { return controlScoketQueue_; }
  std::weak_ptr<KXReverseCtrlSocketDelegate> delegate;

  // Forgets the buffer and the touch state, as a new connection starts.
  void resetTouchState();

  // State as the serial queue sees it (read it there).
  bool touchDown() const { return touchDown_; }
  KXPoint lastPoint() const { return lastPoint_; }
  size_t bufferedByteCount() const { return receivedPacketQueue_.size(); }

  // Socket callbacks (main run loop).
  void socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) override;
  void socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long tag) override;

 private:
  std::shared_ptr<kx::AsyncSocket>& asyncScoket();
  void connectOnLoop(const std::string& ip, uint16_t port);
  void disconnectOnLoop();
  void reportConnectFailed();
  // Runs fn on the serial queue while this object is alive; the reference
  // that kept it alive is let go on the main run loop, never on the queue.
  template <class F>
  void onQueue(F&& fn);
  // Serial queue: a connection's end.
  void releaseHeldButton();

  kx::SerialQueue controlScoketQueue_{"KXReverseCtrlSocket"};
  bool touchDown_ = false;
  std::shared_ptr<kx::AsyncSocket> asyncScoket_;
  kx::Bytes receivedPacketQueue_;
  KXPoint lastPoint_;
  KXPoint heldPoint_;  // where the held left button went down or was dragged last
  kx::reverse::MainScreenArea screenArea_;
  std::atomic<bool> connected_{false};
  // Main run loop: YES from a connect until disconnectSocket withdraws it.
  bool attemptWanted_ = false;
  // Moves on when a connection starts or is ended by us; a read block carries
  // the value of its connection and is dropped once it changed.
  std::atomic<uint64_t> connectionSerial_{0};
};
