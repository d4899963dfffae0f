#pragma once
// The libavcodec backend of the compression session. Asked for a hardware
// encoder it tries the hardware H.264 encoders named by the protocol setting
// "H264HardwareEncoders" in order (VA-API, NVENC, Quick Sync by default) and
// falls back to libx264 when none opens, so the same path runs on machines
// without an encoder device. Output is produced on the caller's thread from
// encodeFrame and completeFrames.
#include <memory>
#include <string>

#include "platform/compression_session.h"

struct AVCodecContext;

namespace kx::platform {

// What a session handed to libavcodec, for checks and logs.
struct AvEncoderConfiguration {
  std::string encoderName;
  int width = 0, height = 0;
  int64_t bitRate = 0;           // as handed to libavcodec
  int64_t effectiveBitRate = 0;  // as the opened encoder reports it
  int timeBaseNum = 0, timeBaseDen = 0;
  int frameRateNum = 0, frameRateDen = 0;
  int gopSize = 0;
  int maxBFrames = -1;
  int profile = 0;
  std::string tune;
  std::string preset;
};

class AvCompressionSessionFactory final : public CompressionSessionFactory {
 public:
  int32_t create(int32_t width, int32_t height, const Dictionary& encoderSpecification,
                 CompressionSession::OutputCallback callback, std::unique_ptr<CompressionSession>& out) override;
};

// The configuration of an av session once prepared; none for another kind of session.
std::optional<AvEncoderConfiguration> avEncoderConfiguration(const CompressionSession& session);

}  // namespace kx::platform
