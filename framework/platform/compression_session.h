#pragma once
// A video compression session in the shape the hardware encoder expects of
// the platform: made for one picture size with a set of encoder options,
// configured by properties, then fed pictures with time stamps; every encoded
// sample comes back through the output callback, in order. A sample carries
// its NAL units each behind a 4-byte big-endian length (parameter sets kept
// apart as the format description), its sync flag and its time stamp.
// The libavcodec backend (av_compression_session.cpp) serves the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/value.h"
#include "platform/video_frame.h"

namespace kx::platform {

// Status codes of the session interface; 0 is success.
enum CompressionStatus : int32_t {
  kCompressionNoErr = 0,
  kCompressionParameterErr = -12902,
  kCompressionPropertyNotSupportedErr = -12900,
  kCompressionEncoderNotFoundErr = -12908,
  kCompressionCouldNotCreateInstanceErr = -12907,
  kCompressionInvalidSessionErr = -12903,
  kCompressionFrameEncodeErr = -12911,
};

// Encoder option and property keys.
inline constexpr const char* kEncoderSpecification_EnableHardwareAcceleratedVideoEncoder =
    "EnableHardwareAcceleratedVideoEncoder";
inline constexpr const char* kCompressionPropertyKey_MaxFrameDelayCount = "MaxFrameDelayCount";
inline constexpr const char* kCompressionPropertyKey_RealTime = "RealTime";
inline constexpr const char* kCompressionPropertyKey_ProfileLevel = "ProfileLevel";
inline constexpr const char* kCompressionPropertyKey_Quality = "Quality";
inline constexpr const char* kCompressionPropertyKey_ExpectedFrameRate = "ExpectedFrameRate";
inline constexpr const char* kCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering";
inline constexpr const char* kCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder =
    "UsingHardwareAcceleratedVideoEncoder";
inline constexpr const char* kCompressionPropertyKey_AverageBitRate = "AverageBitRate";
inline constexpr const char* kCompressionPropertyKey_MaxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr const char* kProfileLevel_H264_High_AutoLevel = "H264_High_AutoLevel";

struct EncodedSample {
  bool dataReady = true;
  bool notSync = false;  // the sample attachment "not sync": absent on key frames
  // The H.264 format description's parameter sets: [0] SPS, [1] PPS, without start codes.
  std::vector<Bytes> parameterSets;
  Bytes data;  // NAL units, each behind its 4-byte big-endian length
  int64_t ptsValue = 0;
  int32_t ptsTimescale = 1000;
};

class CompressionSession {
 public:
  // status, sample (null when the status is an error).
  using OutputCallback = std::function<void(int32_t status, const EncodedSample* sample)>;
  virtual ~CompressionSession() = default;
  virtual int32_t setProperty(const std::string& key, const Value& value) = 0;
  virtual int32_t prepareToEncodeFrames() = 0;
  // Pictures of another size are cropped or padded to the session's size.
  virtual int32_t encodeFrame(const VideoFrame& frame, int64_t ptsValue, int32_t ptsTimescale) = 0;
  // Returns once every pending picture's output has been delivered.
  virtual int32_t completeFrames() = 0;
  virtual void invalidate() = 0;
  // The encoder in use ("libx264", "h264_vaapi" ...), for the logs.
  virtual std::string encoderName() const = 0;
};

class CompressionSessionFactory {
 public:
  virtual ~CompressionSessionFactory() = default;
  virtual int32_t create(int32_t width, int32_t height, const Dictionary& encoderSpecification,
                         CompressionSession::OutputCallback callback, std::unique_ptr<CompressionSession>& out) = 0;
};

// The process's factory: libavcodec unless a test replaced it.
CompressionSessionFactory& compressionSessionFactory();
void setCompressionSessionFactoryForTesting(std::shared_ptr<CompressionSessionFactory> factory);

// Splits an Annex B stream (start-code separated) into NAL units, without
// their start codes. Never reads past the end; empty units are skipped.
std::vector<std::pair<const uint8_t*, size_t>> splitAnnexB(const uint8_t* data, size_t size);

}  // namespace kx::platform
