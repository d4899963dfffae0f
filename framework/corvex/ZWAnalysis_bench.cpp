// Cutting speed of the receive path: many small replies in one stream, and
// one large message arriving in 64 KiB reads.
#include <benchmark/benchmark.h>

#include <string>

#include "corvex/ZWAnalysis.h"

namespace {

// Each iteration appends the 1000-reply stream and drains it; every reply is complete, so the
// buffer ends empty and the same cutter is reused across iterations.
void BM_CutSmallReplies(benchmark::State& state) {
  std::string one = "HTTP/1.1 200 OK\r\nCSeq: 12\r\nServer: KX\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"a\":[1]}";
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += one;
  // Head limit 64 KiB and message limit 16 MiB; each reply is far below both.
  ZWCorvexMessageCutter cutter({64 * 1024, 16 * 1024 * 1024});
  for (auto _ : state) {
    cutter.append(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    std::shared_ptr<ZWWriteSingleData> out;
    int n = 0;
    while (cutter.next(false, out) == ZWCorvexMessageCutter::Status::Message) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // Items count replies, 1000 per iteration.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CutSmallReplies);

// The 4 MiB body stays under the 16 MiB limit. next is asked after each 64 KiB read, so the calls
// made while the message is still incomplete are part of the timing; the last read completes the
// message and ends the loop.
void BM_CutLargeMessageInReads(benchmark::State& state) {
  std::string body(4 * 1024 * 1024, 'x');
  std::string msg = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ZWCorvexMessageCutter cutter({64 * 1024, 16 * 1024 * 1024});
  for (auto _ : state) {
    std::shared_ptr<ZWWriteSingleData> out;
    for (size_t off = 0; off < msg.size(); off += 64 * 1024) {
      size_t n = std::min<size_t>(64 * 1024, msg.size() - off);
      cutter.append(reinterpret_cast<const uint8_t*>(msg.data()) + off, n);
      if (cutter.next(false, out) == ZWCorvexMessageCutter::Status::Message) break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_CutLargeMessageInReads);

}  // namespace

BENCHMARK_MAIN();
