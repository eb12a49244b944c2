#include "Clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvel {
namespace {

// The coarse reading is the wall clock as of the last tick: never ahead of the precise one,
// and behind it by no more than a tick (bounded loosely here: a sanitizer or a busy machine
// may stall the thread between the readings).
TEST(ClockTest, CoarseWallClockIsNeverAheadAndOnlyATickBehind) {
  SystemClock clock;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t coarse = clock.CoarseNowUtcMs();
    const uint64_t precise = clock.NowUtcMs();
    ASSERT_LE(coarse, precise) << "reading " << i;
    ASSERT_LT(precise - coarse, 1000u) << "reading " << i;
  }
}

// A test's clock drives the coarse reading too, so that tests of the idle purge keep
// steering the stamps they check.
TEST(ClockTest, AnOverridingClockAnswersTheCoarseReadingWithItsOwnTime) {
  struct FixedClock : IClock {
    uint64_t NowUtcMs() override { return 1234567; }
    int64_t NowLocalMs() override { return 0; }
    uint64_t TickCountMs() override { return 0; }
  } fixed;
  const uint64_t before = CoarseNowUtcMs();
  {
    ScopedClockOverride override(fixed);
    EXPECT_EQ(1234567u, CoarseNowUtcMs());
  }
  EXPECT_GE(CoarseNowUtcMs(), before) << "the system clock is back";
}

}  // namespace
}  // namespace quorvel
