#pragma once
// VideoFrame: one captured picture in planar 4:2:0 (Y, Cb, Cr; the capture
// format 'y420'). Frames are shared read-only once delivered, so a consumer
// that wants to keep one (the frozen picture while a cast is suspended) keeps
// a reference instead of copying the pixels.
#include <cstdint>
#include <memory>

namespace kx::platform {

class VideoFrame {
 public:
  // A black picture of the given size (each side at least 1).
  static std::shared_ptr<VideoFrame> makeI420(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int chromaWidth() const { return (width_ + 1) / 2; }
  int chromaHeight() const { return (height_ + 1) / 2; }

  uint8_t* dataY() { return buffer_.get(); }
  uint8_t* dataU() { return buffer_.get() + offsetU_; }
  uint8_t* dataV() { return buffer_.get() + offsetV_; }
  const uint8_t* dataY() const { return buffer_.get(); }
  const uint8_t* dataU() const { return buffer_.get() + offsetU_; }
  const uint8_t* dataV() const { return buffer_.get() + offsetV_; }
  int strideY() const { return width_; }
  int strideU() const { return chromaWidth(); }
  int strideV() const { return chromaWidth(); }

  // Capture time on the monotonic clock, in seconds.
  double presentationTime() const { return presentationTime_; }
  void setPresentationTime(double t) { presentationTime_ = t; }
  // A serial number given by the source; tests use it to follow a picture.
  uint64_t sequence() const { return sequence_; }
  void setSequence(uint64_t s) { sequence_ = s; }

  std::shared_ptr<VideoFrame> copy() const { return std::make_shared<VideoFrame>(*this); }

  VideoFrame(int width, int height);
  VideoFrame(const VideoFrame& other);
  VideoFrame& operator=(const VideoFrame&) = delete;
  // For a producer that writes every pixel itself.
  enum UninitializedTag { Uninitialized };
  VideoFrame(int width, int height, UninitializedTag);

 private:
  int width_;
  int height_;
  size_t offsetU_;
  size_t offsetV_;
  double presentationTime_ = 0;
  uint64_t sequence_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t size_ = 0;
};

}  // namespace kx::platform
