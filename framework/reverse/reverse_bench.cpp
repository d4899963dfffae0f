// Reverse control's cost: the reassembly and mapping of a receiver's stream
// (frames per second, read in chunks of 1, 7 and 4096 bytes, events dropped,
// with the framework's log off and on),
// and the time from posting one event through XTest until an X client holds
// it (a pointer move under Xvfb, median and 99th percentile).
//   build/framework/kxbench_reverse_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "log/ZWNLog.h"
#include "platform/event_injector.h"
#include "platform/screen.h"
#include "platform/xtest_event_injector.h"
#include "reverse/KXEventSimulator.h"
#include "reverse/KXReverseCtrlSocket.h"
#include "reverse/reverse_test_support.h"
#include "testing/bench_stats.h"
#include "testing/fake_screen.h"
#include "testing/x_input_logger.h"
#include "testing/xvfb_fixture.h"

namespace {

using namespace reverse_test;
using Clock = std::chrono::steady_clock;

struct DroppingInjector : kx::platform::EventInjector {
  void post(const kx::platform::InputEvent&) override {}
  std::optional<std::string> activeWindowClass() override { return std::nullopt; }
};

void BM_Reassembly(benchmark::State& state) {
  kx::platform::setEventInjectorForTesting(std::make_shared<DroppingInjector>());
  auto screens = std::make_shared<kx::testing::FakeScreenSystem>();
  kx::platform::Screen s;
  s.width = 1920;
  s.height = 1080;
  screens->screenList = {s};
  kx::platform::setScreenSystemForTesting(screens);
  // A touch session as receivers send it: one-finger drags and two-finger scrolls.
  Bytes stream;
  const int frames = 1000;
  for (int i = 0; i < frames; ++i) {
    const float t = float(i % 100) / 100.0f;
    if (i % 2)
      stream = cat({stream, baseFrame({touch(t, 0.5f, 0, 1)})});
    else
      stream = cat({stream, baseFrame({touch(0.5f, t, 0, 1), touch(0.6f, t, 0, 1, 1)})});
  }
  const size_t chunk = size_t(state.range(0));
  // Logging as the facade leaves it: on only when the application asks.
  const bool logging = state.range(1) != 0;
  ZWNLog::enableZWNLog(logging);
  auto sock = std::make_shared<KXReverseCtrlSocket>();
  for (auto _ : state) {
    sock->controlScoketQueue().sync([&] {
      for (size_t off = 0; off < stream.size(); off += chunk)
        sock->takeApartForPacketFromData(
            Bytes(stream.begin() + off, stream.begin() + std::min(stream.size(), off + chunk)));
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
  sock.reset();
  ZWNLog::enableZWNLog(true);
  kx::platform::setScreenSystemForTesting(nullptr);
  kx::platform::setEventInjectorForTesting(nullptr);
}
BENCHMARK(BM_Reassembly)
    ->ArgsProduct({{1, 7, 4096}, {0, 1}})
    ->ArgNames({"chunk", "log"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_XTestPointerMoveToClient(benchmark::State& state) {
  auto xvfb = kx::testing::XvfbFixture::start(1280, 720);
  if (!xvfb) {
    state.SkipWithError("Xvfb cannot run here");
    return;
  }
  auto logger = kx::testing::XInputLogger::open(xvfb->display());
  auto injector = std::make_shared<kx::platform::XTestEventInjector>(xvfb->display());
  if (!logger || !injector->isAvailable()) {
    state.SkipWithError("no X client or no XTest");
    return;
  }
  kx::platform::setEventInjectorForTesting(injector);
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const int x = 100 + (i % 500), y = 100 + (i / 500) % 500;
    ++i;
    const std::string want = kx::format("motion (%d,%d)", x, y);
    const auto start = Clock::now();
    KXEventSimulator::mouseLeftButtonMovedAtPoint({double(x), double(y)});
    if (!logger->waitFor(want, 1, std::chrono::seconds(5))) {
      state.SkipWithError("the client never saw the move");
      break;
    }
    ms.push_back(kx::testing::milliseconds(Clock::now() - start));
    if (i % 200 == 0) logger->clear();
  }
  state.counters["p50_ms"] = kx::testing::percentile(ms, 0.5);
  state.counters["p99_ms"] = kx::testing::percentile(ms, 0.99);
  kx::platform::setEventInjectorForTesting(nullptr);
}
BENCHMARK(BM_XTestPointerMoveToClient)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
