#pragma once
// Shared pieces of the mirror tests: waiting in real time, a receiver's device
// model on the loopback, delegates that count what the sessions report, and
// an x264 encoder wired straight into a packet path.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/run_loop.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "mirror/ZWInnerNewCorvexMirror.h"
#include "mirror/ZWMirrorStreamSender.h"
#include "recorder/KXX264Encoder.h"

namespace mirror_test {

inline kx::RunLoop& loop() { return kx::RunLoop::main(); }

// Polls pred until it holds or limit passes (real time); its last answer.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline std::shared_ptr<ZWInnerCorvexDeviceModel> receiverAt(uint16_t port) {
  auto m = std::make_shared<ZWInnerCorvexDeviceModel>();
  m->ipAddress = "127.0.0.1";
  m->devicemac = "AA:BB:CC:DD:EE:FF";
  m->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
  m->apkModel->corvexport = port;
  return m;
}

struct SessionEvents : ZWInnerNewCorvexConnectionDelegate {
  std::atomic<int> connected{0};
  void innerNewCorvexConnectionDidConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ++connected;
  }
};

struct MirrorEvents : ZWInnerNewCorvexMirrorDelegate {
  std::mutex m;
  std::vector<kx::Error> errors;
  std::atomic<int> mirrored{0}, ended{0};
  std::atomic<bool> mirroredOffMainQueue{false};
  std::shared_ptr<ZWInnerCorvexDeviceModel> device;
  void innerNewCorvexMirrorOnError(ZWInnerNewCorvexMirror&, const kx::Error& e) override {
    std::lock_guard l(m);
    errors.push_back(e);
  }
  void innerNewCorvexMirrorDidMirrorToDevice(ZWInnerNewCorvexMirror&,
                                             const std::shared_ptr<ZWInnerCorvexDeviceModel>& d) override {
    if (!loop().isCurrent()) mirroredOffMainQueue = true;
    std::lock_guard l(m);
    device = d;
    ++mirrored;
  }
  void innerNewCorvexMirrorDisMirrorToDevice(ZWInnerNewCorvexMirror&,
                                             const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ++ended;
  }
  size_t errorCount() {
    std::lock_guard l(m);
    return errors.size();
  }
};

// The recorder's side of x264 with the recorder's defaults.
struct EncoderHost : kx::KXX264EncoderHost {
  bool recording() const override { return true; }
  uint32_t recFps() const override { return 30; }
  int32_t outStream() const override { return 3; }
  double maxOutputWidth() const override { return 1920; }
  double maxOutputHeight() const override { return 1080; }
  int64_t discardFrame() const override { return 0; }
  void setDiscardFrame(int64_t) override {}
  void updateInputScaleFactor(double) override {}
};

// Hands every encoded unit to a packet path, counting pictures and key frames.
struct EncoderToSender : kx::KXX264EncoderDelegate {
  ZWMirrorStreamSender* sender = nullptr;
  std::atomic<int> pictures{0}, keyFrames{0};
  void gotSpsPps(const kx::Bytes& sps, const kx::Bytes& pps, int w, int h) override { sender->gotSpsPps(sps, pps, w, h); }
  void gotEncodedData(const kx::Bytes& data, bool key) override {
    ++pictures;
    keyFrames += key;
    sender->gotEncodedData(data, key);
  }
};

// Encodes count 320x240 pictures whose content moves with their number.
inline void encodePictures(kx::KXX264Encoder& encoder, int first, int count) {
  std::vector<uint8_t> y(320 * 240), u(160 * 120, 128), v(160 * 120, 128);
  for (int f = first; f < first + count; ++f) {
    for (int r = 0; r < 240; ++r)
      for (int c = 0; c < 320; ++c) y[r * 320 + c] = static_cast<uint8_t>((c + r + f * 7) & 0xff);
    kx::KXI420Picture pic;
    pic.width = 320;
    pic.height = 240;
    pic.planes[0] = y.data();
    pic.planes[1] = u.data();
    pic.planes[2] = v.data();
    pic.strides[0] = 320;
    pic.strides[1] = pic.strides[2] = 160;
    encoder.videoEncodeCVImageBuffer(&pic);
  }
}

}  // namespace mirror_test
