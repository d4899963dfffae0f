// Framing cost of a receiver control reply that arrives in small reads: a
// reply whose head arrives a byte at a time, and one whose 1 MiB body (the
// default cap) arrives in 1-byte and 1 KiB reads. The cost per byte must not
// grow with the length already buffered.
#include <benchmark/benchmark.h>

#include <string>

#include "cast/KXGetTVDevicePorts.h"
#include "log/ZWNLog.h"

namespace {

void frame(benchmark::State& state, const std::string& reply, size_t chunk) {
  ZWNLog::enableZWNLog(false);  // the log sink is not what is measured
  auto client = std::make_shared<KXGetTVDevicePorts>();
  int64_t got = 0;
  for (auto _ : state) {
    client->callback = [&](const std::optional<kx::Dictionary>&, int64_t s) { got = s; };
    for (size_t off = 0; off < reply.size(); off += chunk) {
      auto p = reinterpret_cast<const uint8_t*>(reply.data()) + off;
      client->takeApartForPacketFromData(kx::Bytes(p, p + std::min(chunk, reply.size() - off)));
    }
    if (got != 1) state.SkipWithError("no result");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  ZWNLog::enableZWNLog(true);
}

void BM_LongHeadByteByByte(benchmark::State& state) {
  std::string reply = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(static_cast<size_t>(state.range(0)), 'a') + "\r\n\r\n";
  frame(state, reply, 1);
}
BENCHMARK(BM_LongHeadByteByByte)->Arg(16 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

void BM_BodyInReads(benchmark::State& state) {
  std::string body(1 << 20, 'x');
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  frame(state, reply, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_BodyInReads)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
