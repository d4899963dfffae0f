#pragma once
// H264Encoder: the hardware H.264 path of the recorder. One compression
// session of the platform per picture size; every picture is encoded
// synchronously on the encode queue, and every result is handled in order on
// the callback queue, which hands each NAL unit of a sample to the delegate as
// its own length-prefixed unit (SEI included), after the parameter sets when
// the sample is a key frame.
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/run_loop.h"
#include "platform/compression_session.h"
#include "platform/video_frame.h"
#include "recorder/KXScreenRecorderDelegate.h"

namespace kx {

using H264EncoderDelegate = KXScreenRecorderDelegate;

class H264Encoder {
 public:
  H264Encoder();
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Completes pending pictures and drops the session.
  void end();
  void prepareEncodeWithWidth(int32_t width, int32_t height);
  void encodeFrameSampleBuffer(const std::shared_ptr<const platform::VideoFrame>& sampleBuffer);
  void encodeFrameImageBuffer(const platform::VideoFrame& imageBuffer);
  void gotSpsPps(const Bytes& sps, const Bytes& pps);
  void gotEncodedData(const Bytes& data, bool keyFrame);

  platform::CompressionSession* compressionSession() const { return compressionSession_.get(); }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t frameCount() const { return frameCount_; }
  std::shared_ptr<H264EncoderDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<H264EncoderDelegate> d) { delegate_ = std::move(d); }
  int32_t fps() const { return fps_; }
  void setFps(int32_t v) { fps_ = v; }
  int32_t keyInterval() const { return keyInterval_; }
  void setKeyInterval(int32_t v) { keyInterval_ = v; }
  int32_t outStream() const { return outStream_; }
  void setOutStream(int32_t v) { outStream_ = v; }

  SerialQueue& videoEncodeQueue() { return _videoEncodeQueue; }
  SerialQueue& videoEncodeCallbackQueue() { return _videoEncodeCallbackQueue; }

 private:
  friend void zwVideoDidCompressionCallback(void* outputCallbackRefCon, void* sourceFrameRefCon, int32_t status,
                                            uint32_t infoFlags, const platform::EncodedSample* sampleBuffer);
  void endLocked();
  void prepareLocked(int32_t width, int32_t height);
  void handleOutput(int32_t status, const platform::EncodedSample* sample);

  SerialQueue _videoEncodeQueue{"KXSR_VIDEO_ENCODE_QUEUE"};
  SerialQueue _videoEncodeCallbackQueue{"KXSR_VIDEO_ENCODE_CALLBACK_QUEUE"};
  int32_t fps_ = 30;
  int32_t keyInterval_ = 300;
  int32_t outStream_ = 3;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t frameCount_ = 0;
  std::weak_ptr<H264EncoderDelegate> delegate_;
  std::unique_ptr<platform::CompressionSession> compressionSession_;
  std::recursive_mutex lock_;
};

// The session's output callback: runs the result handling on the callback queue and waits for it.
void zwVideoDidCompressionCallback(void* outputCallbackRefCon, void* sourceFrameRefCon, int32_t status,
                                   uint32_t infoFlags, const platform::EncodedSample* sampleBuffer);

}  // namespace kx

using kx::H264Encoder;
