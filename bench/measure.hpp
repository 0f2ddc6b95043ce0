#pragma once
// Small helpers the end-to-end benchmarks share.

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quillmere::bench {

// The median of the samples (the upper one of an even count).
inline double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ends the benchmark with `what` when a step it needs failed.
inline void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace quillmere::bench
