// Replays a fuzz target's seed corpus, then a deterministic stream of mutations
// of it, so every fuzz target also runs as an ordinary test under the normal
// (and sanitizer) builds. libFuzzer builds use their own main instead.
//
// Every argument must name an input file or a folder holding at least one: a
// misspelt or missing corpus would otherwise replay nothing but the empty input
// and pass. Only a folder's visible regular files are inputs: a placeholder
// such as .gitkeep that keeps an empty folder in git seeds nothing.
//
// A target that finds a fault aborts; the replay then says which input it was
// on (a seed by name, or which mutation of which seed), so a failing test
// tells whether the committed seeds catch the fault or only the mutations do.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
};

// What the target is running on, kept as ready text for the abort handler
// (which may only write).
char g_current[512];

// round: which mutation of the seed; none (-1) for the seed itself.
void setCurrent(const std::string& seed, int round) {
  if (round < 0)
    std::snprintf(g_current, sizeof g_current, "fuzz replay: the target stopped on seed %s\n", seed.c_str());
  else
    std::snprintf(g_current, sizeof g_current, "fuzz replay: the target stopped on mutation %d (of seed %s)\n",
                  round, seed.c_str());
}

void onAbort(int sig) {
  ssize_t written = write(STDERR_FILENO, g_current, std::strlen(g_current));
  (void)written;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "fuzz replay: no corpus given (usage: %s CORPUS-FOLDER-OR-FILE...)\n", argv[0]);
    return 2;
  }
  std::vector<Seed> seeds;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      size_t found = 0;
      for (auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
        seeds.push_back({e.path().filename().string(), readFile(e.path())});
        ++found;
      }
      if (ec || found == 0) {
        std::fprintf(stderr, "fuzz replay: corpus folder %s holds no input%s%s\n", argv[i], ec ? ": " : "",
                     ec ? ec.message().c_str() : "");
        return 2;
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      seeds.push_back({p.filename().string(), readFile(p)});
    } else {
      std::fprintf(stderr, "fuzz replay: corpus %s does not exist\n", argv[i]);
      return 2;
    }
  }
  seeds.push_back({"(the empty input)", {}});
  std::signal(SIGABRT, onAbort);
  for (auto& s : seeds) {
    setCurrent(s.name, -1);
    LLVMFuzzerTestOneInput(s.bytes.data(), s.bytes.size());
  }

  std::mt19937 rng(12345);
  const int rounds = 4000;
  for (int r = 0; r < rounds; ++r) {
    const Seed& seed = seeds[rng() % seeds.size()];
    std::vector<uint8_t> in = seed.bytes;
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
    setCurrent(seed.name, r);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("replayed %zu seeds and %d mutations\n", seeds.size(), rounds);
  return 0;
}
