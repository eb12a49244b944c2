/*
 * Checks DisplayPage and the table's stepwise walk against a plain model. The fixture fills a
 * DisplayTable with 10000 entries and keeps a copy of each in all_. Expected sorts that copy by
 * the query's column, breaks ties by id and cuts the page out of it, so each Read is compared with
 * a result made without the table's order or steps. Other tests check Matches on single fields,
 * the limit and depth refusals, and a ReadAfter walk while entries are added and removed between
 * its steps.
 */
#include "DisplayPage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::halvoren::server {
namespace {

using Column = DisplayPage::Column;

// Ids whose order differs from the order of the numbers they are made from.
UUID Id(uint32_t n) { return UUID(n * 2654435761u, static_cast<uint16_t>(n), 0x4000, n); }

struct Reference {
  UUID id;
  DisplayTable::Record record;
};

class DisplayPageTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kDisplays = 10000;

  void SetUp() override {
    for (uint32_t n = 0; n < kDisplays; ++n) {
      DisplayTable::Record record;
      // Every n with n % 1000 == 7 becomes a lobby (7, 1007, ..., 9007), which gives ten entries
      // for the filter cases.
      record.primaryName = n % 1000 == 7 ? "Lobby " + std::to_string(n) : "Display " + std::to_string(n);
      record.secondaryName = "Floor " + std::to_string(n % 13);
      record.address = 0x0A000000u | n;  // 10.0.x.y
      record.port = static_cast<uint16_t>(9000 + n % 50);
      record.tag = n % 7;
      // 7919 shares no factor with 10000, so each entry gets a different time and LastUpdate order
      // has no ties.
      record.lastUpdateTime = 1000000 + (n * 7919) % kDisplays;
      table_->Update(Id(n), record);
      all_.push_back({Id(n), record});
    }
  }

  std::vector<UUID> Ids(const DisplayPage& page) {
    std::vector<UUID> ids;
    for (const auto& row : page.rows()) ids.push_back(row.id);
    return ids;
  }

  // The page as sorting a copy of everything gives it.
  std::vector<UUID> Expected(const DisplayPage::Query& query) {
    std::vector<Reference> matching;
    std::string filter = query.filter;
    // Matches takes a lower-case filter, so the query's text is lowered first, as with "LoBBy".
    std::transform(filter.begin(), filter.end(), filter.begin(), ::tolower);
    for (const Reference& r : all_) {
      if (DisplayPage::Matches(r.id, r.record, filter)) matching.push_back(r);
    }
    // Equal column values are ordered by id, and the Id column uses the id alone; Read must break
    // ties the same way for the pages to agree.
    const auto key = [&](const Reference& r) {
      const auto& d = r.record;
      switch (query.column) {
        case Column::PrimaryName: return std::make_tuple(d.primaryName, uint64_t{0}, r.id);
        case Column::SecondaryName: return std::make_tuple(d.secondaryName, uint64_t{0}, r.id);
        case Column::Address: return std::make_tuple(std::string(), uint64_t{d.address}, r.id);
        case Column::Port: return std::make_tuple(std::string(), uint64_t{d.port}, r.id);
        case Column::Tag: return std::make_tuple(std::string(), uint64_t{d.tag}, r.id);
        case Column::LastUpdate: return std::make_tuple(std::string(), d.lastUpdateTime, r.id);
        default: return std::make_tuple(std::string(), uint64_t{0}, r.id);
      }
    };
    std::sort(matching.begin(), matching.end(), [&](const Reference& a, const Reference& b) {
      // Descending reverses the whole key, so tied entries come in falling id order too.
      return query.descending ? key(b) < key(a) : key(a) < key(b);
    });
    std::vector<UUID> ids;
    // An offset at or past the match count gives an empty page, as in the case with offset 10000.
    for (size_t i = query.offset; i < matching.size() && ids.size() < query.limit; ++i) {
      ids.push_back(matching[i].id);
    }
    return ids;
  }

  const RefPtr<DisplayTable> table_{new DisplayTable};
  std::vector<Reference> all_;
};

TEST_F(DisplayPageTest, PagesInEveryOrderWithAndWithoutAFilterMatchSortingACopy) {
  struct Case {
    Column column;
    bool descending;
    const char* filter;
    size_t offset;
    size_t limit;
  };
  // Offset 4090 with limit 100 crosses 4096, a multiple of kStepEntries; limit 0 and a filter that
  // matches nothing expect empty pages.
  for (const Case& c : {Case{Column::Id, false, "", 0, 100}, Case{Column::Id, false, "", 4090, 100},
                        Case{Column::Id, false, "", 9950, 100}, Case{Column::Id, false, "", 10000, 100},
                        Case{Column::Id, true, "", 0, 100}, Case{Column::Id, true, "", 9990, 100},
                        Case{Column::Id, false, "LoBBy", 0, 100}, Case{Column::Id, true, "lobby", 3, 4},
                        Case{Column::PrimaryName, false, "", 4090, 20},
                        Case{Column::PrimaryName, true, "", 0, 20},
                        Case{Column::SecondaryName, false, "floor 12", 100, 50},
                        Case{Column::Address, true, "10.0.3", 0, 100},
                        Case{Column::Port, false, "", 0, 30}, Case{Column::Tag, true, "", 500, 30},
                        Case{Column::LastUpdate, false, "", 9000, 1000},
                        Case{Column::Port, false, "9049", 0, 1000},
                        Case{Column::Id, false, "nothing like it", 0, 100},
                        Case{Column::Tag, false, "", 0, 0}}) {
    DisplayPage::Query query;
    query.column = c.column;
    query.descending = c.descending;
    query.filter = c.filter;
    query.offset = c.offset;
    query.limit = c.limit;
    DisplayPage page;
    const std::string label = std::string(c.filter) + " column " + std::to_string(int(c.column)) +
                              (c.descending ? " desc" : " asc") + " offset " + std::to_string(c.offset);
    ASSERT_TRUE(page.Read(*table_, query)) << label;
    EXPECT_EQ(Ids(page), Expected(query)) << label;
    EXPECT_EQ(page.total(), kDisplays) << label;
    // matched counts every match, so it is checked against a page from offset 0 that is as long as
    // the table.
    query.offset = 0;
    query.limit = kDisplays;
    EXPECT_EQ(page.matched(), Expected(query).size()) << label;
  }
}

TEST_F(DisplayPageTest, TheFilterLooksAtEveryShownTextInAnyLetterCaseOfTheEntry) {
  const UUID id = Id(1234);
  DisplayTable::Record record;
  table_->Find(id, record);
  // For n = 1234: 1234 % 13 = 12, 1234 = 4 * 256 + 210, the port is 9000 + 34, the tag is 1234 % 7
  // = 2, and 1234 is 4d2 in hex, which is expected in the id's text.
  for (const char* part : {"display 1234", "floor 12", "10.0.4.210", "9034", "2", "4d2"}) {
    EXPECT_TRUE(DisplayPage::Matches(id, record, part)) << part;
  }
  std::string idText = id.ToString();
  EXPECT_TRUE(DisplayPage::Matches(id, record, idText));
  EXPECT_FALSE(DisplayPage::Matches(id, record, "lobby"));
  // The entry's texts in any letter case: the filter is already lower case.
  record.primaryName = "HALL West";
  EXPECT_TRUE(DisplayPage::Matches(id, record, "hall w"));
  EXPECT_FALSE(DisplayPage::Matches(id, record, "10.0.4.211"));
}

TEST_F(DisplayPageTest, RefusesPagesTooLongOrTooDeepToMake) {
  DisplayPage page;
  DisplayPage::Query query;
  query.limit = DisplayPage::kMaxLimit + 1;
  EXPECT_FALSE(page.Read(*table_, query));
  query.limit = 100;
  query.offset = DisplayPage::kMaxDepth;
  // With no filter and in id order the page is read by position, so kMaxDepth does not apply; with
  // 10000 entries the page is empty.
  EXPECT_TRUE(page.Read(*table_, query)) << "in key order any offset is cheap";
  EXPECT_TRUE(page.rows().empty());
  query.column = Column::Port;
  // Port order, and then a filter, need the walk, where offset + limit above kMaxDepth is refused.
  EXPECT_FALSE(page.Read(*table_, query));
  query.column = Column::Id;
  query.filter = "lobby";
  EXPECT_FALSE(page.Read(*table_, query));
}

TEST_F(DisplayPageTest, AWalkInStepsSeesEveryEntryThatStaysOnceWhileTheTableChanges) {
  std::multiset<UUID> seen;
  std::optional<UUID> after;
  uint32_t added = 0;
  do {
    // Each step resumes after the last id it returned; the walk ends when a step reads nothing and
    // returns no id.
    after = table_->ReadAfter(after ? &*after : nullptr, 777,
                              [&](const DisplayTable::Entry& entry) { seen.insert(entry.first); });
    // Between steps: new entries everywhere, and some of the old ones go.
    for (int i = 0; i < 50; ++i) table_->Update(Id(kDisplays + added++), DisplayTable::Record{});
    // Of the original entries, this removes those with n % 7 == 3 and n % 50 == 3, that is n % 350
    // == 3.
    table_->RemoveIf([&](const DisplayTable::Record& r) { return r.tag == 3 && r.port == 9003; },
                     [](const DisplayTable::Entry&) {});
  } while (after);
  for (const Reference& r : all_) {
    const bool stays = !(r.record.tag == 3 && r.record.port == 9003);
    // Entries that stay must be seen exactly once; removed ones may or may not have been seen
    // before they went, and the next line allows at most one sighting.
    EXPECT_EQ(seen.count(r.id), stays ? 1u : seen.count(r.id));
    EXPECT_LE(seen.count(r.id), 1u);
  }
}

}  // namespace
}  // namespace quorvel::halvoren::server
