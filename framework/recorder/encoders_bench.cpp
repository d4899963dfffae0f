// What the recorder's encoder wrappers cost on top of the libraries they wrap.
//
//   x264: our path (size checks, borrowed planes, NAL scan, packing, the data
//   object for the delegate) against bare x264_encoder_encode, with the same
//   parameter record on the same pictures, at 1920 × 1080 and 1280 × 720.
//   Target: at most 5 % more time per picture.
//
//   AAC: our path (gain, gathering in chunks of 4096 bytes, encoding, the data
//   object) against bare aacEncEncode on 1920-byte blocks, same parameters,
//   same PCM (one second per iteration, 92 blocks). Target: at most 10 % more.
//
// The *_Paired benchmarks run both paths in one loop, taking turns, and give
// each path's thread CPU time per picture (per second of sound) and our
// overhead in percent; the others time each path on its own.
//
// Run: build/framework/kxbench_encoders_bench --benchmark_repetitions=5
//      --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fdk-aac/aacenc_lib.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <stdint.h>
#include <x264.h>
}

#include "log/ZWNLog.h"
#include "recorder/KXAACEncoder.h"
#include "recorder/KXX264Encoder.h"

namespace {

constexpr int kPictures = 60;  // one cycle of distinct pictures

struct Host : kx::KXX264EncoderHost {
  int64_t discard = 0;
  bool recording() const override { return true; }
  uint32_t recFps() const override { return 30; }
  int32_t outStream() const override { return 3; }
  double maxOutputWidth() const override { return 1920; }
  double maxOutputHeight() const override { return 1080; }
  int64_t discardFrame() const override { return discard; }
  void setDiscardFrame(int64_t v) override { discard = v; }
  void updateInputScaleFactor(double) override {}
};

struct Sink : kx::KXX264EncoderDelegate, kx::KXAACEncoderDelegate {
  size_t bytes = 0;
  void gotSpsPps(const kx::Bytes& s, const kx::Bytes& p, int, int) override { bytes += s.size() + p.size(); }
  void gotEncodedData(const kx::Bytes& d, bool) override { bytes += d.size(); }
  void gotAudioAACEncodedData(const kx::Bytes& d) override { bytes += d.size(); }
};

// Desktop-like pictures: flat areas, text-like stripes, a moving window and
// a little noise, so the encoder has work of the usual kind.
struct Pictures {
  int w, h;
  std::vector<std::vector<uint8_t>> y, u, v;
  Pictures(int width, int height) : w(width), h(height) {
    std::mt19937 rng(1);
    for (int f = 0; f < kPictures; ++f) {
      std::vector<uint8_t> Y(size_t(w) * h), U(size_t(w / 2) * (h / 2)), V(U.size());
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          int val = 200;
          if ((r / 12) % 3 == 0 && (c / 7) % 5 != 0) val = 40 + (c * 13 + r * 7) % 60;
          const int bx = (f * 16) % (w / 2), by = (f * 8) % (h / 2);
          if (c >= bx && c < bx + w / 3 && r >= by && r < by + h / 3) val = (c + r + f * 5) & 0xff;
          val += int(rng() % 5) - 2;
          Y[size_t(r) * w + c] = uint8_t(std::clamp(val, 0, 255));
        }
      for (size_t i = 0; i < U.size(); ++i) {
        U[i] = uint8_t(128 + (i + size_t(f)) % 17);
        V[i] = uint8_t(128 - (i / 3) % 13);
      }
      y.push_back(std::move(Y));
      u.push_back(std::move(U));
      v.push_back(std::move(V));
    }
  }
  kx::KXI420Picture picture(int i) const {
    kx::KXI420Picture p;
    p.width = w;
    p.height = h;
    p.planes[0] = y[i].data();
    p.planes[1] = u[i].data();
    p.planes[2] = v[i].data();
    p.strides[0] = w;
    p.strides[1] = p.strides[2] = w / 2;
    return p;
  }
};

const Pictures& pictures(int w, int /*h*/) {
  static Pictures p1080(1920, 1080), p720(1280, 720);
  return w == 1920 ? p1080 : p720;
}

void BM_X264_Ours(benchmark::State& state) {
  ZWNLog::enableZWNLog(false);
  const int w = int(state.range(0)), h = int(state.range(1));
  const Pictures& pics = pictures(w, h);
  Host host;
  auto sink = std::make_shared<Sink>();
  KXX264Encoder encoder(host, sink);
  encoder.initVideoX264Width(w, h);
  int i = 0;
  for (auto _ : state) {
    const kx::KXI420Picture p = pics.picture(i++ % kPictures);
    encoder.videoEncodeCVImageBuffer(&p);
  }
  state.counters["bytes_per_picture"] = double(sink->bytes) / double(state.iterations());
}

void BM_X264_Bare(benchmark::State& state) {
  ZWNLog::enableZWNLog(false);
  const int w = int(state.range(0)), h = int(state.range(1));
  const Pictures& pics = pictures(w, h);
  // The very parameter record our encoder opens with.
  Host host;
  KXX264Encoder ours(host, {});
  ours.initVideoX264Width(w, h);
  x264_param_t param = *ours.parameters();
  x264_t* enc = x264_encoder_open(&param);
  int64_t pts = 0;
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    const kx::KXI420Picture p = pics.picture(i++ % kPictures);
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int k = 0; k < 3; ++k) {
      in.img.plane[k] = const_cast<uint8_t*>(p.planes[k]);
      in.img.i_stride[k] = p.strides[k];
    }
    in.i_pts = pts++;
    x264_nal_t* nals;
    int nnal;
    bytes += size_t(std::max(0, x264_encoder_encode(enc, &nals, &nnal, &in, &out)));
    benchmark::DoNotOptimize(nals);
  }
  x264_encoder_close(enc);
  state.counters["bytes_per_picture"] = double(bytes) / double(state.iterations());
}

// Alternating so that both see the same machine load.
BENCHMARK(BM_X264_Bare)->Args({1920, 1080})->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X264_Ours)->Args({1920, 1080})->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X264_Bare)->Args({1280, 720})->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X264_Ours)->Args({1280, 720})->Iterations(600)->Unit(benchmark::kMillisecond);

// One second of music-like stereo sound (chords, a beat, some noise), padded
// to a whole number of blocks.
const std::vector<uint8_t>& audioSecond() {
  static const std::vector<uint8_t> pcm = [] {
    const size_t blocks = 92;
    const size_t frames = blocks * 480;
    std::vector<int16_t> s(frames * 2);
    std::mt19937 rng(3);
    for (size_t i = 0; i < frames; ++i) {
      const double t = double(i) / 44100;
      const double beat = std::exp(-20 * std::fmod(t, 0.25));
      const double l = 0.25 * std::sin(2 * M_PI * 220 * t) + 0.15 * std::sin(2 * M_PI * 277 * t) +
                       0.1 * std::sin(2 * M_PI * 330 * t) + 0.2 * beat * ((rng() % 2001) / 1000.0 - 1);
      const double r = 0.25 * std::sin(2 * M_PI * 247 * t) + 0.15 * std::sin(2 * M_PI * 370 * t) +
                       0.2 * beat * ((rng() % 2001) / 1000.0 - 1);
      s[i * 2] = int16_t(std::lround(std::clamp(l, -1.0, 1.0) * 32767));
      s[i * 2 + 1] = int16_t(std::lround(std::clamp(r, -1.0, 1.0) * 32767));
    }
    std::vector<uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
  }();
  return pcm;
}

struct FullVolume : kx::KXAudioVolumeSource {
  std::optional<uint32_t> defaultOutputDevice() override { return 1; }
  std::optional<double> outputVolume() override { return 1.0; }
  std::optional<bool> outputMuted() override { return false; }
  uint64_t addChangeListener(std::function<void()>) override { return 1; }
  void removeChangeListener(uint64_t) override {}
};

void BM_AAC_Ours(benchmark::State& state) {
  ZWNLog::enableZWNLog(false);
  const auto& pcm = audioSecond();
  auto sink = std::make_shared<Sink>();
  KXAACEncoder encoder(std::make_shared<FullVolume>(), sink);
  encoder.updateSystemVolume();  // the gain runs on every sample
  encoder.initAudioEncoder();
  for (auto _ : state) {
    for (size_t o = 0; o < pcm.size(); o += 4096)
      encoder.audioEncoder(pcm.data() + o, std::min<size_t>(4096, pcm.size() - o), false);
  }
  state.counters["bytes_per_second_of_sound"] = double(sink->bytes) / double(state.iterations());
}

// CPU time of the calling thread, in seconds: less disturbed than the wall
// clock by other work on a shared machine.
double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Both paths in one loop, picture by picture, so that load changes on the
// machine hit both alike; the counters give each path's time per picture and
// our overhead in percent.
void BM_X264_Paired(benchmark::State& state) {
  ZWNLog::enableZWNLog(false);
  const int w = int(state.range(0)), h = int(state.range(1));
  const Pictures& pics = pictures(w, h);
  Host host;
  auto sink = std::make_shared<Sink>();
  KXX264Encoder ours(host, sink);
  ours.initVideoX264Width(w, h);
  x264_param_t param = *ours.parameters();
  x264_t* bare = x264_encoder_open(&param);
  int64_t pts = 0;
  double bareTime = 0, oursTime = 0;
  int i = 0;
  for (auto _ : state) {
    const kx::KXI420Picture p = pics.picture(i % kPictures);
    auto runBare = [&] {
      const double t0 = threadSeconds();
      x264_picture_t in, out;
      x264_picture_init(&in);
      in.img.i_csp = X264_CSP_I420;
      in.img.i_plane = 3;
      for (int k = 0; k < 3; ++k) {
        in.img.plane[k] = const_cast<uint8_t*>(p.planes[k]);
        in.img.i_stride[k] = p.strides[k];
      }
      in.i_pts = pts++;
      x264_nal_t* nals;
      int nnal;
      benchmark::DoNotOptimize(x264_encoder_encode(bare, &nals, &nnal, &in, &out));
      bareTime += threadSeconds() - t0;
    };
    auto runOurs = [&] {
      const double t0 = threadSeconds();
      ours.videoEncodeCVImageBuffer(&p);
      oursTime += threadSeconds() - t0;
    };
    // Taking turns at going first, so neither gains from the other's warm caches.
    if (i++ % 2) {
      runBare();
      runOurs();
    } else {
      runOurs();
      runBare();
    }
  }
  x264_encoder_close(bare);
  const double n = double(state.iterations());
  state.counters["bare_ms"] = bareTime / n * 1e3;
  state.counters["ours_ms"] = oursTime / n * 1e3;
  state.counters["overhead_pct"] = (oursTime / bareTime - 1) * 100;
}

HANDLE_AACENCODER openBareAac() {
  HANDLE_AACENCODER h = nullptr;
  aacEncOpen(&h, 0, 0);
  aacEncoder_SetParam(h, AACENC_AOT, 39);
  aacEncoder_SetParam(h, AACENC_BITRATE, 192000);
  aacEncoder_SetParam(h, AACENC_SAMPLERATE, 44100);
  aacEncoder_SetParam(h, AACENC_CHANNELMODE, MODE_2);
  aacEncoder_SetParam(h, AACENC_AFTERBURNER, 1);
  aacEncoder_SetParam(h, AACENC_BITRATEMODE, 0);
  aacEncoder_SetParam(h, AACENC_CHANNELORDER, 1);
  aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_MP4_RAW);
  aacEncoder_SetParam(h, AACENC_SBR_MODE, 0);
  aacEncoder_SetParam(h, AACENC_GRANULE_LENGTH, 480);
  aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
  return h;
}

size_t bareAacEncode(HANDLE_AACENCODER h, const uint8_t* block, uint8_t* outbuf) {
  void* inPtr = const_cast<uint8_t*>(block);
  INT inId = IN_AUDIO_DATA, inSize = 1920, inEl = 2;
  AACENC_BufDesc in{1, &inPtr, &inId, &inSize, &inEl};
  void* outPtr = outbuf;
  INT outId = OUT_BITSTREAM_DATA, outSize = 2048, outEl = 1;
  AACENC_BufDesc out{1, &outPtr, &outId, &outSize, &outEl};
  AACENC_InArgs inArgs{};
  inArgs.numInSamples = 960;
  AACENC_OutArgs outArgs{};
  aacEncEncode(h, &in, &out, &inArgs, &outArgs);
  return size_t(outArgs.numOutBytes);
}

void BM_AAC_Bare(benchmark::State& state) {
  const auto& pcm = audioSecond();
  HANDLE_AACENCODER h = openBareAac();
  std::vector<uint8_t> outbuf(2048);
  size_t bytes = 0;
  for (auto _ : state) {
    for (size_t o = 0; o < pcm.size(); o += 1920) bytes += bareAacEncode(h, pcm.data() + o, outbuf.data());
  }
  aacEncClose(&h);
  state.counters["bytes_per_second_of_sound"] = double(bytes) / double(state.iterations());
}

BENCHMARK(BM_AAC_Bare)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AAC_Ours)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_AAC_Paired(benchmark::State& state) {
  ZWNLog::enableZWNLog(false);
  const auto& pcm = audioSecond();
  auto sink = std::make_shared<Sink>();
  KXAACEncoder ours(std::make_shared<FullVolume>(), sink);
  ours.updateSystemVolume();
  ours.initAudioEncoder();
  HANDLE_AACENCODER bare = openBareAac();
  std::vector<uint8_t> outbuf(2048);
  double bareTime = 0, oursTime = 0;
  int round = 0;
  for (auto _ : state) {
    auto runBare = [&] {
      const double t0 = threadSeconds();
      for (size_t o = 0; o < pcm.size(); o += 1920)
        benchmark::DoNotOptimize(bareAacEncode(bare, pcm.data() + o, outbuf.data()));
      bareTime += threadSeconds() - t0;
    };
    auto runOurs = [&] {
      const double t0 = threadSeconds();
      for (size_t o = 0; o < pcm.size(); o += 4096)
        ours.audioEncoder(pcm.data() + o, std::min<size_t>(4096, pcm.size() - o), false);
      oursTime += threadSeconds() - t0;
    };
    if (round++ % 2) {
      runBare();
      runOurs();
    } else {
      runOurs();
      runBare();
    }
  }
  aacEncClose(&bare);
  const double n = double(state.iterations());
  state.counters["bare_ms"] = bareTime / n * 1e3;
  state.counters["ours_ms"] = oursTime / n * 1e3;
  state.counters["overhead_pct"] = (oursTime / bareTime - 1) * 100;
}

BENCHMARK(BM_X264_Paired)->Args({1920, 1080})->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X264_Paired)->Args({1280, 720})->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AAC_Paired)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
