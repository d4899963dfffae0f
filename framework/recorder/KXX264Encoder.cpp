/*
 * Turns caller-owned planar 4:2:0 pictures into length-prefixed H.264 slices and parameter sets
 * for the delegate. makeParameters builds the x264 record from the host's rate and bit-rate step,
 * and openEncoder opens x264 from it; both run at set-up, after a size change, or after close.
 * videoEncodeCVImageBuffer checks each picture in turn against the discard count, the host's
 * maximum size, the open size and the plane layout before x264 sees it. It then walks the returned
 * units: slices go into socketbuf_, SPS waits in sps_, and each PPS delivers both sets.
 * forceKeyFrame_ carries a skipped picture over into an IDR on the next call.
 */
#include "recorder/KXX264Encoder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <stdint.h>
#include <x264.h>
}

#include "log/ZWNLog.h"

namespace kx {

namespace {

// NAL unit types (the low five bits of the header byte).
constexpr int kNalSlice = 1;
constexpr int kNalSliceIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

// Returns 4 for 00 00 00 01, 3 for 00 00 01 and 0 otherwise, reading no byte past n.
size_t startCodeLength(const uint8_t* p, size_t n) {
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

// Writes v most significant byte first, the form each slice's length takes in the packed picture.
void putBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

KXX264Encoder::KXX264Encoder(KXX264EncoderHost& host, std::weak_ptr<KXX264EncoderDelegate> delegate,
                             size_t socketBufferSize)
    : host_(host),
      delegate_(std::move(delegate)),
      socketBufferSize_(socketBufferSize),
      socketbuf_(new uint8_t[socketBufferSize]) {}

KXX264Encoder::~KXX264Encoder() { close(); }

int KXX264Encoder::openWidth() const { return encoder_ && param_ ? param_->i_width : 0; }
int KXX264Encoder::openHeight() const { return encoder_ && param_ ? param_->i_height : 0; }

void KXX264Encoder::ParamDeleter::operator()(x264_param_t* p) const {
  x264_param_cleanup(p);
  delete p;
}

bool KXX264Encoder::makeParameters(int32_t width, int32_t height) {
  std::unique_ptr<x264_param_t, ParamDeleter> p(new x264_param_t{});
  x264_param_default(p.get());
  // The preset and tune are applied to the default record before the fields below overwrite parts
  // of them, so those fields win.
  if (x264_param_default_preset(p.get(), "ultrafast", "zerolatency") < 0) return false;

  const uint32_t fps = host_.recFps();
  const int64_t outStream = host_.outStream();
  p->i_width = width;
  p->i_height = height;
  p->i_level_idc = 30;
  p->i_csp = X264_CSP_I420;
  p->b_repeat_headers = 1;
  p->b_cabac = 1;
  p->i_cabac_init_idc = 0;
  p->i_threads = 1;
  p->i_fps_den = 1;
  p->i_fps_num = fps;
  // A key interval of 30 seconds at the host's rate; for example 30 fps gives 900.
  p->i_keyint_max = int(fps * 30);
  p->i_timebase_num = p->i_fps_num;
  p->i_timebase_den = p->i_fps_den;
  p->rc.i_rc_method = X264_RC_CRF;
  // outStream is in 1048576-bit steps and x264 counts kbit/s; for example 3 gives trunc(3 ×
  // 1048576 × 1.2 / 1000) = 3774, while the plain bitrate below gives 3145.
  p->rc.i_vbv_max_bitrate = int(std::trunc(double(outStream) * 1048576.0 * 1.2 / 1000.0));
  p->rc.i_bitrate = int((outStream * 1048576) / 1000);
  p->rc.i_vbv_buffer_size = p->rc.i_vbv_max_bitrate;
  p->rc.f_rate_tolerance = 1.0f;
  p->rc.f_rf_constant = 10.0f;
  p->rc.f_rf_constant_max = 30.0f;
  p->b_deblocking_filter = 1;
  p->i_deblocking_filter_alphac0 = 0;
  p->i_deblocking_filter_beta = 0;
  p->i_log_level = X264_LOG_NONE;
  // The profile is applied last so that it checks the values set above; on failure param_ keeps
  // its earlier record.
  if (x264_param_apply_profile(p.get(), "high422") < 0) return false;
  param_ = std::move(p);
  return true;
}

// Always closes any open encoder first, so a failed open leaves isOpen() false and pts_ at 0.
bool KXX264Encoder::openEncoder() {
  if (encoder_) {
    x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }
  // x264 refuses 4:2:0 pictures of odd or non-positive size, and leaks a
  // little of its own memory each time it does: refuse them here.
  const int w = param_->i_width, h = param_->i_height;
  if (w <= 0 || h <= 0 || w % 2 || h % 2) {
    pts_ = 0;
    return false;
  }
  encoder_ = x264_encoder_open(param_.get());
  pts_ = 0;
  // openCount_ counts only successful opens.
  if (encoder_) ++openCount_;
  return encoder_ != nullptr;
}

int32_t KXX264Encoder::initVideoX264Width(int32_t width, int32_t height) {
  ZWNLOG_INFO("initVideoX264Size:(%d,%d)", width, height);
  // Closing first means a failed set-up leaves no encoder of the old size open.
  close();
  if (!makeParameters(width, height)) return -1;
  return openEncoder() ? 0 : -1;
}

void KXX264Encoder::close() {
  if (encoder_) x264_encoder_close(encoder_);
  encoder_ = nullptr;
}

void KXX264Encoder::videoEncodeCVImageBuffer(const KXI420Picture* b) {
  if (!b) return;
  const int w = b->width;
  const int h = b->height;

  // A pending discard count is spent here, one per picture, before any size check, so those
  // pictures never reach x264.
  if (int64_t discard = host_.discardFrame(); discard > 0) {
    host_.setDiscardFrame(discard - 1);
    return;
  }

  const double maxW = host_.maxOutputWidth();
  const double maxH = host_.maxOutputHeight();
  // The maximum is cut to its whole-number part: with 64.9 a 65-wide picture is already too wide.
  if (w > std::trunc(maxW) || h > std::trunc(maxH)) {
    ZWNLOG_INFO("屏幕图片分辨率(%ld,%ld)大于可输出的最大分辨率(%f,%f)", long(w), long(h), maxW, maxH);
    host_.setDiscardFrame(kDiscardAfterOversize);
    host_.updateInputScaleFactor(double(w));
    return;
  }

  // x264 reads a picture of the open size from the planes, so a picture
  // smaller than the open encoder in either direction (even by one pixel)
  // reopens it too; one a pixel larger is encoded in place.
  if (!param_ && !makeParameters(w - w % 2, h - h % 2)) return;
  const int openW = param_->i_width;
  const int openH = param_->i_height;
  // Example with the encoder open at 1280 × 720: 1281 × 721 is encoded in place, 1282 × 720
  // reopens at 1282 × 720, and 1279 × 720 reopens at 1278 × 720.
  if (!encoder_ || std::abs(openW - w) > 1 || std::abs(openH - h) > 1 || w < openW || h < openH) {
    ZWNLOG_INFO("截取到屏幕图片分辨率(%d,%d)", w, h);
    // Odd sizes round down to even; a 1-pixel-wide picture gives 0 and is refused.
    const int E = w - w % 2;
    const int F = h - h % 2;
    if (E <= 0 || F <= 0) {
      ZWNLOG_ERROR("分辨率异常(%d,%d)", E, F);
      return;
    }
    param_->i_width = E;
    param_->i_height = F;
    ZWNLOG_INFO("更改编码器分辨率(%d,%d)", E, F);
    if (!openEncoder()) return;
  }

  // The planes must cover the open size; a picture whose strides or planes
  // cannot would make x264 read outside them.
  const int encW = param_->i_width;
  // encW is even here, so chromaW is exactly half of it.
  const int chromaW = (encW + 1) / 2;
  if (b->planeCount != 3 || !b->planes[0] || !b->planes[1] || !b->planes[2] || b->strides[0] < encW ||
      b->strides[1] < chromaW || b->strides[2] < chromaW) {
    ZWNLOG_ERROR("picture (%d,%d) planes do not cover the encoder's size (%d,%d); skipped", w, h, encW,
                 param_->i_height);
    return;
  }

  x264_picture_t picIn;
  x264_picture_init(&picIn);
  picIn.img.i_csp = X264_CSP_I420;
  picIn.img.i_plane = b->planeCount;
  for (int i = 0; i < 3; ++i) {
    picIn.img.plane[i] = const_cast<uint8_t*>(b->planes[i]);
    picIn.img.i_stride[i] = b->strides[i];
  }
  picIn.i_pts = pts_;
  // The forced type is kept on later calls until x264 returns output, because the flag is cleared
  // only after that.
  if (forceKeyFrame_) picIn.i_type = X264_TYPE_IDR;

  // The record reaches x264 only through openEncoder, so a new rate here takes effect at the next
  // open.
  param_->i_fps_num = host_.recFps();
  param_->i_fps_den = 1;

  // When not recording, the picture is dropped before x264 sees it, so pts_ does not move.
  if (!host_.recording()) return;
  x264_nal_t* nals = nullptr;
  int nnal = 0;
  x264_picture_t picOut;
  const int result = x264_encoder_encode(encoder_, &nals, &nnal, &picIn, &picOut);
  ++pts_;
  // A result of zero or less, or no units, ends the call without delivery and leaves
  // forceKeyFrame_ as it was.
  if (result <= 0 || nnal <= 0) return;
  forceKeyFrame_ = false;

  size_t packed = 0;
  bool sliced = false;
  bool keyFrame = false;
  for (int i = 0; i < nnal; ++i) {
    const uint8_t* p = nals[i].p_payload;
    const size_t n = nals[i].i_payload > 0 ? size_t(nals[i].i_payload) : 0;
    const size_t c = startCodeLength(p, n);
    // Units without a start code or with no byte after it are ignored, as are all types other than
    // slices, SPS and PPS.
    if (c == 0 || n <= c) continue;
    const int type = p[c] & 0x1f;
    if (type == kNalSlice || type == kNalSliceIdr) {
      const size_t unit = n - c;
      // Example with a 4096-byte buffer: a picture whose slices need 4 + 5000 bytes gets no
      // delivery of slices at all.
      if (packed + 4 + unit > socketBufferSize_) {
        ZWNLOG_ERROR("x264 picture of %zd bytes exceeds the %zd-byte packing buffer; skipped", packed + 4 + unit,
                     socketBufferSize_);
        // The stream goes on from a fresh IDR picture, since later pictures
        // would refer to the one that was lost.
        forceKeyFrame_ = true;
        return;
      }
      // The start code is dropped and replaced by the unit's length, so packed grows by 4 + unit
      // per slice.
      putBigEndian32(socketbuf_.get() + packed, uint32_t(unit));
      std::memcpy(socketbuf_.get() + packed + 4, p + c, unit);
      packed += 4 + unit;
      sliced = true;
      if (type == kNalSliceIdr) keyFrame = true;
    } else if (type == kNalSps) {
      // The SPS is kept with its start code until its PPS arrives in the same output.
      sps_.assign(p, p + n);
    } else if (type == kNalPps) {
      if (!host_.recording()) return;
      // Recording is checked again before each delivery, so no set is delivered once it has
      // stopped.
      if (auto d = delegate_.lock()) d->gotSpsPps(sps_, Bytes(p, p + n), param_->i_width, param_->i_height);
    }
  }
  // keyFrame is true when any packed slice is of IDR type.
  if (sliced && host_.recording()) {
    if (auto d = delegate_.lock()) d->gotEncodedData(Bytes(socketbuf_.get(), socketbuf_.get() + packed), keyFrame);
  }
}

}  // namespace kx
