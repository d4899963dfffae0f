// Discovery's cost when a responder announces many services: N services
// found and resolved to one address each, handed to the tool as Avahi's
// callbacks would be (no daemon), with a block that reads every model of each
// list it gets, as the cast add-on does. Reports the time for the whole feed,
// the receivers kept, the block's calls and the models it was handed in all,
// the heap the tool holds afterwards and the process's peak resident size;
// then the cost of one receiver that keeps leaving and returning.
//   build/framework/kxbench_discovery_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "base/run_loop.h"
#include "discovery/KXSearchServiceTool.h"
#include "log/ZWNLog.h"
#include "testing/test_env.h"

namespace {

using kx::KXSearchServiceTool;
using Event = KXSearchServiceTool::BrowseEvent;

double heapMB() { return double(mallinfo2().uordblks) / (1 << 20); }

double peakRssMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024;
}

std::vector<Event> announcements(int n) {
  std::vector<Event> events;
  events.reserve(size_t(n) * 2);
  for (int i = 0; i < n; ++i)
    events.push_back(Event::found("a0:b1:c2:d3:e4:f5@Meeting room " + std::to_string(i)));
  for (int i = 0; i < n; ++i) {
    std::string address = "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                          std::to_string(i & 255);
    events.push_back(Event::resolved("a0:b1:c2:d3:e4:f5@Meeting room " + std::to_string(i), address, 7000));
  }
  return events;
}

void BM_AnnouncedServices(benchmark::State& state) {
  // No daemon: the tool takes only what is fed to it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus", 1);
  kx::testing::ScopedSettingsRoot settings;
  ZWNLog::enableZWNLog(false);
  const auto events = announcements(int(state.range(0)));
  kx::RunLoop loop("discovery-bench");
  loop.setVirtualTime(true);  // the retry after the failed connection never comes
  size_t calls = 0, delivered = 0, kept = 0, touched = 0;
  double heldMB = 0;
  for (auto _ : state) {
    calls = delivered = 0;
    const double before = heapMB();
    {
      KXSearchServiceTool tool(&loop);
      tool.searchServiceType("_raop._tcp", [&](const std::vector<std::shared_ptr<kx::KXServiceModel>>& list) {
        ++calls;
        delivered += list.size();
        for (auto& m : list) touched += m->name ? m->name->size() : 0;
      });
      tool.deliverForTesting(events);
      kept = tool.devicesServiceAry().size();
      state.PauseTiming();
      heldMB = heapMB() - before;
      state.ResumeTiming();
    }
    loop.drain();
  }
  benchmark::DoNotOptimize(touched);
  state.counters["kept"] = double(kept);
  state.counters["blockCalls"] = double(calls);
  state.counters["modelsHanded"] = double(delivered);
  state.counters["heldMB"] = heldMB;
  state.counters["peakRssMB"] = peakRssMB();
}
BENCHMARK(BM_AnnouncedServices)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

// A receiver whose host has two addresses leaving and returning N times
// beside one that stays: time for the whole feed, the models listed at the
// end (after a last return), the most models any one call was handed, and
// the models handed in all.
void BM_ReturningReceiver(benchmark::State& state) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus", 1);
  kx::testing::ScopedSettingsRoot settings;
  ZWNLog::enableZWNLog(false);
  std::vector<Event> events{Event::found("Steady"), Event::resolved("Steady", "10.0.0.9", 7000)};
  const std::string name = "a0:b1:c2:d3:e4:f5@Unsteady room";
  for (int64_t i = 0; i <= state.range(0); ++i) {
    events.push_back(Event::found(name));
    events.push_back(Event::resolved(name, "10.0.0.1", 7000));
    events.push_back(Event::resolved(name, "10.0.0.2", 7000));
    if (i < state.range(0)) events.push_back(Event::removed(name));
  }
  kx::RunLoop loop("discovery-bench");
  loop.setVirtualTime(true);
  size_t calls = 0, delivered = 0, most = 0, listed = 0;
  for (auto _ : state) {
    calls = delivered = most = 0;
    {
      KXSearchServiceTool tool(&loop);
      tool.searchServiceType("_raop._tcp", [&](const std::vector<std::shared_ptr<kx::KXServiceModel>>& list) {
        ++calls;
        delivered += list.size();
        most = std::max(most, list.size());
      });
      tool.deliverForTesting(events);
      listed = tool.devicesServiceAry().size();
    }
    loop.drain();
  }
  state.counters["listed"] = double(listed);
  state.counters["mostInACall"] = double(most);
  state.counters["blockCalls"] = double(calls);
  state.counters["modelsHanded"] = double(delivered);
}
BENCHMARK(BM_ReturningReceiver)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
