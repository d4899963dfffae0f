// The session cipher (encrypt then decrypt of one message) beside libsodium's
// own ChaCha20-Poly1305 (original 64-bit-nonce construction, detached tag) on
// the same sizes. Bytes/s counts the message once per encrypt+decrypt pair.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "crypto/ZWSslWrapperTool.h"

namespace {

void BM_SessionCipher(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(32, 0x42), nonce(8, 0x24), msg(n, 0x5A);
  ssl_chacha_ctx* enc = ssl_chacha_setup(key.data(), 32, nonce.data());
  ssl_chacha_ctx* dec = ssl_chacha_setup(key.data(), 32, nonce.data());
  uint8_t tag[16];
  for (auto _ : state) {
    if (ssl_chacha_encrypt(enc, msg.data(), static_cast<int32_t>(n), tag, 16) != 0) state.SkipWithError("encrypt");
    if (ssl_chacha_decrypt(dec, msg.data(), static_cast<int32_t>(n), tag) != 0) state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  ssl_chacha_cleanup(enc);
  ssl_chacha_cleanup(dec);
}

void BM_LibsodiumChaCha20Poly1305(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(32, 0x42), nonce(8, 0x24), msg(n, 0x5A), out(n);
  uint8_t tag[16];
  unsigned long long tagLen = 0;
  uint64_t counter = 0;
  for (auto _ : state) {
    // A fresh nonce per message, as a real user of the construction must.
    ++counter;
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    crypto_aead_chacha20poly1305_encrypt_detached(out.data(), tag, &tagLen, msg.data(), n, nullptr, 0, nullptr,
                                                  nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_decrypt_detached(msg.data(), nullptr, out.data(), n, tag, nullptr, 0,
                                                      nonce.data(), key.data()) != 0)
      state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

BENCHMARK(BM_SessionCipher)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_LibsodiumChaCha20Poly1305)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
