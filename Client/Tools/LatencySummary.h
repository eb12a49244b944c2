#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::halvoren::tools {

// Order statistics of a set of latencies, in milliseconds. Percentiles use the nearest
// rank: p50 of 1..100 is 50, p99 is 99; of a single sample every figure is that sample.
struct LatencySummary {
  uint64_t count = 0;
  double minMs = 0;
  double p50Ms = 0;
  double p90Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;

  // samples in nanoseconds, in any order (they are sorted here). All zero when empty.
  static LatencySummary Of(std::vector<uint64_t> samples);

  // {"min": , "p50": , "p90": , "p99": , "max": } in milliseconds.
  nlohmann::json ToJson() const;
};

}  // namespace quorvel::halvoren::tools
