// What the mirror packet path costs per picture, after the encoder: the frame
// packet (header and copy), the partial AES-128-CBC of a key frame, and the
// hand-over to the video socket with its write to a loopback peer that drains
// at once. Payload sizes are those of 1920 x 1080 pictures at our bit rates
// (a P picture of about 40 kB, a key frame of about 300 kB).
//
// Run: build/framework/kxbench_mirror_bench --benchmark_repetitions=3
//      --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "crypto/pairing_settings.h"
#include "mirror/ZWMirrorStreamSender.h"

namespace {

kx::Bytes payload(size_t size) {
  std::mt19937 rng(7);
  kx::Bytes b(size);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[0] = static_cast<uint8_t>((size - 4) >> 24);
  b[1] = static_cast<uint8_t>((size - 4) >> 16);
  b[2] = static_cast<uint8_t>((size - 4) >> 8);
  b[3] = static_cast<uint8_t>(size - 4);
  b[4] = 0x65;
  return b;
}

void BM_FramePacket(benchmark::State& state) {
  kx::Bytes p = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(CorvexMirrorFramePacket::build(p, 1765700000.25));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FramePacket)->Arg(40000)->Arg(300000);

void BM_KeyFrameEncrypt(benchmark::State& state) {
  auto session = KeyFrameAesSession::make(kZWCorvexClientAgent(), "1765700000");
  kx::Bytes p = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ZWKeyFramesEncryTool::keyFramesEncry(p, session.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyFrameEncrypt)->Arg(300000);

struct DrainingPeer : ZWCorvexVideoSocketDelegate {
  std::atomic<bool> connected{false};
  void corvexVideoSocketConnectSucceedToHost(ZWCorvexVideoSocket&, const std::string&, uint16_t) override {
    connected = true;
  }
  void corvexVideoSocketDisconnect(ZWCorvexVideoSocket&) override {}
  void corvexVideoSocketOnError(ZWCorvexVideoSocket&, const kx::Error&) override {}
};

// The encoder queue's whole share per picture: packet, encryption when key,
// counting and hand-over; the wait for the write keeps the queue at one.
void BM_SendPictureOverLoopback(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto delegate = std::make_shared<DrainingPeer>();
  std::shared_ptr<ZWCorvexVideoSocket> video;
  kx::RunLoop::main().sync([&] {
    video = ZWCorvexVideoSocket::create(delegate);
    video->connectToServerWithIp("127.0.0.1", ntohs(a.sin_port));
  });
  int peer = ::accept(listener, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<uint8_t> buf(1 << 20);
    while (!stop && ::read(peer, buf.data(), buf.size()) > 0) {
    }
  });
  while (!delegate->connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ZWMirrorStreamSender sender(video, nullptr);
  sender.setKeyFrameSession(KeyFrameAesSession::make(kZWCorvexClientAgent(), "1765700000"));
  const bool key = state.range(1) != 0;
  kx::Bytes p = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    sender.gotEncodedData(p, key);
    while (video->cacheByteNumber() != 0) std::this_thread::yield();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  kx::RunLoop::main().sync([&] { video->disconnectSocket(); });
  stop = true;
  ::shutdown(peer, SHUT_RDWR);
  drain.join();
  ::close(peer);
  ::close(listener);
  kx::RunLoop::main().sync([&] { video.reset(); });
}
BENCHMARK(BM_SendPictureOverLoopback)->Args({40000, 0})->Args({300000, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
