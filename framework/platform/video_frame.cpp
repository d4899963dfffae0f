/*
 * Keeps one buffer: the Y plane, then U and V at half size rounded up. The plain constructor fills
 * it black, the tagged one leaves it unwritten, and copying duplicates pixels and timing.
 */
#include "platform/video_frame.h"

#include <algorithm>
#include <cstring>

namespace kx::platform {

VideoFrame::VideoFrame(int width, int height, UninitializedTag)
    : width_(std::max(width, 1)), height_(std::max(height, 1)) {
  const size_t ySize = size_t(width_) * height_;
  // For 5x3, Y takes 15 bytes and each chroma plane 3x2=6, so U starts at 15, V at 21, and the
  // total is 27.
  const size_t cSize = size_t(chromaWidth()) * chromaHeight();
  offsetU_ = ySize;
  offsetV_ = ySize + cSize;
  // A plain array, not a vector: the capture path fills every byte anyway.
  buffer_.reset(new uint8_t[ySize + 2 * cSize]);
  size_ = ySize + 2 * cSize;
}

VideoFrame::VideoFrame(int width, int height) : VideoFrame(width, height, Uninitialized) {
  const size_t ySize = size_t(width_) * height_;
  const size_t cSize = size_t(chromaWidth()) * chromaHeight();
  // Luma 16 with neutral chroma 128 is video-range black.
  std::memset(buffer_.get(), 16, ySize);
  std::memset(buffer_.get() + ySize, 128, 2 * cSize);
}

VideoFrame::VideoFrame(const VideoFrame& other)
    : width_(other.width_),
      height_(other.height_),
      offsetU_(other.offsetU_),
      offsetV_(other.offsetV_),
      presentationTime_(other.presentationTime_),
      sequence_(other.sequence_),
      buffer_(new uint8_t[other.size_]),
      size_(other.size_) {
  // size_ covers all three planes, so one copy suffices.
  std::memcpy(buffer_.get(), other.buffer_.get(), size_);
}

std::shared_ptr<VideoFrame> VideoFrame::makeI420(int width, int height) {
  return std::make_shared<VideoFrame>(width, height);
}

}  // namespace kx::platform
