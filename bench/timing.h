#pragma once
// Timing helpers shared by the benchmarks: one run's wall time and the
// median of several.
#include <algorithm>
#include <chrono>
#include <vector>

namespace pelko_bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace pelko_bench
