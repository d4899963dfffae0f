/*
 * Implements H.264 compression sessions on libavcodec behind the CompressionSession interface. The
 * factory checks the size, takes the hardware flag from the encoder specification and makes a
 * session. setProperty collects properties until prepareToEncodeFrames opens the first candidate
 * encoder that works: the configured hardware list if hardware was asked for, then libx264.
 * encodeFrame pads and converts each I420 frame, sends it to the encoder and drains every ready
 * packet. deliver turns each packet's Annex B output into 4-byte length-prefixed units and lifts
 * SPS and PPS out into parameter sets. One mutex serializes every session call, and the output
 * callback runs while that mutex is held.
 */
#include "platform/av_compression_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/settings.h"
#include "log/ZWNLog.h"

// The value is read at prepare time and split on whitespace, so its order is the order in which
// encoders are tried.
KX_PROTOCOL_DEFAULT(h264HardwareEncoders, "H264HardwareEncoders", "h264_vaapi h264_nvenc h264_qsv",
                    "libavcodec hardware H.264 encoders tried in order, separated by spaces, before libx264");
KX_PROTOCOL_DEFAULT(h264VaapiDevice, "H264VaapiDevice", "/dev/dri/renderD128", "VA-API render node for h264_vaapi");
KX_PROTOCOL_DEFAULT(h264FallbackPreset, "H264FallbackPreset", "veryfast",
                    "x264 preset of the software fallback behind the hardware encoder path");

namespace kx::platform {

// Returns views into data, not copies. Bytes before the first start code are dropped. Example: 00
// 00 00 01 67 AA 00 00 00 01 68 BB gives starts 4 and 10. The first unit ends at 10 - 3 = 7, and
// the zero at 6 is trimmed, giving [67 AA]; the last unit runs to size, giving [68 BB].
std::vector<std::pair<const uint8_t*, size_t>> splitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> units;
  // Positions just after each start code (00 00 01, which also ends 00 00 00 01).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      // Skips past the found code so its bytes are not scanned again; the loop's ++i adds the
      // third step.
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
    // The zero byte of a four-byte start code belongs to the next code.
    while (end > begin && data[end - 1] == 0 && k + 1 < starts.size()) --end;
    // Units that come out empty, such as those between back-to-back start codes, are skipped.
    if (end > begin) units.emplace_back(data + begin, end - begin);
  }
  return units;
}

namespace {

class AvCompressionSession final : public CompressionSession {
 public:
  AvCompressionSession(int w, int h, bool wantHardware, OutputCallback cb)
      : width_(w), height_(h), wantHardware_(wantHardware), callback_(std::move(cb)) {}
  ~AvCompressionSession() override { invalidate(); }

  int32_t setProperty(const std::string& key, const Value& value) override {
    std::lock_guard lock(mutex_);
    // Once an encoder is open its context is fixed, so every later property is refused.
    if (ctx_) return kCompressionPropertyNotSupportedErr;  // fixed once prepared
    static const char* known[] = {kCompressionPropertyKey_MaxFrameDelayCount,
                                  kCompressionPropertyKey_RealTime,
                                  kCompressionPropertyKey_ProfileLevel,
                                  kCompressionPropertyKey_Quality,
                                  kCompressionPropertyKey_ExpectedFrameRate,
                                  kCompressionPropertyKey_AllowFrameReordering,
                                  kCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder,
                                  kCompressionPropertyKey_AverageBitRate,
                                  kCompressionPropertyKey_MaxKeyFrameInterval};
    // Unknown keys are refused and not stored.
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return key == k; }))
      return kCompressionPropertyNotSupportedErr;
    props_.set(key, value);
    return kCompressionNoErr;
  }

  int32_t prepareToEncodeFrames() override {
    std::lock_guard lock(mutex_);
    // Calling it again after success does nothing; after invalidate it refuses.
    if (ctx_) return kCompressionNoErr;
    if (invalid_) return kCompressionInvalidSessionErr;
    std::vector<std::string> candidates;
    if (wantHardware_) {
      std::istringstream in(protocolSettingString("H264HardwareEncoders"));
      for (std::string name; in >> name;) candidates.push_back(name);
    }
    candidates.push_back("libx264");
    for (auto& name : candidates) {
      if (open(name)) {
        ZWNLOG_INFO("H.264 compression session %dx%d uses %@", width_, height_, name);
        return kCompressionNoErr;
      }
    }
    return kCompressionEncoderNotFoundErr;
  }

  int32_t encodeFrame(const VideoFrame& frame, int64_t ptsValue, int32_t ptsTimescale) override {
    std::lock_guard lock(mutex_);
    if (!ctx_ || flushed_) return kCompressionInvalidSessionErr;
    if (ptsTimescale <= 0) return kCompressionParameterErr;
    AVFrame* f = av_frame_alloc();
    if (!f) return kCompressionFrameEncodeErr;
    const VideoFrame* src = &frame;
    std::shared_ptr<VideoFrame> padded;
    // Only a smaller frame is padded. A frame at least the session size is used as it is, and only
    // its top-left width_ × height_ area is read.
    if (frame.width() < width_ || frame.height() < height_) {
      padded = padTo(frame);
      src = padded.get();
    }
    int32_t status = kCompressionNoErr;
    // Rescales to milliseconds, matching the 1/1000 time base set in open. Example: 3003 at
    // timescale 90000 becomes 33 (33.37 rounded to nearest).
    const int64_t pts = av_rescale_q(ptsValue, AVRational{1, ptsTimescale}, AVRational{1, 1000});
    // hwFrames_ is set only when h264_vaapi was opened.
    if (hwFrames_) {
      status = sendHardware(*src, pts, f);
    } else {
      f->format = ctx_->pix_fmt;
      f->width = width_;
      f->height = height_;
      f->pts = pts;
      // NV12 is chosen in open only when the codec lists NV12 but not YUV420P.
      if (ctx_->pix_fmt == AV_PIX_FMT_NV12) {
        if (av_frame_get_buffer(f, 0) < 0) status = kCompressionFrameEncodeErr;
        else
          libyuv::I420ToNV12(src->dataY(), src->strideY(), src->dataU(), src->strideU(), src->dataV(),
                             src->strideV(), f->data[0], f->linesize[0], f->data[1], f->linesize[1], width_,
                             height_);
      } else {
        // Not reference-counted: libavcodec copies what it keeps.
        f->data[0] = const_cast<uint8_t*>(src->dataY());
        f->data[1] = const_cast<uint8_t*>(src->dataU());
        f->data[2] = const_cast<uint8_t*>(src->dataV());
        f->linesize[0] = src->strideY();
        f->linesize[1] = src->strideU();
        f->linesize[2] = src->strideV();
      }
      if (status == kCompressionNoErr && avcodec_send_frame(ctx_, f) < 0) status = kCompressionFrameEncodeErr;
    }
    // In the I420 path the frame borrows the source planes, so freeing it leaves them alone.
    av_frame_free(&f);
    if (status != kCompressionNoErr) {
      // A failure is reported both through the callback, with no sample, and as the return value.
      callback_(status, nullptr);
      return status;
    }
    return drain();
  }

  int32_t completeFrames() override {
    std::lock_guard lock(mutex_);
    if (!ctx_ || flushed_) return kCompressionNoErr;
    // Sending null puts the encoder into draining, so drain runs to AVERROR_EOF. flushed_ makes
    // later encodes fail and later calls here do nothing.
    flushed_ = true;
    avcodec_send_frame(ctx_, nullptr);
    return drain();
  }

  void invalidate() override {
    std::lock_guard lock(mutex_);
    invalid_ = true;
    // With ctx_ null, encode and complete stop working; invalid_ keeps prepare from reopening.
    // config_ is kept.
    if (ctx_) avcodec_free_context(&ctx_);
    av_buffer_unref(&hwFrames_);
    av_buffer_unref(&hwDevice_);
  }

  std::string encoderName() const override { return config_.encoderName; }
  const AvEncoderConfiguration& configuration() const { return config_; }

 private:
  // On any failure it frees what it allocated and returns false, leaving ctx_ null so the next
  // candidate can be tried.
  bool open(const std::string& name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return false;
    c->width = width_;
    c->height = height_;
    c->time_base = AVRational{1, 1000};
    const int64_t fps = props_.contains(kCompressionPropertyKey_ExpectedFrameRate)
                            ? props_.at(kCompressionPropertyKey_ExpectedFrameRate).integerValue()
                            : 0;
    // Only a rate from 1 to 1000 fps is passed on; anything else leaves framerate unset.
    if (fps > 0 && fps <= 1000) c->framerate = AVRational{int(fps), 1};
    if (props_.contains(kCompressionPropertyKey_AverageBitRate))
      c->bit_rate = props_.at(kCompressionPropertyKey_AverageBitRate).integerValue();
    if (props_.contains(kCompressionPropertyKey_MaxKeyFrameInterval)) {
      const int64_t k = props_.at(kCompressionPropertyKey_MaxKeyFrameInterval).integerValue();
      // Capped at 1 << 20 = 1048576 frames.
      if (k > 0) c->gop_size = int(std::min<int64_t>(k, 1 << 20));
    }
    const bool reorder = props_.contains(kCompressionPropertyKey_AllowFrameReordering) &&
                         props_.at(kCompressionPropertyKey_AllowFrameReordering).boolValue();
    // Unless reordering is explicitly allowed, B-frames are turned off, so packets come out in
    // presentation order.
    if (!reorder) c->max_b_frames = 0;
    if (props_.at(kCompressionPropertyKey_ProfileLevel).stringValue() == kProfileLevel_H264_High_AutoLevel)
      c->profile = FF_PROFILE_H264_HIGH;
    const bool realTime = props_.at(kCompressionPropertyKey_RealTime).boolValue();

    AvEncoderConfiguration cfg;
    cfg.encoderName = name;
    cfg.bitRate = c->bit_rate;
    AVBufferRef* device = nullptr;
    AVBufferRef* frames = nullptr;
    // Probing a missing device is expected; libavcodec need not say so.
    struct QuietLog {
      int level = av_log_get_level();
      QuietLog() { av_log_set_level(AV_LOG_FATAL); }
      ~QuietLog() { av_log_set_level(level); }
    };
    std::optional<QuietLog> quiet(std::in_place);
    if (name == "h264_vaapi") {
      const std::string node = protocolSettingString("H264VaapiDevice");
      if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0) {
        avcodec_free_context(&c);
        return false;
      }
      frames = av_hwframe_ctx_alloc(device);
      if (frames) {
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = width_;
        fc->height = height_;
        // A pool of 8 NV12-backed VAAPI surfaces at the session size, drawn from in sendHardware.
        fc->initial_pool_size = 8;
      }
      if (!frames || av_hwframe_ctx_init(frames) < 0) {
        av_buffer_unref(&frames);
        av_buffer_unref(&device);
        avcodec_free_context(&c);
        return false;
      }
      c->pix_fmt = AV_PIX_FMT_VAAPI;
      // The context takes its own reference; frames and device stay owned here and move to the
      // members on success.
      c->hw_frames_ctx = av_buffer_ref(frames);
    } else {
      c->pix_fmt = AV_PIX_FMT_YUV420P;
      bool hasI420 = false, hasNV12 = false;
      if (codec->pix_fmts) {
        for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
          hasI420 |= *p == AV_PIX_FMT_YUV420P;
          hasNV12 |= *p == AV_PIX_FMT_NV12;
        }
        // YUV420P is preferred, NV12 is used only without it, and a codec offering neither is
        // skipped. A codec that lists no formats keeps YUV420P.
        if (!hasI420 && hasNV12) c->pix_fmt = AV_PIX_FMT_NV12;
        else if (!hasI420) {
          avcodec_free_context(&c);
          return false;
        }
      }
    }
    AVDictionary* opts = nullptr;
    if (name == "libx264") {
      cfg.preset = protocolSettingString("H264FallbackPreset");
      av_dict_set(&opts, "preset", cfg.preset.c_str(), 0);
      if (realTime) {
        cfg.tune = "zerolatency";
        av_dict_set(&opts, "tune", "zerolatency", 0);
      } else if (props_.contains(kCompressionPropertyKey_MaxFrameDelayCount)) {
        const int64_t d = props_.at(kCompressionPropertyKey_MaxFrameDelayCount).integerValue();
        // Look-ahead is capped at 250 frames and applies only to libx264 when not real-time;
        // zerolatency takes precedence over it.
        if (d >= 0) av_dict_set_int(&opts, "rc-lookahead", std::min<int64_t>(d, 250), 0);
      }
    } else if (name == "h264_nvenc" && realTime) {
      av_dict_set(&opts, "zerolatency", "1", 0);
      av_dict_set(&opts, "delay", "0", 0);
    } else if (name == "h264_qsv" && realTime) {
      av_dict_set(&opts, "async_depth", "1", 0);
    }
    // avcodec_open2 removes from opts the options it used; what is left is freed just below.
    const int rc = avcodec_open2(c, codec, &opts);
    quiet.reset();
    av_dict_free(&opts);
    if (rc < 0) {
      av_buffer_unref(&frames);
      av_buffer_unref(&device);
      avcodec_free_context(&c);
      return false;
    }
    // Ownership of the context, device and frames passes to the session only here, after a
    // successful open.
    ctx_ = c;
    hwDevice_ = device;
    hwFrames_ = frames;
    // Records what the opened context reports, so the configuration reflects any values the
    // encoder changed while opening.
    cfg.width = c->width;
    cfg.height = c->height;
    cfg.effectiveBitRate = c->bit_rate;
    cfg.timeBaseNum = c->time_base.num;
    cfg.timeBaseDen = c->time_base.den;
    cfg.frameRateNum = c->framerate.num;
    cfg.frameRateDen = c->framerate.den;
    cfg.gopSize = c->gop_size;
    cfg.maxBFrames = c->max_b_frames;
    cfg.profile = c->profile;
    config_ = cfg;
    return true;
  }

  // Converts the frame into NV12 in the caller's software frame, then uploads it to a pool
  // surface. The caller frees sw; hw is freed here.
  int32_t sendHardware(const VideoFrame& src, int64_t pts, AVFrame* sw) {
    sw->format = AV_PIX_FMT_NV12;
    sw->width = width_;
    sw->height = height_;
    if (av_frame_get_buffer(sw, 0) < 0) return kCompressionFrameEncodeErr;
    libyuv::I420ToNV12(src.dataY(), src.strideY(), src.dataU(), src.strideU(), src.dataV(), src.strideV(),
                       sw->data[0], sw->linesize[0], sw->data[1], sw->linesize[1], width_, height_);
    AVFrame* hw = av_frame_alloc();
    int32_t status = kCompressionNoErr;
    if (!hw || av_hwframe_get_buffer(hwFrames_, hw, 0) < 0 || av_hwframe_transfer_data(hw, sw, 0) < 0) {
      status = kCompressionFrameEncodeErr;
    } else {
      hw->pts = pts;
      if (avcodec_send_frame(ctx_, hw) < 0) status = kCompressionFrameEncodeErr;
    }
    av_frame_free(&hw);
    return status;
  }

  // Copies each plane and repeats edge pixels. Example: 1278 × 718 into 1280 × 720 means rows 718
  // and 719 repeat row 717, and each row's last 2 bytes repeat its byte at 1277.
  std::shared_ptr<VideoFrame> padTo(const VideoFrame& frame) {
    auto out = std::make_shared<VideoFrame>(width_, height_, VideoFrame::Uninitialized);
    auto plane = [](const uint8_t* s, int ss, int sw, int sh, uint8_t* d, int ds, int dw, int dh) {
      for (int y = 0; y < dh; ++y) {
        const uint8_t* row = s + size_t(std::min(y, sh - 1)) * ss;
        uint8_t* drow = d + size_t(y) * ds;
        const int n = std::min(sw, dw);
        std::memcpy(drow, row, size_t(n));
        if (dw > n) std::memset(drow + n, row[n - 1], size_t(dw - n));
      }
    };
    plane(frame.dataY(), frame.strideY(), frame.width(), frame.height(), out->dataY(), out->strideY(), width_,
          height_);
    plane(frame.dataU(), frame.strideU(), frame.chromaWidth(), frame.chromaHeight(), out->dataU(), out->strideU(),
          out->chromaWidth(), out->chromaHeight());
    plane(frame.dataV(), frame.strideV(), frame.chromaWidth(), frame.chromaHeight(), out->dataV(), out->strideV(),
          out->chromaWidth(), out->chromaHeight());
    return out;
  }

  // Collects packets until EAGAIN (the encoder needs more input) or EOF (fully flushed). Any other
  // error is reported once and ends the loop.
  int32_t drain() {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return kCompressionFrameEncodeErr;
    int32_t status = kCompressionNoErr;
    while (true) {
      int rc = avcodec_receive_packet(ctx_, pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        status = kCompressionFrameEncodeErr;
        callback_(status, nullptr);
        break;
      }
      deliver(*pkt);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return status;
  }

  // Every packet makes one callback. Each unit other than SPS and PPS is written with a big-endian
  // 4-byte length in place of its start code; for example, a 300-byte unit gets 00 00 01 2C.
  void deliver(const AVPacket& pkt) {
    EncodedSample s;
    s.notSync = !(pkt.flags & AV_PKT_FLAG_KEY);
    s.ptsValue = pkt.pts;
    s.ptsTimescale = 1000;
    s.data.reserve(size_t(pkt.size) + 16);
    for (auto [p, n] : splitAnnexB(pkt.data, size_t(pkt.size))) {
      // The low five bits of a unit's first byte are its type; 7 is SPS and 8 is PPS.
      const int type = p[0] & 0x1f;
      if (type == 7) sps_.assign(p, p + n);
      else if (type == 8) pps_.assign(p, p + n);
      else {
        const uint32_t len = uint32_t(n);
        const uint8_t be[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
        s.data.insert(s.data.end(), be, be + 4);
        s.data.insert(s.data.end(), p, p + n);
      }
    }
    // Attached only once both have been seen; after that, every sample carries the latest pair.
    if (!sps_.empty() && !pps_.empty()) s.parameterSets = {sps_, pps_};
    callback_(kCompressionNoErr, &s);
  }

  const int width_, height_;
  const bool wantHardware_;
  OutputCallback callback_;
  std::mutex mutex_;
  Dictionary props_;
  AVCodecContext* ctx_ = nullptr;
  AVBufferRef* hwDevice_ = nullptr;
  AVBufferRef* hwFrames_ = nullptr;
  bool flushed_ = false;
  bool invalid_ = false;
  Bytes sps_, pps_;
  AvEncoderConfiguration config_;

  // Lets avEncoderConfiguration read config_ directly.
  friend std::optional<AvEncoderConfiguration> kx::platform::avEncoderConfiguration(const CompressionSession&);
};

std::mutex gFactoryMutex;
std::shared_ptr<CompressionSessionFactory> gFactory;

}  // namespace

std::optional<AvEncoderConfiguration> avEncoderConfiguration(const CompressionSession& session) {
  auto* av = dynamic_cast<const AvCompressionSession*>(&session);
  // Returns none for other session types and for a session not yet successfully prepared, since
  // only open sets the encoder name.
  if (!av || av->config_.encoderName.empty()) return std::nullopt;
  return av->config_;
}

int32_t AvCompressionSessionFactory::create(int32_t width, int32_t height, const Dictionary& spec,
                                            CompressionSession::OutputCallback callback,
                                            std::unique_ptr<CompressionSession>& out) {
  // Cleared first, so every failure leaves out empty.
  out.reset();
  // Encoders need an even size of at least 2 x 2; the encoder hands even sizes.
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || !callback) return kCompressionParameterErr;
  const bool hardware = spec.contains(kEncoderSpecification_EnableHardwareAcceleratedVideoEncoder) &&
                        spec.at(kEncoderSpecification_EnableHardwareAcceleratedVideoEncoder).boolValue();
  // libx264's closing statistics and similar chatter stay out of our output.
  static std::once_flag quiet;
  // Lowers the global log level only when it is more verbose than errors; a quieter level is left
  // alone.
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
  out = std::make_unique<AvCompressionSession>(width, height, hardware, std::move(callback));
  return kCompressionNoErr;
}

CompressionSessionFactory& compressionSessionFactory() {
  std::lock_guard lock(gFactoryMutex);
  // Made on first use. After the test setter stores null, the next call makes a fresh default.
  if (!gFactory) gFactory = std::make_shared<AvCompressionSessionFactory>();
  return *gFactory;
}

void setCompressionSessionFactoryForTesting(std::shared_ptr<CompressionSessionFactory> factory) {
  std::lock_guard lock(gFactoryMutex);
  // Later calls to compressionSessionFactory return this factory.
  gFactory = std::move(factory);
}

}  // namespace kx::platform
