/*
 * Sorts the samples once, then reads the minimum, the maximum and the nearest-rank percentiles off
 * the sorted vector, turning each from nanoseconds into milliseconds.
 */
#include "LatencySummary.h"

#include <algorithm>

namespace quorvel::halvoren::tools {
namespace {

double Milliseconds(uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

// The sample at the nearest rank of percent among the sorted samples (not empty).
uint64_t Rank(const std::vector<uint64_t>& sorted, uint32_t percent) {
  // A rounded-up n * percent / 100. For three samples, p90 is (300 * 90 / 100 + 99) / 100 = 3,
  // which is the last sample. The max with 1 matters only for a percent of 0.
  const size_t rank = (sorted.size() * percent + 99) / 100;
  return sorted[std::max<size_t>(rank, 1) - 1];
}

}  // namespace

LatencySummary LatencySummary::Of(std::vector<uint64_t> samples) {
  LatencySummary summary;
  // An empty set returns all zeros, so Rank is never called on an empty vector.
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.count = samples.size();
  summary.minMs = Milliseconds(samples.front());
  summary.p50Ms = Milliseconds(Rank(samples, 50));
  summary.p90Ms = Milliseconds(Rank(samples, 90));
  summary.p99Ms = Milliseconds(Rank(samples, 99));
  summary.maxMs = Milliseconds(samples.back());
  return summary;
}

nlohmann::json LatencySummary::ToJson() const {
  return {{"min", minMs}, {"p50", p50Ms}, {"p90", p90Ms}, {"p99", p99Ms}, {"max", maxMs}};
}

}  // namespace quorvel::halvoren::tools
