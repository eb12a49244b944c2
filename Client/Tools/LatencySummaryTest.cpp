/*
 * Checks LatencySummary::Of against nearest-rank percentiles on a shuffled set of 1 to 100 ms, a
 * single sample, three samples and the empty set.
 */
#include "LatencySummary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quorvel::halvoren::tools {
namespace {

TEST(LatencySummaryTest, NearestRankPercentilesOfOneToAHundredMilliseconds) {
  std::vector<uint64_t> samples;
  for (uint64_t ms = 1; ms <= 100; ++ms) samples.push_back(ms * 1000000);
  // The fixed seed keeps the run repeatable. The shuffle shows that Of sorts the samples itself.
  std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
  const LatencySummary summary = LatencySummary::Of(samples);
  EXPECT_EQ(summary.count, 100u);
  EXPECT_DOUBLE_EQ(summary.minMs, 1);
  EXPECT_DOUBLE_EQ(summary.p50Ms, 50);
  EXPECT_DOUBLE_EQ(summary.p90Ms, 90);
  EXPECT_DOUBLE_EQ(summary.p99Ms, 99);
  EXPECT_DOUBLE_EQ(summary.maxMs, 100);
}

TEST(LatencySummaryTest, SmallSetsAndTheEmptySet) {
  const LatencySummary one = LatencySummary::Of({2500000});
  EXPECT_DOUBLE_EQ(one.minMs, 2.5);
  EXPECT_DOUBLE_EQ(one.p50Ms, 2.5);
  EXPECT_DOUBLE_EQ(one.p99Ms, 2.5);
  EXPECT_DOUBLE_EQ(one.maxMs, 2.5);
  const LatencySummary three = LatencySummary::Of({3000000, 1000000, 2000000});
  // Of three samples, p50 takes rank (150 + 99) / 100 = 2, which is 2 ms, and p90 takes rank 3,
  // which is 3 ms.
  EXPECT_DOUBLE_EQ(three.p50Ms, 2);
  EXPECT_DOUBLE_EQ(three.p90Ms, 3);
  const LatencySummary none = LatencySummary::Of({});
  EXPECT_EQ(none.count, 0u);
  EXPECT_DOUBLE_EQ(none.maxMs, 0);
  EXPECT_EQ(three.ToJson()["p50"], 2.0);
}

}  // namespace
}  // namespace quorvel::halvoren::tools
