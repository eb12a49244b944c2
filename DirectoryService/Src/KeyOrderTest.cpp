#include "KeyOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::halvoren::server {
namespace {

// Ids that differ in every field, so that ordering by each field is exercised.
UUID IdOf(uint32_t n) {
  return UUID(n >> 6, static_cast<uint16_t>(n >> 3 & 7), static_cast<uint16_t>(n & 7),
              uint64_t{n} * 0x9E3779B97F4A7C15ull);
}

std::vector<UUID> Walk(KeyOrder::Cursor cursor) {
  std::vector<UUID> ids;
  for (; !cursor.AtEnd(); cursor.Advance()) ids.push_back(cursor.Id());
  return ids;
}

std::vector<UUID> WalkFrom(const std::set<UUID>& model, std::set<UUID>::const_iterator from) {
  return std::vector<UUID>(from, model.end());
}

// The order walks as the set does, from its start and past any id.
void ExpectSameAs(const KeyOrder& order, const std::set<UUID>& model,
                  const std::vector<UUID>& probes) {
  ASSERT_EQ(order.Size(), model.size());
  ASSERT_EQ(Walk(order.Begin()), WalkFrom(model, model.begin()));
  for (const UUID& probe : probes) {
    ASSERT_EQ(Walk(order.UpperBound(probe)), WalkFrom(model, model.upper_bound(probe)))
        << probe.ToString();
  }
  // And from any position, as the status page's pages start.
  for (const size_t position : {size_t{0}, model.size() / 3, model.size() / 2,
                                model.empty() ? size_t{0} : model.size() - 1, model.size(),
                                model.size() + 5}) {
    const auto from = position >= model.size()
                          ? model.end()
                          : std::next(model.begin(), static_cast<std::ptrdiff_t>(position));
    ASSERT_EQ(Walk(order.At(position)), WalkFrom(model, from)) << "position " << position;
  }
}

TEST(KeyOrderTest, AnEmptyOrderWalksNothing) {
  KeyOrder order;
  EXPECT_TRUE(order.Begin().AtEnd());
  EXPECT_TRUE(order.UpperBound(IdOf(1)).AtEnd());
  EXPECT_EQ(order.RemoveIf([](const UUID&) { return true; }), 0u);
  EXPECT_EQ(order.Size(), 0u);
}

// How ids arrive decides how runs split; each way the order stays sorted, and the runs
// stay at least as full as the way promises.
struct ArrivalCase {
  const char* name;
  std::function<std::vector<uint32_t>(uint32_t)> arrivals;
  double minimumFill;  // of the runs, when all have arrived: a half, unless ids only increase
};

class KeyOrderArrivalTest : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(KeyOrderArrivalTest, WalksInOrderWithRunsFilledAsPromised) {
  constexpr uint32_t kCount = 5000;
  KeyOrder order;
  std::set<UUID> model;
  for (uint32_t n : GetParam().arrivals(kCount)) {
    order.Insert(IdOf(n));
    model.insert(IdOf(n));
  }
  std::vector<UUID> probes;
  for (uint32_t n = 0; n <= kCount * 2; n += 97) probes.push_back(IdOf(n));
  probes.push_back(UUID());
  probes.push_back(UUID(~0u, 0xffff, 0xffff, ~uint64_t{0}));
  ExpectSameAs(order, model, probes);
  const double fill =
      static_cast<double>(kCount) / static_cast<double>(order.Runs() * KeyOrder::kRunKeys);
  EXPECT_GE(fill, GetParam().minimumFill);
}

std::vector<uint32_t> Increasing(uint32_t count) {
  std::vector<uint32_t> arrivals(count);
  for (uint32_t i = 0; i < count; ++i) arrivals[i] = 2 * i;
  return arrivals;
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, KeyOrderArrivalTest,
    ::testing::Values(ArrivalCase{"Increasing", Increasing, 0.98},
                      ArrivalCase{"Decreasing",
                                  [](uint32_t count) {
                                    std::vector<uint32_t> arrivals = Increasing(count);
                                    std::reverse(arrivals.begin(), arrivals.end());
                                    return arrivals;
                                  },
                                  0.49},
                      // Increasing within each of a few ranges, the ranges interleaved: every
                      // insert lands past the end of a run in the middle of the order.
                      ArrivalCase{"InterleavedIncreasingRanges",
                                  [](uint32_t count) {
                                    std::vector<uint32_t> arrivals;
                                    for (uint32_t i = 0; i < count / 5; ++i) {
                                      for (uint32_t range = 0; range < 5; ++range) {
                                        arrivals.push_back(range * 2 * count + i);
                                      }
                                    }
                                    return arrivals;
                                  },
                                  0.49},
                      // Decreasing into a gap between two full runs.
                      ArrivalCase{"DecreasingIntoAGap",
                                  [](uint32_t count) {
                                    std::vector<uint32_t> arrivals;
                                    for (uint32_t i = 0; i < count / 2; ++i) arrivals.push_back(i);
                                    for (uint32_t i = 0; i < count / 2; ++i) {
                                      arrivals.push_back(3 * count - i);
                                    }
                                    return arrivals;
                                  },
                                  0.49},
                      ArrivalCase{"Random",
                                  [](uint32_t count) {
                                    std::vector<uint32_t> arrivals = Increasing(count);
                                    std::shuffle(arrivals.begin(), arrivals.end(), std::mt19937(3));
                                    return arrivals;
                                  },
                                  0.49}),
    [](const ::testing::TestParamInfo<ArrivalCase>& testCase) {
      return std::string(testCase.param.name);
    });

// Random inserts and removal passes against a std::set; the passes hear of each id ahead.
TEST(KeyOrderTest, AgreesWithASetThroughInsertsAndRemovalPasses) {
  KeyOrder order;
  std::set<UUID> model;
  std::mt19937 random(20261213);
  std::vector<UUID> probes;
  for (uint32_t n = 0; n < 20000; n += 37) probes.push_back(IdOf(n));
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const UUID id = IdOf(random() % 20000);
      if (model.insert(id).second) order.Insert(id);
    }
    // Removes a share that varies by round, from nearly nothing to nearly everything.
    const uint32_t share = static_cast<uint32_t>(round * 5);
    const std::vector<UUID> before(model.begin(), model.end());
    std::vector<UUID> asked;
    std::vector<UUID> heard;
    const size_t removed = order.RemoveIf(
        [&](const UUID& id) {
          // Heard of before being asked about, and as far ahead as promised.
          EXPECT_GE(heard.size(),
                    std::min(asked.size() + 1 + KeyOrder::kUpcomingAhead, before.size()));
          asked.push_back(id);
          if (random() % 100 >= share) return false;
          model.erase(id);
          return true;
        },
        [&](const UUID& id) { heard.push_back(id); });
    EXPECT_EQ(asked, before);
    EXPECT_EQ(heard, before);
    EXPECT_EQ(removed, before.size() - model.size());
    ExpectSameAs(order, model, probes);
    if (HasFailure()) return;
  }
}

// When remove throws, the ids it said to remove are gone, the one it was asked about and
// every later one stay, and the order is whole for what comes next.
TEST(KeyOrderTest, ARemovalPassCutShortKeepsWhatItWasNotToldToRemove) {
  KeyOrder order;
  std::set<UUID> model;
  for (uint32_t n = 0; n < 1000; ++n) {
    order.Insert(IdOf(n * 3));
    model.insert(IdOf(n * 3));
  }
  const std::vector<UUID> all(model.begin(), model.end());
  size_t asked = 0;
  EXPECT_THROW(order.RemoveIf([&](const UUID&) {
    if (++asked == 700) throw std::runtime_error("stop");
    return asked % 2 == 0;  // every second one of the first 699
  }),
               std::runtime_error);
  for (size_t i = 0; i < 699; ++i) {
    if ((i + 1) % 2 == 0) model.erase(all[i]);
  }
  std::vector<UUID> probes(all.begin(), all.end());
  ExpectSameAs(order, model, probes);
  order.Insert(IdOf(1));
  model.insert(IdOf(1));
  ExpectSameAs(order, model, probes);
}

// Removal passes that leave runs nearly empty merge them: what the ids cost follows their
// number, not how many there once were.
TEST(KeyOrderTest, PassesThatThinTheOrderOutMergeItsRuns) {
  constexpr uint32_t kCount = 60000;
  KeyOrder order;
  for (uint32_t n = 0; n < kCount; ++n) order.Insert(IdOf(n));
  const size_t fullRuns = order.Runs();
  // Keeps one id in 50, then one in 4 of those.
  uint32_t index = 0;
  order.RemoveIf([&](const UUID&) { return index++ % 50 != 0; });
  EXPECT_EQ(order.Size(), kCount / 50);
  EXPECT_LE(order.Runs(), (order.Size() + KeyOrder::kRunKeys / 4) / (KeyOrder::kRunKeys / 4));
  index = 0;
  order.RemoveIf([&](const UUID&) { return index++ % 4 != 0; });
  EXPECT_EQ(order.Size(), kCount / 200);
  EXPECT_LE(order.Runs(), (order.Size() + KeyOrder::kRunKeys / 4) / (KeyOrder::kRunKeys / 4));
  EXPECT_LT(order.Runs(), fullRuns / 20);
  std::vector<UUID> expected;
  for (uint32_t n = 0; n < kCount; n += 200) expected.push_back(IdOf(n));
  EXPECT_EQ(Walk(order.Begin()), expected);
}

}  // namespace
}  // namespace quorvel::halvoren::server
