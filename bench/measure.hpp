#pragma once
// Small helpers the end-to-end benchmarks share.

#include <cstdlib>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quillmere::bench {

// The median of the samples (the upper one of an even count).
inline double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The sample at quantile q (0..1) of the samples: 0.99 gives the p99.
inline double quantile_us(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The machine's one-minute load average, printed beside every figure.
inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Ends the benchmark with `what` when a step it needs failed.
inline void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace quillmere::bench
