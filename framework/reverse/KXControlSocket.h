#pragma once
// KXControlSocket: the older control client, kept beside KXReverseCtrlSocket
// (nothing in the framework creates it). Its stream has no frame start and no
// length: fixed 40-byte records, little-endian —
//   0 cmd (int32), 4 x, 8 y (fractions of the main screen), 12 dx, 16 dy
//   (floats), 20 unused, 24 fid (int64), 32 dg, 36 dd (floats) —
// and it recognises gestures itself: a touch held under 0.7 s is a click (a
// double click when the previous click ended under 0.5 s before), longer a
// right click; one finger moving drags, two or more scroll by their travel,
// or in a presentation application step the slides with arrow keys.
//
// Records are ignored while a single window is being cast. Records with
// coordinates that are not finite numbers are dropped, fractions clamped;
// a drag and the keys still held when the connection ends are released.
//
// As with KXReverseCtrlSocket, no connection outlives its withdrawal:
// disconnectTheCurrentNetwork also ends an attempt under way, a connection
// completing after that is closed unread, blocks read before it are dropped,
// and a connect that does not complete within
// `reverseControl.connectTimeoutSeconds` ends (logged as -2301).
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/run_loop.h"
#include "base/value.h"
#include "platform/async_socket.h"
#include "reverse/KXEventSimulator.h"
#include "reverse/touch_mapping.h"

class KXControlSocket;

// Its delegate interface: nothing is ever called on it.
class KXControlSocketClientDelegate {
 public:
  virtual ~KXControlSocketClientDelegate() = default;
};

inline constexpr size_t kKXControlRecordSize = 40;
inline constexpr double kKXControlWriteTimeout = 20;

class KXControlSocket : public kx::AsyncSocketDelegate, public std::enable_shared_from_this<KXControlSocket> {
 public:
  KXControlSocket();
  ~KXControlSocket() override;

  // Replaces the socket with a new one and connects it (any thread; runs on
  // the main run loop). False when the socket refused at once.
  bool connectToHost(const std::string& ip, int64_t port);
  // Ends the connection, or the attempt under way.
  void disconnectTheCurrentNetwork();
  bool isConnect() const { return connected_.load(); }
  void sendData(const kx::Bytes& data, long tag);
  // YES zooms out (enlarges), NO zooms in.
  void scaleWithBool(bool enlarge);

  // Serial queue "KXControlScoketQueue" only.
  void takeApartForPacketFromData(const kx::Bytes& data);
  void parseOneRecord(const kx::Bytes& record);
  size_t bufferedByteCount() const { return buffer_.size(); }

  kx::SerialQueue& controlScoketQueue() { return queue_; }
  std::weak_ptr<KXControlSocketClientDelegate> delegate;

  void socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) override;
  void socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) override;
  void socketDidReadData(kx::AsyncSocket& sock, const kx::Bytes& data, long tag) override;

 private:
  enum class Gesture { None, Drag, Swipe };
  enum class LastGesture { None, Click, Other };

  template <class F>
  void onQueue(F&& fn);
  void resetGesture();
  void endConnection();
  void touchBegan(int64_t fid, KXPoint p);
  void touchMoved(int64_t fid, KXPoint p);
  void touchEnded(KXPoint p);
  void scrollByTravel(KXPoint p);

  kx::SerialQueue queue_{"KXControlScoketQueue"};
  std::shared_ptr<kx::AsyncSocket> socket_;
  std::atomic<bool> connected_{false};
  bool attemptWanted_ = false;                  // main run loop
  std::atomic<uint64_t> connectionSerial_{0};  // moves on as connections start or we end them
  kx::Bytes buffer_;
  kx::reverse::MainScreenArea screenArea_;

  // Gesture state of the touch under way.
  int fingers_ = 0;
  int records_ = 0;
  double firstTime_ = 0;
  int64_t firstFid_ = 0;
  KXPoint firstPoint_, lastPoint_, dragPoint_;
  bool presentation_ = false;
  bool leftDown_ = false;
  Gesture gesture_ = Gesture::None;
  // Keys pressed by key records and not released yet (only handled keys, so
  // a hundred or so at most).
  std::set<int32_t> keysDown_;
  // The previous gesture, for double clicks.
  LastGesture lastGesture_ = LastGesture::None;
  double lastClickEnd_ = 0;
};
