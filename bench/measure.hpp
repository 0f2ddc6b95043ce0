#pragma once
// Small helpers the end-to-end benchmarks share.

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::bench {

// The median of the samples (the upper one of an even count).
inline double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it ("?" where it
// cannot be read): printed beside each figure, since the machine is shared.
inline std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(file >> one >> five >> fifteen)) return "?";
  return one + " " + five + " " + fifteen;
}

// Ends the benchmark with `what` when a step it needs failed.
inline void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace quillmere::bench
