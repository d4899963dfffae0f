// Cost of building one usage report's request URL (field text, scrambling,
// escaping) under the client's lock: the part of a report that runs on the
// caller's thread, the Corvex sockets' main queue included.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "foundation/KXMobClick.h"

namespace {

kx::Dictionary connectionReport() {
  return kx::Dictionary{{"tid", "7012"},
                        {"cu", "1670959906"},
                        {"suc", "-3570533838384860920"},
                        {"v", "2.1"},
                        {"a", "4321"},
                        {"as", "1765700000000"},
                        {"sc", "4321"},
                        {"st", "3"},
                        {"sn", "6"},
                        {"hid", "4C2EEE94C8A8AB0B02FACA6A5E6FE6B75"},
                        {"rsv", "30205"},
                        {"ls", "1765700012345"},
                        {"lt", "0.250"},
                        {"sta", "0"},
                        {"et", "2101"}};
}

void BM_ReportURLScrambled(benchmark::State& state) {
  KXMobClick client;
  kx::Dictionary fields = connectionReport();
  for (auto _ : state) {
    auto url = client.requestURLWithURLString("http://report.example.net/conn", fields);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ReportURLScrambled);

void BM_ReportURLPlain(benchmark::State& state) {
  KXMobClick client;
  kx::Dictionary fields = connectionReport();
  fields.erase("v");
  for (auto _ : state) {
    auto url = client.requestURLWithURLString("http://report.example.net/service", fields);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ReportURLPlain);

}  // namespace

BENCHMARK_MAIN();
