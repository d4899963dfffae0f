#pragma once
// KXX264Encoder: the recorder's software H.264 path. It takes planar 4:2:0
// pictures whose planes it borrows for the length of one call (never copied,
// never kept), follows changes of the picture size by reopening x264, guards
// the receiver's maximum size, and cuts x264's annex-B output into what the
// mirror session sends: SPS and PPS (with their start codes) before every IDR
// picture, then all slices of one picture behind 4-byte big-endian lengths.
//
// What the encoder reads of its recorder (rate, bit-rate step, maximum size,
// whether recording goes on, the discard count) comes through the narrow
// KXX264EncoderHost; what it produces goes to KXX264EncoderDelegate. Both are
// called on the caller's thread: the class is used from one serial queue (the
// recorder's video queue) and is not safe to share between threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/value.h"

struct x264_t;
typedef struct x264_param_t x264_param_t;

namespace kx {

// One planar 4:2:0 picture (Y, Cb, Cr) whose planes belong to the caller.
// The chroma planes hold (width + 1) / 2 × (height + 1) / 2 samples.
struct KXI420Picture {
  int width = 0;
  int height = 0;
  int planeCount = 3;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

// State of the recorder that the encoder reads (and the one it writes).
class KXX264EncoderHost {
 public:
  virtual ~KXX264EncoderHost() = default;
  virtual bool recording() const = 0;
  virtual uint32_t recFps() const = 0;
  virtual int32_t outStream() const = 0;
  virtual double maxOutputWidth() const = 0;
  virtual double maxOutputHeight() const = 0;
  // Pictures still to be discarded after an over-size picture.
  virtual int64_t discardFrame() const = 0;
  virtual void setDiscardFrame(int64_t value) = 0;
  // Asks the capture to shrink after a picture wider or taller than the maximum.
  virtual void updateInputScaleFactor(double measuredWidth) = 0;
};

// Receives the encoder's output; every method is optional.
class KXX264EncoderDelegate {
 public:
  virtual ~KXX264EncoderDelegate() = default;
  // SPS and PPS, each with its start code; the encoder's picture size.
  virtual void gotSpsPps(const Bytes& sps, const Bytes& pps, int width, int height) {
    (void)sps, (void)pps, (void)width, (void)height;
  }
  // All slices of one picture, each behind its 4-byte big-endian length.
  virtual void gotEncodedData(const Bytes& data, bool keyFrame) { (void)data, (void)keyFrame; }
};

class KXX264Encoder {
 public:
  // Room for one picture's packed slices; a picture that needs more is skipped.
  static constexpr size_t kSocketBufferSize = 2097152;
  // Pictures discarded after an over-size one, while the capture shrinks.
  static constexpr int64_t kDiscardAfterOversize = 30;

  // socketBufferSize: room for one picture's packed slices (smaller in tests).
  KXX264Encoder(KXX264EncoderHost& host, std::weak_ptr<KXX264EncoderDelegate> delegate,
                size_t socketBufferSize = kSocketBufferSize);
  ~KXX264Encoder();
  KXX264Encoder(const KXX264Encoder&) = delete;
  KXX264Encoder& operator=(const KXX264Encoder&) = delete;

  void setDelegate(std::weak_ptr<KXX264EncoderDelegate> delegate) { delegate_ = std::move(delegate); }

  // Makes a new parameter record for width × height from the recorder's
  // current rate and bit-rate step and opens the encoder with it.
  // 0 when the encoder is open, -1 otherwise.
  int32_t initVideoX264Width(int32_t width, int32_t height);
  // Encodes one picture (none: nothing happens) and hands its units to the delegate.
  void videoEncodeCVImageBuffer(const KXI420Picture* imageBuffer);
  // Closes the open encoder; the parameter record stays for the next picture.
  void close();

  // For the recorder's logs and the tests.
  bool isOpen() const { return encoder_ != nullptr; }
  int openWidth() const;
  int openHeight() const;
  // The parameter record of the next open (null before the first set-up).
  const x264_param_t* parameters() const { return param_.get(); }
  // Pictures handed to x264 since the encoder was last opened.
  int64_t framesSinceOpen() const { return pts_; }
  // How many times an encoder was opened (set-up and reopenings).
  uint64_t openCount() const { return openCount_; }

 private:
  bool makeParameters(int32_t width, int32_t height);
  bool openEncoder();

  KXX264EncoderHost& host_;
  std::weak_ptr<KXX264EncoderDelegate> delegate_;
  x264_t* encoder_ = nullptr;
  // x264 keeps strings it allocates in the record; the deleter frees them.
  struct ParamDeleter {
    void operator()(x264_param_t* p) const;
  };
  std::unique_ptr<x264_param_t, ParamDeleter> param_;
  int64_t pts_ = 0;
  uint64_t openCount_ = 0;
  // Set after a skipped picture: the next one is coded as IDR so the stream
  // never refers to a picture the receiver did not get.
  bool forceKeyFrame_ = false;
  size_t socketBufferSize_;
  // Packing buffer for one picture; allocated once, reused for every picture.
  std::unique_ptr<uint8_t[]> socketbuf_;
  Bytes sps_;
};

}  // namespace kx

using kx::KXX264Encoder;
