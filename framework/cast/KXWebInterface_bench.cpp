// What the cast-service client's design costs: one cast-code lookup against
// the loopback stub, end to end, in a URL session of its own (a worker thread
// and a curl multi handle per request); and the event server's recognition of
// a received chunk.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>

#include "base/run_loop.h"
#include "base/value.h"
#include "cast/KXCastReceiveService.h"
#include "cast/KXCastServiceFacade.h"
#include "cast/KXWebInterface.h"
#include "testing/http_stub_process.h"

namespace {

class StubFacade : public kx::KXCastServiceFacade {
 public:
  explicit StubFacade(int port) : port_(port) {}
  kx::Value valueForKey(const std::string& key) const override {
    if (key == "serviceIpAddress") return kx::Value("127.0.0.1");
    if (key == "servicePort") return kx::Value(port_);
    return kx::Value();
  }
  std::shared_ptr<kx::KXServiceModel> serviceModel() const override { return nullptr; }
  bool isCurrentOrLastReceiverAddress(const std::string&) const override { return false; }

 private:
  int port_;
};

void BM_LookupOwnSession(benchmark::State& state) {
  kx::testing::HttpStubProcess stub;
  if (!stub.running()) return state.SkipWithError("stub did not start");
  kx::KXCastServiceFacade::setShared(std::make_shared<StubFacade>(stub.port()));
  for (auto _ : state) {
    std::promise<int64_t> done;
    KXWebInterface::requestCastReceiveInfoWithCastCode("915246", [&](int64_t r, auto, auto) { done.set_value(r); });
    if (done.get_future().get() != 221) return state.SkipWithError("unexpected answer");
  }
  kx::KXCastServiceFacade::setShared(nullptr);
}
BENCHMARK(BM_LookupOwnSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EventForPacket(benchmark::State& state) {
  std::string text = "POST /corvex-event HTTP/1.1\r\nContent-Type: application/json\r\n\r\n";
  text += std::string(static_cast<size_t>(state.range(0)), 'x');
  text += "{\"state\":\"force_stopped\"}";
  kx::Bytes chunk(text.begin(), text.end());
  for (auto _ : state) benchmark::DoNotOptimize(KXCastReceiveService::eventForPacket(chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_EventForPacket)->Arg(64)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
