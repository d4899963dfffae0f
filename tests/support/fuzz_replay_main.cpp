// Replays a fuzz target's seed corpus, then a deterministic stream of mutations
// of it, so every fuzz target also runs as an ordinary test under the normal
// (and sanitizer) builds. libFuzzer builds use their own main instead.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (auto& e : std::filesystem::directory_iterator(p)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  seeds.push_back({});
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  std::mt19937 rng(12345);
  const int rounds = 4000;
  for (int r = 0; r < rounds; ++r) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 5) {
        case 0: if (!in.empty()) in[rng() % in.size()] = static_cast<uint8_t>(rng()); break;
        case 1: in.insert(in.begin() + (in.empty() ? 0 : rng() % in.size()), static_cast<uint8_t>(rng())); break;
        case 2: if (!in.empty()) in.erase(in.begin() + rng() % in.size()); break;
        case 3: if (!in.empty()) in.resize(rng() % in.size()); break;
        case 4: if (!in.empty()) { auto pos = rng() % in.size(); in.insert(in.begin() + pos, in.begin(), in.begin() + (rng() % (in.size() - pos + 1)) % 64); } break;
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("replayed %zu seeds and %d mutations\n", seeds.size(), rounds);
  return 0;
}
