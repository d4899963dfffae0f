/*
 * Feeds an encoder's output through libavcodec's H.264 decoder. Parameter sets queued by
 * addParameterSets are put in front of the next picture, and decodePicture rewrites
 * length-prefixed NAL units into annex-B. send hands that buffer over as one packet, and receive
 * drains every ready frame into pictures_ as luma planes. flush ends the stream so frames still
 * held inside the decoder come out.
 */
#include "testing/h264_decoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace kx::testing {

struct H264TestDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // Frees in reverse order of creation; each av free call accepts a null pointer, so a half-built
  // Impl is released too.
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

H264TestDecoder::H264TestDecoder() : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(codec);
  impl_->ctx->thread_count = 1;
  avcodec_open2(impl_->ctx, codec, nullptr);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

H264TestDecoder::~H264TestDecoder() = default;

void H264TestDecoder::addParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  pendingHeaders_.insert(pendingHeaders_.end(), sps.begin(), sps.end());
  pendingHeaders_.insert(pendingHeaders_.end(), pps.begin(), pps.end());
}

std::vector<int> H264TestDecoder::nalTypes(const std::vector<uint8_t>& d) {
  std::vector<int> types;
  size_t o = 0;
  while (o < d.size()) {
    // Fewer than five bytes left cannot hold a length and a header byte, so the whole run counts
    // as broken.
    if (d.size() - o < 5) return {};
    const size_t n = (size_t(d[o]) << 24) | (size_t(d[o + 1]) << 16) | (size_t(d[o + 2]) << 8) | d[o + 3];
    if (n == 0 || n > d.size() - o - 4) return {};
    // The type is the low five bits of the first byte after the length; for 00 00 00 02 67 42 the
    // length is 2 and the type is 7.
    types.push_back(d[o + 4] & 0x1f);
    o += 4 + n;
  }
  return types;
}

bool H264TestDecoder::decodePicture(const std::vector<uint8_t>& d) {
  // The queued headers are taken even when parsing fails below, so they are never sent twice;
  // clear() leaves the moved-from vector in a known empty state.
  std::vector<uint8_t> annexB = std::move(pendingHeaders_);
  pendingHeaders_.clear();
  size_t o = 0;
  while (o < d.size()) {
    if (d.size() - o < 4) {
      error_ = "truncated length";
      return false;
    }
    const size_t n = (size_t(d[o]) << 24) | (size_t(d[o + 1]) << 16) | (size_t(d[o + 2]) << 8) | d[o + 3];
    if (n > d.size() - o - 4) {
      error_ = "length past the end";
      return false;
    }
    // Each 4-byte length is replaced by the start code 00 00 00 01; a zero length is accepted here
    // and yields a bare start code.
    static const uint8_t startCode[4] = {0, 0, 0, 1};
    annexB.insert(annexB.end(), startCode, startCode + 4);
    annexB.insert(annexB.end(), d.begin() + o + 4, d.begin() + o + 4 + n);
    o += 4 + n;
  }
  return send(annexB);
}

bool H264TestDecoder::send(const std::vector<uint8_t>& annexB) {
  // Releases the previous packet's buffer before av_new_packet allocates one sized to this
  // picture.
  av_packet_unref(impl_->packet);
  if (av_new_packet(impl_->packet, int(annexB.size())) < 0) return false;
  std::memcpy(impl_->packet->data, annexB.data(), annexB.size());
  const int r = avcodec_send_packet(impl_->ctx, impl_->packet);
  if (r < 0) {
    error_ = "send_packet " + std::to_string(r);
    return false;
  }
  receive();
  return true;
}

void H264TestDecoder::receive() {
  while (avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
    DecodedPicture p;
    p.width = impl_->frame->width;
    p.height = impl_->frame->height;
    // Only the luma plane is kept, copied row by row because linesize may exceed width; a 1280 ×
    // 720 frame gives a 921600-byte plane.
    p.y.resize(size_t(p.width) * p.height);
    for (int row = 0; row < p.height; ++row)
      std::memcpy(p.y.data() + size_t(row) * p.width, impl_->frame->data[0] + size_t(row) * impl_->frame->linesize[0],
                  p.width);
    pictures_.push_back(std::move(p));
    av_frame_unref(impl_->frame);
  }
}

void H264TestDecoder::flush() {
  // A null packet puts the decoder into draining mode, after which libavcodec accepts no further
  // packets.
  avcodec_send_packet(impl_->ctx, nullptr);
  receive();
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Planes of different size, or empty ones, score 0.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Identical planes give 99 dB in place of infinity; two 4-byte planes that differ by 1
  // everywhere give se = 4 and 10 log10(65025 × 4 / 4) ≈ 48.1 dB.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

}  // namespace kx::testing
