/*
 * Tests DisplayTable through its public operations: how a view splits the table into batches and
 * marks the last one, the key order taken from the ids' text, and the snapshot a view keeps while
 * entries are updated, inserted and removed between batches. Further tests cover a view overrun by
 * its kept bytes, removals reported in key order, and a purge that reads the clock under the lock.
 * Helpers build tables of numbered displays and drain a view into a ViewContents. Most view tests
 * read one batch, change the table, then read on, because only changes made while a view is
 * part-read make it keep old records.
 */
#include "DisplayTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "TestSupport.h"

namespace quorvel::halvoren::server {
namespace {

// n goes in the first field and the rest stay zero, so a larger n sorts later; the ids 10, 20, ...
// of TableOf come out in that order.
UUID Id(uint32_t n) { return UUID(n, 0, 0, 0); }

// The padding fills secondaryName with 's' characters, which makes each record large enough to
// reach the kept-bytes bound with a few thousand entries.
DisplayTable::Record Display(const std::string& name, size_t padding = 0) {
  DisplayTable::Record record;
  record.primaryName = name;
  record.secondaryName = std::string(padding, 's');
  return record;
}

// Everything a view gives, batch by batch: the primary names and the batch sizes. False
// when the view was overrun.
struct ViewContents {
  std::vector<std::string> names;
  std::vector<size_t> batches;
  std::vector<bool> lastFlags;
};

// Calls Read until a batch comes marked last. It returns false as soon as Read does, and contents
// then holds only what the earlier batches gave.
bool ReadAll(DisplayTable::View& view, size_t batchSize, ViewContents& contents) {
  for (;;) {
    bool last = false;
    const bool read = view.Read(batchSize, [&](const DisplayTable::View::Batch& batch) {
      for (const DisplayTable::Entry* entry : batch.entries) contents.names.push_back(entry->second.primaryName);
      contents.batches.push_back(batch.entries.size());
      contents.lastFlags.push_back(batch.last);
      // The flag is copied out because a Batch is valid only during the call that receives it.
      last = batch.last;
    });
    if (!read) return false;
    if (last) return true;
  }
}

// Ids 10, 20, ..., count * 10, named "d10", "d20", ...; the gaps leave room to insert ids such as
// 5 or 35 before and between them.
RefPtr<DisplayTable> TableOf(uint32_t count) {
  RefPtr<DisplayTable> table(new DisplayTable);
  for (uint32_t i = 1; i <= count; ++i) table->Update(Id(i * 10), Display("d" + std::to_string(i * 10)));
  return table;
}

struct BatchCase {
  uint32_t entries;
  std::vector<size_t> batches;
};

class DisplayTableBatchTest : public ::testing::TestWithParam<BatchCase> {};

// With batches of 1000, an empty table still yields one empty batch marked last, and 2500 entries
// yield 1000, 1000 and 500.
TEST_P(DisplayTableBatchTest, BatchesOfAtMostTheSizeAskedWithOnlyTheFinalOneLast) {
  const RefPtr<DisplayTable> table = TableOf(GetParam().entries);
  const RefPtr<DisplayTable::View> view = table->OpenView();
  ViewContents contents;
  ASSERT_TRUE(ReadAll(*view, 1000, contents));
  EXPECT_EQ(contents.batches, GetParam().batches);
  // Every flag is false except the one on the final batch.
  std::vector<bool> expectedLast(GetParam().batches.size(), false);
  expectedLast.back() = true;
  EXPECT_EQ(contents.lastFlags, expectedLast);
  EXPECT_EQ(contents.names.size(), GetParam().entries);
}

// The cases are empty, one entry, exactly one full batch, one entry over it, and a partial third
// batch.
INSTANTIATE_TEST_SUITE_P(Sizes, DisplayTableBatchTest,
                         ::testing::Values(BatchCase{0, {0}}, BatchCase{1, {1}},
                                           BatchCase{1000, {1000}}, BatchCase{1001, {1000, 1}},
                                           BatchCase{2500, {1000, 1000, 500}}),
                         [](const ::testing::TestParamInfo<BatchCase>& testCase) {
                           return "Entries" + std::to_string(testCase.param.entries);
                         });

TEST(DisplayTableTest, EntriesComeInTheOrderOfTheirIdsText) {
  RefPtr<DisplayTable> table(new DisplayTable);
  // Little-endian bytes would put the first before the second; the text does not.
  const UUID first("00000100-0000-0000-0000-000000000000");
  const UUID second("00000001-ffff-0000-0000-000000000000");
  const UUID third("00000100-0000-0000-0000-000000000001");
  // The ids are inserted out of order, so any order that is read back comes from the table.
  for (const UUID* id : {&third, &first, &second}) table->Update(*id, Display(id->ToString()));
  ViewContents contents;
  // Batches of 2 make the expected order run across a batch boundary.
  ASSERT_TRUE(ReadAll(*table->OpenView(), 2, contents));
  const std::vector<std::string> expected = {second.ToString(), first.ToString(), third.ToString()};
  EXPECT_EQ(contents.names, expected);
}

// What changes after a view was opened, and where (ahead of what it has read or behind).
struct ChangeCase {
  const char* name;
  std::function<void(DisplayTable&)> change;
  std::vector<std::string> expected;  // the names the view gives
};

class DisplayTableViewTest : public ::testing::TestWithParam<ChangeCase> {};

// The view reads the first batch (d10, d20), then the table changes, then the view reads on.
TEST_P(DisplayTableViewTest, ShowsTheTableAsItWasWhenOpened) {
  const RefPtr<DisplayTable> table = TableOf(5);  // d10 .. d50
  const RefPtr<DisplayTable::View> view = table->OpenView();
  ViewContents contents;
  // The first batch holds d10 and d20, so ids 5 and 10 now lie behind the view and ids 30 to 50
  // lie ahead of it.
  ASSERT_TRUE(view->Read(2, [&](const DisplayTable::View::Batch& batch) {
    for (const DisplayTable::Entry* entry : batch.entries) contents.names.push_back(entry->second.primaryName);
  }));
  GetParam().change(*table);
  // Reading resumes after id 20, and the names it gives are appended to the two already read.
  ASSERT_TRUE(ReadAll(*view, 2, contents));
  EXPECT_EQ(contents.names, GetParam().expected);

  // A view opened now sees the changes.
  ViewContents now;
  // A fresh view matches Size after the change, for example 6 after InsertAhead and 0 after
  // RemoveEverything.
  ASSERT_TRUE(ReadAll(*table->OpenView(), 1000, now));
  EXPECT_EQ(now.names.size(), table->Size());
}

// Every case expects the table as opened: inserts stay hidden, and replaced or removed entries
// keep their old names.
const std::vector<std::string> kAsOpened = {"d10", "d20", "d30", "d40", "d50"};

INSTANTIATE_TEST_SUITE_P(
    Changes, DisplayTableViewTest,
    ::testing::Values(
        ChangeCase{"UpdateAhead", [](DisplayTable& table) { table.Update(Id(40), Display("new")); }, kAsOpened},
        ChangeCase{"UpdateBehind", [](DisplayTable& table) { table.Update(Id(10), Display("new")); }, kAsOpened},
        ChangeCase{"UpdateAheadTwice",
                   [](DisplayTable& table) {
                     table.Update(Id(30), Display("new"));
                     // The second update replaces an entry that the first update already wrote, so
                     // the view must still give the record from before both, d30.
                     table.Update(Id(30), Display("newer"));
                   },
                   kAsOpened},
        ChangeCase{"InsertAhead", [](DisplayTable& table) { table.Update(Id(35), Display("new")); }, kAsOpened},
        ChangeCase{"InsertBehind", [](DisplayTable& table) { table.Update(Id(5), Display("new")); }, kAsOpened},
        ChangeCase{"RemoveAhead",
                   [](DisplayTable& table) {
                     table.RemoveIf([](const DisplayTable::Record& record) { return record.primaryName == "d40"; },
                                [](const DisplayTable::Entry&) {});
                   },
                   kAsOpened},
        ChangeCase{"RemoveAheadAndInsertAgain",
                   [](DisplayTable& table) {
                     table.RemoveIf([](const DisplayTable::Record& record) { return record.primaryName == "d50"; },
                                [](const DisplayTable::Entry&) {});
                     // The reinserted entry is written by a later change than the view's, so the
                     // view still gives the kept d50.
                     table.Update(Id(50), Display("again"));
                   },
                   kAsOpened},
        ChangeCase{"RemoveEverything",
                   [](DisplayTable& table) {
                     table.RemoveIf([](const DisplayTable::Record&) { return true; },
                                [](const DisplayTable::Entry&) {});
                   },
                   kAsOpened}),
    [](const ::testing::TestParamInfo<ChangeCase>& testCase) { return std::string(testCase.param.name); });

TEST(DisplayTableTest, ViewThatWouldKeepTooMuchIsOverrunAndEndsWithoutItsLastBatch) {
  constexpr size_t kPadding = 1000;
  // 4 << 20 is 4,194,304 bytes, and with 1000-byte paddings that gives 4194 + 100 = 4294 entries.
  // Keeping all of them would exceed the bound.
  constexpr uint32_t kEntries = DisplayTable::MaxKeptBytesPerView / kPadding + 100;
  RefPtr<DisplayTable> table(new DisplayTable);
  for (uint32_t i = 0; i < kEntries; ++i) table->Update(Id(i), Display("old", kPadding));
  const RefPtr<DisplayTable::View> view = table->OpenView();
  ViewContents contents;
  // After a batch of 10, about 4284 entries are unread, and replacing all of them would mean
  // keeping more than the bound.
  ASSERT_TRUE(view->Read(10, [&](const DisplayTable::View::Batch&) {}));
  for (uint32_t i = 0; i < kEntries; ++i) table->Update(Id(i), Display("new", kPadding));

  // The first Read after the overrun fails, so the view hands over nothing more.
  EXPECT_FALSE(ReadAll(*view, 1000, contents));
  EXPECT_TRUE(contents.names.empty());
}

TEST(DisplayTableTest, ChangesToEntriesAlreadyReadCostTheViewNothing) {
  constexpr size_t kPadding = 1000;
  constexpr uint32_t kEntries = DisplayTable::MaxKeptBytesPerView / kPadding + 100;
  RefPtr<DisplayTable> table(new DisplayTable);
  for (uint32_t i = 0; i < kEntries; ++i) table->Update(Id(i), Display("old", kPadding));
  table->Update(Id(kEntries), Display("final"));
  const RefPtr<DisplayTable::View> view = table->OpenView();
  // The single batch reads every padded entry, leaving only Id(kEntries), "final", unread.
  ASSERT_TRUE(view->Read(kEntries, [&](const DisplayTable::View::Batch&) {}));
  // These replace only entries the view has already read, so nothing is kept and the view is not
  // overrun.
  for (uint32_t i = 0; i < kEntries; ++i) table->Update(Id(i), Display("new", kPadding));

  ViewContents contents;
  ASSERT_TRUE(ReadAll(*view, 1000, contents));
  EXPECT_EQ(contents.names, std::vector<std::string>{"final"});
}

TEST(DisplayTableTest, ViewsOpenedAtDifferentMomentsEachKeepTheirOwn) {
  const RefPtr<DisplayTable> table = TableOf(3);  // d10 d20 d30
  // early is opened before "second" is written, and late between "second" and "third". When each
  // record is replaced, the view still owed that entry keeps the replaced record.
  const RefPtr<DisplayTable::View> early = table->OpenView();
  table->Update(Id(20), Display("second"));
  const RefPtr<DisplayTable::View> late = table->OpenView();
  table->Update(Id(20), Display("third"));

  ViewContents earlyContents;
  ViewContents lateContents;
  ASSERT_TRUE(ReadAll(*early, 1000, earlyContents));
  ASSERT_TRUE(ReadAll(*late, 1000, lateContents));
  EXPECT_EQ(earlyContents.names, (std::vector<std::string>{"d10", "d20", "d30"}));
  EXPECT_EQ(lateContents.names, (std::vector<std::string>{"d10", "second", "d30"}));
}

// Ids spread over every field, added in a shuffled order, so that the order of the ids and
// the places of their entries have nothing in common.
std::vector<UUID> ShuffledIds(uint32_t count, uint32_t seed) {
  // The random first field scatters the ids. The last field, i shifted left by 20, keeps every id
  // distinct whatever the random values are.
  std::vector<UUID> ids;
  std::mt19937 random(seed);
  for (uint32_t i = 0; i < count; ++i) {
    ids.push_back(
        UUID(static_cast<uint32_t>(random()), static_cast<uint16_t>(i), 0x4c7a, uint64_t{i} << 20));
  }
  return ids;
}

TEST(DisplayTableTest, RemovalsAreToldInKeyOrderAndTheRestStaysFoundAndInOrder) {
  const std::vector<UUID> ids = ShuffledIds(5000, 1);
  RefPtr<DisplayTable> table(new DisplayTable);
  // The names are "0", "1" or "2" by index modulo 3, so the predicate below removes about a third
  // of the entries.
  for (size_t i = 0; i < ids.size(); ++i) table->Update(ids[i], Display(std::to_string(i % 3)));
  std::vector<UUID> removed;
  const size_t count =
      table->RemoveIf([](const DisplayTable::Record& record) { return record.primaryName == "0"; },
                      [&](const DisplayTable::Entry& entry) { removed.push_back(entry.first); });
  EXPECT_EQ(count, removed.size());

  std::vector<UUID> expectedRemoved;
  std::vector<std::string> expectedNames;
  // std::map orders by UUID's less-than, which is the table's key order, so the expected lists
  // follow it.
  std::map<UUID, std::string> byId;
  for (size_t i = 0; i < ids.size(); ++i) byId[ids[i]] = std::to_string(i % 3);
  for (const auto& [id, name] : byId) {
    if (name == "0") {
      expectedRemoved.push_back(id);
    } else {
      expectedNames.push_back(name);
    }
  }
  EXPECT_EQ(removed, expectedRemoved);
  ViewContents contents;
  ASSERT_TRUE(ReadAll(*table->OpenView(), 100, contents));
  EXPECT_EQ(contents.names, expectedNames);
  // Removed ids must be gone from Find and the rest still found with their names, which checks
  // that the store and the key order stay in step.
  for (const auto& [id, name] : byId) {
    DisplayTable::Record record;
    ASSERT_EQ(table->Find(id, record), name != "0");
    if (name != "0") {
      EXPECT_EQ(record.primaryName, name);
    }
  }
}

// A view read in small batches while, between them, entries ahead and behind it are
// replaced, added and removed, and the store grows: it gives the table as it was.
TEST(DisplayTableTest, AViewReadWhileTheTableChangesAndGrowsGivesTheTableAsOpened) {
  const std::vector<UUID> ids = ShuffledIds(6000, 2);
  RefPtr<DisplayTable> table(new DisplayTable);
  std::map<UUID, std::string> asOpened;
  // 2000 entries exist when the view opens; the other 4000 ids are for adds made while it is read.
  for (size_t i = 0; i < 2000; ++i) {
    table->Update(ids[i], Display("first " + std::to_string(i)));
    asOpened[ids[i]] = "first " + std::to_string(i);
  }
  const RefPtr<DisplayTable::View> view = table->OpenView();
  std::vector<std::pair<UUID, std::string>> read;
  std::mt19937 random(3);
  size_t added = 2000;
  for (bool last = false; !last;) {
    // Batches of 37 leave many rounds of changes between batches.
    ASSERT_TRUE(view->Read(37, [&](const DisplayTable::View::Batch& batch) {
      for (const DisplayTable::Entry* entry : batch.entries) {
        read.emplace_back(entry->first, entry->second.primaryName);
      }
      last = batch.last;
    }));
    for (int change = 0; change < 120; ++change) {
      // Cases 1 and 2 add, so about half the changes are adds and a quarter each are replacements
      // and purges. A purge drops each entry with odds of 1 in 4000.
      switch (random() % 4) {
        case 0:
          // The replaced id may be ahead of the view, behind it, or one added after it opened.
          table->Update(ids[random() % added], Display("replaced"));
          break;
        case 3:
          table->RemoveIf([&](const DisplayTable::Record&) { return random() % 4000 == 0; },
                          [](const DisplayTable::Entry&) {});
          break;
        default:
          // Adds stop once all 6000 ids are in.
          if (added < ids.size()) table->Update(ids[added++], Display("added"));
      }
    }
  }
  // Past 2,020 entries, the store that held 2,000 had to grow while the view was open.
  EXPECT_GT(table->Size(), 2100u);
  // The reading must equal the opening contents in key order: no adds, no replacements, and no
  // entries missing because of removals.
  const std::vector<std::pair<UUID, std::string>> expected(asOpened.begin(), asOpened.end());
  EXPECT_EQ(read, expected);
}

// A wall clock standing still that, on its first read once armed, has another thread update
// the table before it answers. It waits for that update only a moment: while the table is
// locked the update cannot finish.
class ClockUpdatingDuringRead : public SystemClock {
 public:
  ClockUpdatingDuringRead(uint64_t nowMs, std::function<void()> update)
      : now_(nowMs), update_(std::move(update)) {}

  void Arm() { armed_ = true; }
  // The first read after Arm starts the update on another thread and waits at most 200 ms. Because
  // the purge holds the table's lock, the wait times out and now_ is answered while the update is
  // still pending.
  uint64_t NowUtcMs() override {
    // exchange resets the flag, so only one read starts the update.
    if (armed_.exchange(false)) {
      updated_ = std::async(std::launch::async, update_);
      updated_.wait_for(std::chrono::milliseconds(200));
    }
    return now_;
  }
  void WaitForUpdate() { updated_.wait(); }

 private:
  const uint64_t now_;
  const std::function<void()> update_;
  std::atomic<bool> armed_{false};
  std::future<void> updated_;
};

TEST(DisplayTableTest, PurgeReadsTheTimeUnderTheLockSoAnUpdateLandingMeanwhileStays) {
  constexpr uint64_t kNow = 1'800'000'000'000;
  constexpr uint64_t kMaxAgeMs = 1000;
  RefPtr<DisplayTable> table(new DisplayTable);
  DisplayTable::Record old = Display("old");
  // An age of kMaxAgeMs + 1 is 1001 ms, just past the limit.
  old.lastUpdateTime = kNow - kMaxAgeMs - 1;
  table->Update(Id(1), old);
  table->Update(Id(2), old);
  ClockUpdatingDuringRead clock(kNow, [&] {
    DisplayTable::Record fresh = Display("fresh");
    fresh.lastUpdateTime = kNow + 5;  // the clock has moved on by the time the update reads it
    table->Update(Id(1), fresh);
  });
  ScopedClockOverride clockOverride(clock);
  clock.Arm();

  std::vector<std::pair<std::string, uint64_t>> removed;
  table->RemoveOlderThan(kMaxAgeMs, [&](const DisplayTable::Entry& entry, uint64_t now) {
    removed.emplace_back(entry.second.primaryName, now);
  });
  // The update can finish only after the purge releases the lock; joining it lets Find see the
  // result.
  clock.WaitForUpdate();

  DisplayTable::Record record;
  // "fresh" is stamped at kNow + 5 but lands after the pass, so it stays; the pass saw only the
  // two old records.
  ASSERT_TRUE(table->Find(Id(1), record));
  EXPECT_EQ("fresh", record.primaryName);
  EXPECT_FALSE(table->Find(Id(2), record));
  // The update waited for the pass, which saw both old records and nothing newer than now.
  ASSERT_EQ(2u, removed.size());
  for (const auto& [name, now] : removed) {
    EXPECT_EQ("old", name);
    EXPECT_EQ(kNow, now);
  }
}

}  // namespace
}  // namespace quorvel::halvoren::server
