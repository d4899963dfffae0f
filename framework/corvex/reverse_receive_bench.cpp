// What a receiver's message costs on the two Corvex reverse sockets, with the
// framework's log off (as the facade leaves it) and on (lines formatted and
// dropped by a target without a method): one iteration receives 10,000
// requests of 64 KiB, each in one read, cut, parsed, dispatched and answered.
//   - the media player's reverse socket: "POST /corvex-event" with a JSON body
//     {state, reason, pad};
//   - the passthrough reverse socket: "POST /corvex-streaming" whose "data"
//     holds a remote-device-list frame.
// Per message: CPU time / 10,000 (Google Benchmark's "CPU" column), or
// instructions with callgrind, counted inside feedMessages only (one iteration;
// KX_RECEIVE_MESSAGES sets a smaller count for it, Ir / count per message):
//   build/framework/kxbench_reverse_receive_bench --benchmark_filter=log:0
//   KX_RECEIVE_MESSAGES=1000 valgrind --tool=callgrind --toggle-collect='*feedMessages*'
//     build/framework/kxbench_reverse_receive_bench --benchmark_filter='PlayerEvent/log:0' --benchmark_min_time=0
//   (one command line)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/value.h"
#include "base/value_codec.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWCorvexReverseSocket.h"
#include "log/ZWNLog.h"
#include "testing/test_env.h"

namespace {

const int kMessages = [] {
  const char* n = std::getenv("KX_RECEIVE_MESSAGES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 10000;
}();
constexpr size_t kBodyBytes = 64 * 1024;

kx::Bytes request(const std::string& line, const std::string& json) {
  std::string m = line + "CSeq: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(json.size()) + "\r\n\r\n" + json;
  return kx::Bytes(m.begin(), m.end());
}

// A JSON text of exactly kBodyBytes: the given object with a "pad" string.
std::string paddedJSON(const std::string& open) {
  std::string head = open + ",\"pad\":\"";
  return head + std::string(kBodyBytes - head.size() - 2, 'p') + "\"}";
}

kx::Bytes playerEvent() {
  return request("POST /corvex-event HTTP/1.1\r\n", paddedJSON("{\"state\":\"playing\",\"reason\":\"\""));
}

kx::Bytes passthStreaming() {
  kx::Array devices;
  std::string frame;
  for (int i = 0;; ++i) {
    kx::Dictionary d;
    d.set("name", kx::Value("Meeting room " + std::to_string(i)));
    d.set("ip", kx::Value("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
    d.set("deviceId", kx::Value(std::string(32, char('a' + i % 26))));
    devices.push_back(kx::Value(std::move(d)));
    std::string body = kx::toJSON(kx::Value(kx::Dictionary{{"data", kx::Value(devices)}}));
    std::string next = "L[[[[[{\"manifestType\":10,\"manifestVer\":1}]]]]]LL[[[[[" + body + "]]]]]L";
    if (kx::toJSON(kx::Value(kx::Dictionary{{"data", kx::Value(next)}})).size() > kBodyBytes) break;
    frame = std::move(next);
  }
  return request("POST /corvex-streaming HTTP/1.1\r\n", kx::toJSON(kx::Value(kx::Dictionary{{"data", kx::Value(frame)}})));
}

struct Heard : ZWCorvexReverseSocketConnectionDelegate,
               ZWCorvexReverseSocketControlDelegate,
               ZWCorvexPassthReverseSocketDelegate,
               ZWCorvexPassthReverseSocketControlDelegate {
  int64_t messages = 0;
  void corvexReverseSocketReverseReply(ZWCorvexReverseSocket&, const std::optional<kx::Value>&) override {}
  void corvexReverseSocketPlayState(ZWCorvexReverseSocket&, ZWCorvexPlayState state) override {
    if (state == ZWCorvexPlayStatePlaying) ++messages;
  }
  void corvexPassthReverseSocketOfficeRemoteDeviceCastList(ZWCorvexPassthReverseSocket&, const kx::Value& list) override {
    if (list.isArray()) ++messages;
  }
};

// Kept out of line so that callgrind can count just this.
__attribute__((noinline)) void feedMessages(ZWCorvexBaseSocket& sock, const kx::Bytes& message) {
  for (int i = 0; i < kMessages; ++i) sock.takeApartForPacketFromData(message);
}

template <class Socket>
void receive(benchmark::State& state, const kx::Bytes& message) {
  kx::testing::ScopedSettingsRoot settings;  // the answers' client identity stays out of the user's settings
  const bool logging = state.range(0) != 0;
  ZWNLog::enableZWNLog(logging);
  ZWNLog::redirectZWNLogToTarget(std::make_shared<int>(0), nullptr);  // written lines are dropped
  auto heard = std::make_shared<Heard>();
  auto sock = std::make_shared<Socket>();
  sock->connectionDelegate = heard;
  sock->controlDelegate = heard;
  for (auto _ : state) {
    state.PauseTiming();
    sock->cleanAllParam();  // the unsent answers of the last round (nothing is connected)
    state.ResumeTiming();
    feedMessages(*sock, message);
  }
  if (heard->messages != int64_t(state.iterations()) * kMessages) state.SkipWithError("a message was not understood");
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
  state.SetBytesProcessed(int64_t(state.iterations()) * kMessages * int64_t(message.size()));
  sock.reset();
  ZWNLog::redirectZWNLogToTarget(nullptr, nullptr);
  ZWNLog::enableZWNLog(true);
}

void BM_PlayerEvent(benchmark::State& state) { receive<ZWCorvexReverseSocket>(state, playerEvent()); }
void BM_PassthStreaming(benchmark::State& state) { receive<ZWCorvexPassthReverseSocket>(state, passthStreaming()); }

BENCHMARK(BM_PlayerEvent)->Arg(0)->Arg(1)->ArgName("log")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassthStreaming)->Arg(0)->Arg(1)->ArgName("log")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
