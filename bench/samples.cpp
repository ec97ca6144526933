#include "samples.h"

#include <algorithm>
#include <cmath>

namespace kepbench {

namespace {

double Micros(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The smallest sample that at least `fraction` of all samples do not exceed.
int64_t Rank(const std::vector<int64_t>& sorted, double fraction) {
  const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

Percentiles Summarize(std::vector<int64_t> delaysNs) {
  if (delaysNs.empty()) return {};
  std::sort(delaysNs.begin(), delaysNs.end());
  return {Micros(Rank(delaysNs, 0.50)), Micros(Rank(delaysNs, 0.99)), Micros(delaysNs.back())};
}

}  // namespace kepbench
