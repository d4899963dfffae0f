#include "reverse/KXReverseCtrlSocket.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/settings.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"
#include "reverse/KXCastWindowId.h"

using kx::Bytes;

KX_PROTOCOL_DEFAULT(reverseControlConnectTimeout, "reverseControl.connectTimeoutSeconds", kx::Value(5.0),
                    "Seconds the reverse-control client (and the older control client) waits for its connection "
                    "to the receiver's reverse-control port to complete; then the attempt ends with -2301.");

double KXReverseCtrlConnectTimeoutSetting() {
  kx::Value v = kx::protocolSetting("reverseControl.connectTimeoutSeconds");
  double s = v.isNumber() ? v.doubleValue() : 5.0;
  return s > 0 && std::isfinite(s) ? s : 5.0;
}

namespace {

constexpr const char* kClassName = "KXReverseCtrlSocket";

// zwReceivedHead / zwReceivedHeadData: the frame start.
constexpr uint8_t zwReceivedHead[2] = {0x7F, 0x7F};

float readFloat(const Bytes& b, size_t offset) {
  uint32_t bits = uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
                  uint32_t(b[offset + 3]) << 24;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The whole part of a non-negative travel, as an unsigned amount.
uint32_t wholePart(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? UINT32_MAX : uint32_t(v);
}

}  // namespace

KXReverseCtrlSocket::KXReverseCtrlSocket() = default;

KXReverseCtrlSocket::~KXReverseCtrlSocket() {
  if (asyncScoket_) {
    asyncScoket_->setDelegate({});
    auto sock = std::move(asyncScoket_);
    // The socket belongs to the main run loop: close and release it there.
    kx::RunLoop::main().dispatch([sock] { sock->disconnect(); });
  }
}

template <class F>
void KXReverseCtrlSocket::onQueue(F&& fn) {
  std::weak_ptr<KXReverseCtrlSocket> weak = weak_from_this();
  controlScoketQueue_.post([weak, fn = std::forward<F>(fn)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    fn(*self);
    kx::RunLoop::main().post([self = std::move(self)] {});
  });
}

std::shared_ptr<kx::AsyncSocket>& KXReverseCtrlSocket::asyncScoket() {
  if (!asyncScoket_) asyncScoket_ = kx::AsyncSocket::create(weak_from_this(), kx::RunLoop::main());
  return asyncScoket_;
}

void KXReverseCtrlSocket::connectToServerWithIp(const std::string& ip, int64_t port) {
  kx::RunLoop::main().sync([&] { connectOnLoop(ip, uint16_t(port & 0xFFFF)); });
}

void KXReverseCtrlSocket::connectOnLoop(const std::string& ip, uint16_t port) {
  auto& sock = asyncScoket();
  // A connection, or an attempt still under way, gives way to the new one.
  disconnectOnLoop();
  ZWNLOG_INFO("reverse control%@开始准备发起连接ip:%@,port:%zd", kClassName, kx::loggableReceived(ip), int64_t(port));
  attemptWanted_ = true;
  if (auto refused = sock->connectToHost(ip, port, KXReverseCtrlConnectTimeoutSetting())) {
    attemptWanted_ = false;
    reportConnectFailed();
    ZWNLOG_INFO("reverse control%@Socket发起连接失败", kClassName);
    return;
  }
  ZWNLOG_INFO("reverse control%@发起连接", kClassName);
}

void KXReverseCtrlSocket::reportConnectFailed() {
  auto error = kx::Error::make(kx::ZWCorvexReverseCtrlErrorDomain, kKXReverseCtrlConnectFailed,
                               "connect corvex initiate connect failed!");
  ZWNLOG_ERROR("%@", error);
  if (auto d = delegate.lock()) d->reverseCtrlSocketOnError(*this, error);
}

void KXReverseCtrlSocket::disconnectSocket() {
  kx::RunLoop::main().sync([&] { disconnectOnLoop(); });
}

void KXReverseCtrlSocket::disconnectOnLoop() {
  attemptWanted_ = false;
  if (!asyncScoket_ || asyncScoket_->isDisconnected()) return;
  ZWNLOG_INFO("reverse control%@--disconnectSocket", kClassName);
  connected_ = false;
  ++connectionSerial_;
  asyncScoket_->disconnect();
}

void KXReverseCtrlSocket::sendData(const Bytes& data, long tag) {
  kx::RunLoop::main().sync([&] {
    if (isConnect() && asyncScoket_) asyncScoket_->writeData(data, -1, tag);
  });
}

// --- socket callbacks (main run loop) ---------------------------------------

void KXReverseCtrlSocket::socketDidConnectToHost(kx::AsyncSocket& sock, const std::string& host, uint16_t port) {
  ZWNLOG_INFO("reverse control%@ ConnectSocketdidConnectToHost代理回调", kClassName);
  if (!attemptWanted_ || &sock != asyncScoket_.get()) {
    // Made for a cast that has ended: not one byte of it may become input.
    ZWNLOG_INFO("reverse control%@ connection completed after it was withdrawn: closed unread", kClassName);
    sock.disconnect();
    return;
  }
  connected_ = sock.isConnected();
  ++connectionSerial_;
  // Queued before the first read, so the new connection's bytes meet a clean state.
  onQueue([](KXReverseCtrlSocket& self) { self.resetTouchState(); });
  if (sock.isConnected()) {
    if (auto d = delegate.lock()) d->reverseCtrlSocketConnectSucceedToHost(*this, host, port);
  }
  sock.readData(-1, kKXReverseCtrlReadTag);
}

void KXReverseCtrlSocket::socketDidReadData(kx::AsyncSocket& sock, const Bytes& data, long tag) {
  (void)tag;
  ZWNLOG_INFO("reverse control%@ 收到数据didReadData代理回调 data.lenght:%d data:%@", kClassName, int(data.size()),
              kx::Value(data));
  // Blocks still queued when we end the connection are dropped.
  const uint64_t serial = connectionSerial_.load();
  onQueue([data, serial](KXReverseCtrlSocket& self) {
    if (self.connectionSerial_.load() == serial) self.takeApartForPacketFromData(data);
  });
  sock.readData(-1, kKXReverseCtrlReadTag);
}

void KXReverseCtrlSocket::socketDidDisconnect(kx::AsyncSocket& sock, const std::optional<kx::Error>& error) {
  // The report of a connection that a new connect replaced may come late.
  connected_ = sock.isConnected();
  ZWNLOG_INFO("reverse control%@断开回调 error = %@ ", kClassName, error);
  if (error && error->domain == kx::kAsyncSocketErrorDomain && error->code == kx::AsyncSocketConnectTimeoutError)
    reportConnectFailed();
  onQueue([](KXReverseCtrlSocket& self) { self.releaseHeldButton(); });
  if (auto d = delegate.lock()) d->reverseCtrlSocketDisconnect(*this);
}

// --- serial queue -------------------------------------------------------------

void KXReverseCtrlSocket::resetTouchState() {
  receivedPacketQueue_.clear();
  touchDown_ = false;
  lastPoint_ = {0, 0};
  screenArea_.invalidate();
}

void KXReverseCtrlSocket::releaseHeldButton() {
  if (touchDown_) {
    KXEventSimulator::mouseLeftButtonUpAtPoint(heldPoint_);
    ZWNLOG_INFO("reverse control perform:抬起鼠标左键");
  }
  resetTouchState();
}

void KXReverseCtrlSocket::takeApartForPacketFromData(const std::optional<Bytes>& data) {
  if (data) receivedPacketQueue_.insert(receivedPacketQueue_.end(), data->begin(), data->end());
  ZWNLOG_INFO("reverse control%@ 收到数据data:%@ receivedPacketQueue:%@", kClassName,
              data ? kx::Value(*data) : kx::Value(), kx::Value(receivedPacketQueue_));
  Bytes& buf = receivedPacketQueue_;
  while (buf.size() > 3) {
    auto start = std::search(buf.begin(), buf.end(), std::begin(zwReceivedHead), std::end(zwReceivedHead));
    if (start == buf.end()) {
      // No frame start: only a last 0x7F may still begin one.
      const bool keepLast = buf.back() == zwReceivedHead[0];
      buf.erase(buf.begin(), keepLast ? buf.end() - 1 : buf.end());
      return;
    }
    if (start != buf.begin()) {
      buf.erase(buf.begin(), start);
      continue;
    }
    const int length = int8_t(buf[3]);
    if (length <= 0) {
      // Outside the format: skip the header and look for the next frame start.
      buf.erase(buf.begin(), buf.begin() + 4);
      continue;
    }
    const size_t frameSize = 4 + size_t(length);
    if (buf.size() < frameSize) return;
    Bytes frame(buf.begin(), buf.begin() + frameSize);
    buf.erase(buf.begin(), buf.begin() + frameSize);
    parseOnePacket(frame);
  }
}

void KXReverseCtrlSocket::parseOnePacket(const Bytes& frame) {
  if (frame.size() < 4) return;
  // Positions would refer to the cast window's picture, not the screen.
  if (kx::reverse::currentCastWindowId() != 0) return;
  switch (frame[2]) {
    case 1: rotatingZoomOnePacket(frame); break;
    case 0: baseOnePacket(frame); break;
    default: break;
  }
}

void KXReverseCtrlSocket::baseOnePacket(const Bytes& frame) {
  const int length = int8_t(frame[3]);
  if (length >= -10 && length <= 10) return;
  ZWNLOG_INFO("reverse control data:%@", kx::Value(frame));
  if (length < 11 || frame.size() < 4 + 11) return;
  const int count = length / 11;
  const bool multiFinger = length >= 22;
  const float fx = readFloat(frame, 4), fy = readFloat(frame, 8);
  const int cmd = int8_t(frame[12]), at = int8_t(frame[13]), fid = int8_t(frame[14]);
  auto mapped = screenArea_.pointAt(fx, fy);
  if (!mapped) {
    ZWNLOG_INFO("reverse control dropped a record without finite coordinates x:%f y:%f", double(fx), double(fy));
    return;
  }
  const KXPoint P = *mapped;
  ZWNLOG_INFO("reverse control px:%f py:%f cmd:%d at:%d fid:%d count:%d", P.x, P.y, cmd, at, fid, count);
  const bool noLastPoint = lastPoint_.x == 0 && lastPoint_.y == 0;

  switch (cmd) {
    case 0:
      if (!multiFinger) {
        if (at == 1) {
          KXEventSimulator::mouseLeftButtonDraggedAtPoint(P);
          if (touchDown_) heldPoint_ = P;
          ZWNLOG_INFO("reverse control perform:鼠标移动");
        }
      } else if (noLastPoint) {
        KXEventSimulator::mouseLeftButtonDraggedAtPoint(P);
        if (touchDown_) heldPoint_ = P;
        ZWNLOG_INFO("reverse control perform:鼠标移动到该位置 point.x:%f point.y:%f", P.x, P.y);
      } else if (at == 1 || at == 2) {
        const double dy = P.y - lastPoint_.y, dx = P.x - lastPoint_.x;
        if (std::abs(dy) >= std::abs(dx)) {
          if (dy < 0) {
            KXEventSimulator::mouseScrollDownPixel(wholePart(-dy));
            ZWNLOG_INFO("reverse control perform:向上滚动,cy:%f", dy);
          } else if (dy > 0) {
            KXEventSimulator::mouseScrollUpPixel(wholePart(dy));
            ZWNLOG_INFO("reverse control perform:向下滚动,cy:%f", dy);
          }
        } else if (dx < 0) {
          KXEventSimulator::mouseScrollLeftPixel(wholePart(-dx));
          ZWNLOG_INFO("reverse control perform:向左滚动 cx:%f", dx);
        } else if (dx > 0) {
          KXEventSimulator::mouseScrollRightPixel(wholePart(dx));
          ZWNLOG_INFO("reverse control perform:向右滚动 cx:%f", dx);
        }
      }
      break;
    case 1:
      if (multiFinger) {
        KXEventSimulator::mouseRightButtonClickAtPoint(P);
        ZWNLOG_INFO("reverse control perform:右键单击");
      } else {
        KXEventSimulator::mouseLeftButtonClickAtPoint(P);
        ZWNLOG_INFO("reverse control perform:左键单击");
      }
      break;
    case 2:
      KXEventSimulator::mouseLeftButtonDoubleClickAtPoing(P);
      ZWNLOG_INFO("reverse control perform:左键双击");
      break;
    case 3:
      if (at == 0 && !touchDown_) {
        KXEventSimulator::mouseLeftButtonDownAtPoint(P);
        touchDown_ = true;
        heldPoint_ = P;
        ZWNLOG_INFO("reverse control perform:按下鼠标左键");
      }
      break;
    default:
      break;
  }

  if (at == 2) {
    if (touchDown_) {
      KXEventSimulator::mouseLeftButtonUpAtPoint(P);
      touchDown_ = false;
      ZWNLOG_INFO("reverse control perform:抬起鼠标左键");
    }
    lastPoint_ = {0, 0};
  } else {
    lastPoint_ = P;
  }
}

void KXReverseCtrlSocket::rotatingZoomOnePacket(const Bytes& frame) {
  const int length = int8_t(frame[3]);
  if (length >= -11 && length <= 11) return;
  ZWNLOG_INFO("reverse control data:%@", kx::Value(frame));
  if (frame.size() < 4 + 12) return;
  const float scale = readFloat(frame, 4);
  const float fx = readFloat(frame, 8), fy = readFloat(frame, 12);
  // The screen is read for the line only.
  ZWNLOG_INFO("reverse control scale:%f px:%f py:%f count:%d", double(scale), double(fx) * screenArea_.screen().width,
              double(fy) * screenArea_.screen().height, length / 12);
  if (scale > 1.0f) {
    KXEventSimulator::zoomOut();
    ZWNLOG_INFO("reverse control perform:放大");
  } else if (scale < 1.0f) {
    KXEventSimulator::zoomIn();
    ZWNLOG_INFO("reverse control perform:缩小");
  }
}
