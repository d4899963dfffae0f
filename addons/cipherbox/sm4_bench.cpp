// SM4 throughput of the add-on's cipher, per call as JavaScript makes them
// (key schedule, padding, result block) for small and large messages.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "cipherbox/sm4.h"

// Decryption runs are fed a ciphertext made once before the timed loop. Each iteration sets type,
// key and IV again, because every call wipes them. The result block is freed inside the loop, so
// allocation is part of the measured cost.
static void BM_Sm4(benchmark::State& state, sm4::Type type, bool decrypting) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string key(16, 'k'), iv(16, 'i');
  std::string input(length, 'p');
  sm4 c;
  if (decrypting) {
    c.setType(type);
    c.setKey(key);
    c.setIv(iv);
    input = c.encrypt(input);
  }
  for (auto _ : state) {
    c.setType(type);
    c.setKey(key);
    c.setIv(iv);
    uint8_t* out = nullptr;
    size_t n = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(input.data());
    bool ok = decrypting ? c.decrypt(in, input.size(), &out, &n) : c.encrypt(in, input.size(), &out, &n);
    benchmark::DoNotOptimize(ok);
    std::free(out);
  }
  // Throughput counts the plaintext length, not the padded ciphertext length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

// Sizes are 64 bytes and 1 << 20 = 1,048,576 bytes; only CBC is measured in both directions.
BENCHMARK_CAPTURE(BM_Sm4, cbc_encrypt, sm4::CBC, false)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Sm4, cbc_decrypt, sm4::CBC, true)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Sm4, ecb_encrypt, sm4::ECB, false)->Arg(64)->Arg(1 << 20);

BENCHMARK_MAIN();
