#include "EnumerationSeries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::halvoren::server {
namespace {

class EnumerationSeriesTest : public ::testing::Test {
 protected:
  void Fill(uint32_t count, size_t nameBytes = 0) {
    for (uint32_t i = 0; i < count; ++i) {
      DisplayTable::Record record;
      record.primaryName = "display " + std::to_string(i) + std::string(nameBytes, 'x');
      table_->Update(UUID(i + 1, 2, 3, 4), record);
    }
  }

  // Takes chunks until the last one or until count were taken; answers how many came.
  size_t Take(EnumerationSeries& series, size_t count) {
    size_t taken = 0;
    bool last = false;
    while (taken < count && !last) {
      if (!series.NextCallback(last)) break;
      ++taken;
    }
    return taken;
  }

  const RefPtr<DisplayTable> table_{new DisplayTable};
  const std::shared_ptr<DirectoryCounters> counters_ = std::make_shared<DirectoryCounters>();
};

TEST_F(EnumerationSeriesTest, ASeriesCountsAsStartedThenCompletedOrAbandoned) {
  Fill(2500);
  {
    const RefPtr<EnumerationSeries> whole(new EnumerationSeries(table_.get(), UUID(), false, counters_));
    EXPECT_EQ(counters_->EnumerationsStarted(), 1u);
    EXPECT_EQ(Take(*whole, 10), 3u);
    EXPECT_EQ(counters_->EnumerationsCompleted(), 1u);
    bool last = false;
    whole->NextCallback(last);  // asked again after its end: still one completion
  }
  EXPECT_EQ(counters_->EnumerationsCompleted(), 1u);
  EXPECT_EQ(counters_->EnumerationsAbandoned(), 0u);
  uint64_t timed = 0;
  for (size_t bucket = 0; bucket <= DirectoryCounters::kDurationBounds.size(); ++bucket) {
    timed += counters_->DurationBucket(bucket);
  }
  EXPECT_EQ(timed, 1u);

  {
    // Its client went after the first chunk.
    const RefPtr<EnumerationSeries> cut(new EnumerationSeries(table_.get(), UUID(), true, counters_));
    EXPECT_EQ(Take(*cut, 1), 1u);
  }
  {
    // Never begun.
    const RefPtr<EnumerationSeries> unsent(new EnumerationSeries(table_.get(), UUID(), false, counters_));
  }
  EXPECT_EQ(counters_->EnumerationsStarted(), 3u);
  EXPECT_EQ(counters_->EnumerationsCompleted(), 1u);
  EXPECT_EQ(counters_->EnumerationsAbandoned(), 2u);
}

TEST_F(EnumerationSeriesTest, AViewOverrunByChangesIsAbandoned) {
  Fill(3000, 8192);
  {
    const RefPtr<EnumerationSeries> behind(new EnumerationSeries(table_.get(), UUID(), false, counters_));
    ASSERT_EQ(Take(*behind, 1), 1u);
    // Replaces everything the view has yet to read: it would have to keep far more than it may.
    for (uint32_t i = 1000; i < 3000; ++i) table_->Update(UUID(i + 1, 2, 3, 4), DisplayTable::Record{});
    bool last = false;
    EXPECT_FALSE(behind->NextCallback(last));
  }
  EXPECT_EQ(counters_->EnumerationsCompleted(), 0u);
  EXPECT_EQ(counters_->EnumerationsAbandoned(), 1u);
}

}  // namespace
}  // namespace quorvel::halvoren::server
