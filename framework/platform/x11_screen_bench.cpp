// Grab plus conversion of a 1920 × 1080 screen (MIT-SHM grab, libyuv to
// planar 4:2:0), timed picture by picture over 300 pictures, beside a plain
// copy of the same frame in the same loop. Runs its own Xvfb with a pattern.
//   build/framework/kxbench_x11_screen_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/x11_screen.h"
#include "testing/bench_stats.h"
#include "testing/xvfb_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Turns a steady-clock duration into milliseconds as a double through the shared testing helper.
double ms(Clock::duration d) { return kx::testing::milliseconds(d); }
using kx::testing::percentile;

// Starts one 1920 × 1080 Xvfb on the first call and keeps it for the whole process, so both
// benchmarks share it. The pattern client is static too, so its full-screen window with 40
// rectangles stays shown. Returns null when Xvfb cannot start, and each benchmark then skips.
kx::testing::XvfbFixture* server() {
  static std::unique_ptr<kx::testing::XvfbFixture> xvfb = [] {
    auto x = kx::testing::XvfbFixture::start(1920, 1080);
    if (x) {
      static auto client = kx::testing::XPatternClient::open(x->display());
      std::vector<kx::testing::XPatternClient::Rect> rects;
      // Rectangles step 45 pixels across and wrap vertically at 900. For example, i = 30 gives x
      // 1350 and y 1110 % 900 = 210. The colour changes with i.
      for (int i = 0; i < 40; ++i) rects.push_back({i * 45, (i * 37) % 900, 40, 120, uint32_t(0x103050 * (i + 1))});
      if (client) client->showWindow(0, 0, 1920, 1080, 0x336699, rects);
    }
    return x;
  }();
  return xvfb.get();
}

void run(benchmark::State& state, double scale) {
  auto* xvfb = server();
  if (!xvfb) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  auto grabber = kx::platform::X11ScreenGrabber::open(xvfb->display());
  if (!grabber) {
    state.SkipWithError("no X connection");
    return;
  }
  // The output size sets the conversion's scale: 0.675 gives 1296 × 729, and 1.0 keeps 1920 ×
  // 1080.
  kx::platform::VideoFrame out(int(1920 * scale), int(1080 * scale));
  // Every conversion reuses scratch. copy holds one 1920 × 1080 picture at 4 bytes per pixel,
  // which is 8 294 400 bytes.
  std::vector<uint8_t> scratch, copy(size_t(1920) * 1080 * 4);
  std::vector<double> total, grab, convert, plainCopy;
  // Each picture's times are kept, so the medians and 95th percentiles come from all 300 pictures.
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto pic = (*grabber)->grab(0, 0, 1920, 1080);
    const auto t1 = Clock::now();
    if (!pic) {
      state.SkipWithError("grab failed");
      return;
    }
    kx::platform::convertBGRXToI420(pic->pixels, pic->stride, pic->width, pic->height, out, scratch);
    const auto t2 = Clock::now();
    // The plain copy runs after conversion, on the same grabbed pixels, and is timed apart from
    // it. DoNotOptimize and ClobberMemory keep the compiler from dropping the copy.
    std::memcpy(copy.data(), pic->pixels, copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    // total covers grab plus conversion only and leaves the copy out.
    total.push_back(ms(t2 - t0));
    grab.push_back(ms(t1 - t0));
    convert.push_back(ms(t2 - t1));
    plainCopy.push_back(ms(t3 - t2));
  }
  state.counters["median_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["grab_median_ms"] = percentile(grab, 0.5);
  state.counters["convert_median_ms"] = percentile(convert, 0.5);
  state.counters["copy_median_ms"] = percentile(plainCopy, 0.5);
  state.counters["copy_p95_ms"] = percentile(plainCopy, 0.95);
  // This is 1 when the grabber went through MIT-SHM, so the figures show which path was timed.
  state.counters["shm"] = (*grabber)->usesSharedMemory() ? 1 : 0;
}

void BM_GrabAndConvert1080p(benchmark::State& state) { run(state, 1.0); }
void BM_GrabConvertAndScale1080pTo0_675(benchmark::State& state) { run(state, 0.675); }

}  // namespace

// A fixed 300 iterations gives 300 samples for each counter.
BENCHMARK(BM_GrabAndConvert1080p)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabConvertAndScale1080pTo0_675)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
