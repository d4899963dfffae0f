// counter_decoder: decodes H.264 access units as they arrive and writes the
// top band of every decoded picture, with no reordering, frame-threading or
// parser delay, for the latency read-back of the reference receiver.
//
// Standard input: records of a 4-byte big-endian length and one access unit
// in Annex-B form (parameter sets may lead it). Standard output, per decoded
// picture: 4-byte little-endian width, 4-byte little-endian height, then the
// first max(16, height / 12) rows of the luma plane, width bytes each.
// Broken units are skipped (a line on standard error); the end of the input
// ends the program.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

constexpr uint32_t kMaxUnit = 64u << 20;

bool readAll(void* p, size_t n) { return std::fread(p, 1, n, stdin) == n; }

bool writeBand(const AVFrame* f) {
  const int rows = f->height / 12 > 16 ? f->height / 12 : 16;
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P && f->format != AV_PIX_FMT_YUV422P &&
      f->format != AV_PIX_FMT_YUV444P && f->format != AV_PIX_FMT_GRAY8)
    return true;  // 8-bit luma planes only
  if (rows > f->height) return true;
  const uint32_t head[2] = {uint32_t(f->width), uint32_t(f->height)};
  if (std::fwrite(head, sizeof head, 1, stdout) != 1) return false;
  for (int y = 0; y < rows; ++y)
    if (std::fwrite(f->data[0] + ptrdiff_t(y) * f->linesize[0], 1, size_t(f->width), stdout) != size_t(f->width))
      return false;
  return std::fflush(stdout) == 0;
}

}  // namespace

int main() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) {
    std::fprintf(stderr, "counter_decoder: no H.264 decoder\n");
    return 1;
  }
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    std::fprintf(stderr, "counter_decoder: cannot open the decoder\n");
    return 1;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> unit;
  bool ok = true;
  for (;;) {
    uint8_t len[4];
    const bool more = readAll(len, 4);
    uint32_t n = more ? uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3] : 0;
    if (more && (n == 0 || n > kMaxUnit)) {
      std::fprintf(stderr, "counter_decoder: unit length %u out of range\n", n);
      break;
    }
    if (more) {
      unit.resize(n + AV_INPUT_BUFFER_PADDING_SIZE);
      if (!readAll(unit.data(), n)) break;
      std::fill(unit.begin() + n, unit.end(), 0);
      av_packet_unref(pkt);
      pkt->data = unit.data();
      pkt->size = int(n);
      if (avcodec_send_packet(ctx, pkt) < 0) std::fprintf(stderr, "counter_decoder: unit refused\n");
    } else {
      avcodec_send_packet(ctx, nullptr);
    }
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r < 0) break;
      ok = writeBand(frame);
      av_frame_unref(frame);
      if (!ok) break;
    }
    if (!more || !ok) break;
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return 0;
}
