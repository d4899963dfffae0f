/*
 * Compresses video frames to H.264 through a platform compression session and hands SPS, PPS and
 * the encoded units to a delegate. Frames go in on one queue under a mutex: the session is rebuilt
 * whenever the frame size drifts more than one pixel from the prepared size. Encoded output comes
 * back through zwVideoDidCompressionCallback onto a second queue, where each sample is split into
 * length-prefixed units. The pts is a frame counter that restarts with each new session.
 */
#include "recorder/H264Encoder.h"

#include <cstdlib>

#include "log/ZWNLog.h"

namespace kx {

using namespace platform;

H264Encoder::H264Encoder() = default;

// Destruction ends the session, so pending frames are flushed before the encoder is gone.
H264Encoder::~H264Encoder() { end(); }

void H264Encoder::end() {
  std::lock_guard lock(lock_);
  endLocked();
}

// For callers that already hold lock_, such as encodeFrameImageBuffer. Pending frames are
// completed before the session is invalidated and dropped.
void H264Encoder::endLocked() {
  if (!compressionSession_) return;
  compressionSession_->completeFrames();
  compressionSession_->invalidate();
  compressionSession_.reset();
}

void H264Encoder::prepareEncodeWithWidth(int32_t width, int32_t height) {
  std::lock_guard lock(lock_);
  prepareLocked(width, height);
}

// Resets the frame counter. On a failed create, compressionSession_ keeps whatever value it had;
// the encode path ends the session first, so there it stays empty.
void H264Encoder::prepareLocked(int32_t width, int32_t height) {
  frameCount_ = 0;
  width_ = width;
  height_ = height;
  Dictionary spec{{kEncoderSpecification_EnableHardwareAcceleratedVideoEncoder, Value(true)}};
  std::unique_ptr<CompressionSession> session;
  const int32_t status = compressionSessionFactory().create(
      width, height, spec,
      [this](int32_t st, const EncodedSample* s) { zwVideoDidCompressionCallback(this, nullptr, st, 0, s); },
      session);
  if (status != kCompressionNoErr || !session) {
    ZWNLOG_INFO("video -- before encode -- 硬件编码器开启失败！status = %d, line = %d, %s", status, __LINE__,
                __func__);
    return;
  }
  compressionSession_ = std::move(session);
  auto& s = *compressionSession_;
  s.setProperty(kCompressionPropertyKey_MaxFrameDelayCount, Value(3));
  s.setProperty(kCompressionPropertyKey_RealTime, Value(true));
  s.setProperty(kCompressionPropertyKey_ProfileLevel, Value(std::string(kProfileLevel_H264_High_AutoLevel)));
  s.setProperty(kCompressionPropertyKey_Quality, Value(1.0));
  s.setProperty(kCompressionPropertyKey_ExpectedFrameRate, Value(fps_));
  s.setProperty(kCompressionPropertyKey_AllowFrameReordering, Value(false));
  s.setProperty(kCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, Value(true));
  // The step shifted left by 26 bits, kept in 32 bits as the platform takes it.
  const int32_t bitRate = int32_t(uint32_t(outStream_) << 26);
  ZWNLOG_INFO("期望帧率 fps ---- %d 码率 bitRate:%d outStream:%d", fps_, bitRate, outStream_);
  // For outStream_ 3 the value is 3 × 2^26 = 201326592.
  s.setProperty(kCompressionPropertyKey_AverageBitRate, Value(bitRate));
  s.setProperty(kCompressionPropertyKey_MaxKeyFrameInterval, Value(keyInterval_));
  // A failed prepare is only logged; the session stays set and later frames are still sent to it.
  if (s.prepareToEncodeFrames() != kCompressionNoErr)
    ZWNLOG_INFO("video -- before encode -- 编码器开启失败 line = %d, %s", __LINE__, __func__);
}

void H264Encoder::encodeFrameSampleBuffer(const std::shared_ptr<const VideoFrame>& sampleBuffer) {
  if (sampleBuffer) encodeFrameImageBuffer(*sampleBuffer);
}

void H264Encoder::encodeFrameImageBuffer(const VideoFrame& p) {
  _videoEncodeQueue.sync([&] {
    std::lock_guard lock(lock_);
    const int32_t w = p.width(), h = p.height();
    // Rebuilds when the size is off by more than one pixel, rounding odd sizes down. A 1281×721
    // frame prepares 1280×720, and later 1281×721 frames stay within one pixel, so they reuse that
    // session.
    if (!compressionSession_ || std::abs(width_ - w) > 1 || std::abs(height_ - h) > 1) {
      const int32_t a = w - (w % 2), b = h - (h % 2);
      ZWNLOG_INFO("更改编码器分辨率为(%d,%d) 采集图像pixelWidth:%d pixelHeight:%d", a, b, w, h);
      endLocked();
      prepareLocked(a, b);
    }
    const int64_t pts = frameCount_;
    frameCount_ += 1;
    if (compressionSession_) compressionSession_->encodeFrame(p, pts, 1000);
  });
}

// Each parameter set is given the four-byte start code 00 00 00 01, and the delegate gets the
// prepared, even-rounded size.
void H264Encoder::gotSpsPps(const Bytes& sps, const Bytes& pps) {
  static const uint8_t startCode[4] = {0, 0, 0, 1};
  Bytes s(startCode, startCode + 4), q(startCode, startCode + 4);
  s.insert(s.end(), sps.begin(), sps.end());
  q.insert(q.end(), pps.begin(), pps.end());
  if (auto d = delegate()) d->gotSpsPps(s, q, Size{double(width_), double(height_)});
}

void H264Encoder::gotEncodedData(const Bytes& data, bool keyFrame) {
  if (auto d = delegate()) d->gotEncodedData(data, keyFrame);
}

void H264Encoder::handleOutput(int32_t st, const EncodedSample* s) {
  if (st != 0) {
    ZWNLOG_INFO("video -- after encode  失败 status = %d line = %d, %s", st, __LINE__, __func__);
    return;
  }
  if (!s || !s->dataReady) {
    ZWNLOG_INFO("video -- after encode  失败, 数据是不完整的。 line = %d, %s", __LINE__, __func__);
    return;
  }
  // Only key frames with at least two parameter sets produce an SPS/PPS callback.
  const bool key = !s->notSync;
  if (key && s->parameterSets.size() >= 2) gotSpsPps(s->parameterSets[0], s->parameterSets[1]);
  const Bytes& bytes = s->data;
  const size_t L = bytes.size();
  // A sample of exactly four bytes yields no unit.
  if (L == 4) return;
  size_t o = 0;
  // One unit per call; a length that runs past the end stops the scan.
  while (o + 4 <= L) {
    // A big-endian four-byte length; each forwarded unit keeps its length prefix. For units of 5
    // and 3 bytes, L = 16: bytes 0–8 go out, o becomes 9, then bytes 9–15 go out and o = 16 ends
    // the scan.
    const uint32_t n = (uint32_t(bytes[o]) << 24) | (uint32_t(bytes[o + 1]) << 16) | (uint32_t(bytes[o + 2]) << 8) |
                       uint32_t(bytes[o + 3]);
    if (n > L - o - 4) break;
    gotEncodedData(Bytes(bytes.begin() + o, bytes.begin() + o + 4 + n), key);
    o += 4 + n;
    // Stops once fewer than five bytes remain after the unit just sent.
    if (!(o + 4 < L)) break;
  }
}

void zwVideoDidCompressionCallback(void* outputCallbackRefCon, void*, int32_t status, uint32_t,
                                   const EncodedSample* sampleBuffer) {
  // The first argument is the encoder, and output is handled on the callback queue.
  auto* encoder = static_cast<H264Encoder*>(outputCallbackRefCon);
  if (!encoder) return;
  encoder->_videoEncodeCallbackQueue.sync([&] { encoder->handleOutput(status, sampleBuffer); });
}

}  // namespace kx
