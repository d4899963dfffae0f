// One window shot as the window-capture loop takes it: the window's image
// through Composite (XCB GetImage of the window's pixmap) and its conversion
// to planar 4:2:0, timed shot by shot. The loop takes at most one shot every
// 33 ms, so a shot must stay well below that. Runs its own Xvfb.
//   build/framework/kxbench_window_capture_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/window_server.h"
#include "recorder/KXWindowCapture.h"
#include "testing/bench_stats.h"
#include "testing/xvfb_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return kx::testing::milliseconds(d); }
using kx::testing::percentile;

struct Display {
  std::unique_ptr<kx::testing::XvfbFixture> xvfb;
  std::shared_ptr<kx::platform::WindowServer> server;
  std::unique_ptr<kx::testing::XPatternClient> client;
  uint32_t full = 0, small = 0;  // 1920 × 1080 and 1280 × 720 windows
};

Display* display() {
  static std::unique_ptr<Display> d = [] {
    auto out = std::make_unique<Display>();
    out->xvfb = kx::testing::XvfbFixture::start(1920, 1080);
    if (!out->xvfb) return std::unique_ptr<Display>();
    // Connected first, so the windows are redirected before they are drawn.
    out->server = kx::platform::makeX11WindowServer(out->xvfb->display());
    out->client = kx::testing::XPatternClient::open(out->xvfb->display());
    if (!out->server->isAvailable() || !out->client) return std::unique_ptr<Display>();
    std::vector<kx::testing::XPatternClient::Rect> rects;
    for (int i = 0; i < 40; ++i) rects.push_back({i * 45, (i * 37) % 900, 40, 120, uint32_t(0x103050 * (i + 1))});
    if (!out->client->showWindow(0, 0, 1920, 1080, 0x336699, rects)) return std::unique_ptr<Display>();
    out->full = out->client->lastWindow();
    if (!out->client->showWindow(100, 100, 1280, 720, 0x996633, rects)) return std::unique_ptr<Display>();
    out->small = out->client->lastWindow();
    return out;
  }();
  return d.get();
}

void run(benchmark::State& state, bool fullWindow, double maxW, double maxH) {
  Display* d = display();
  if (!d) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  const uint32_t window = fullWindow ? d->full : d->small;
  std::vector<double> total, shot, convert;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto image = d->server->windowImage(window);
    const auto t1 = Clock::now();
    if (!image) {
      state.SkipWithError("no window image");
      return;
    }
    auto pb = kx::pixelBufferFromCGImage2(*image, 1.0, maxW, maxH);
    const auto t2 = Clock::now();
    if (!pb) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(pb->y());
    total.push_back(ms(t2 - t0));
    shot.push_back(ms(t1 - t0));
    convert.push_back(ms(t2 - t1));
  }
  state.counters["median_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["shot_median_ms"] = percentile(shot, 0.5);
  state.counters["convert_median_ms"] = percentile(convert, 0.5);
}

void BM_WindowShot1080p(benchmark::State& state) { run(state, true, 1920, 1080); }
void BM_WindowShot720p(benchmark::State& state) { run(state, false, 1920, 1080); }
// A 1920 × 1080 window against a 1280 × 720 maximum: scaled as well.
void BM_WindowShot1080pScaledTo720p(benchmark::State& state) { run(state, true, 1280, 720); }

}  // namespace

BENCHMARK(BM_WindowShot1080p)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowShot720p)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowShot1080pScaledTo720p)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
