#pragma once
// Timing helpers shared by the benchmarks: one run's wall time, the median
// of several, and the two sides of a round taken in turn.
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

// Runs the two sides of round `round`, ours first in even rounds and the
// peer first in odd ones, so neither side always meets the colder cache or
// the busier machine.
template <class Ours, class Peer>
void in_turn(int round, Ours&& ours, Peer&& peer) {
  if (round % 2 == 0) {
    ours();
    peer();
  } else {
    peer();
    ours();
  }
}

}  // namespace pelko_bench
