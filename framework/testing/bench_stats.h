#pragma once
// Small statistics the benchmarks report beside Google Benchmark's own figures.
#include <algorithm>
#include <chrono>
#include <vector>

namespace kx::testing {

inline double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The p-quantile (0 … 1) of the values, nearest rank; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace kx::testing
