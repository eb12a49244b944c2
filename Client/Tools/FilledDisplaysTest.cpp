/*
 * Tests of FilledDisplays: that an id gives its index back and no foreign id is taken for one,
 * that the ids are distinct and scattered across the key order, that Write derives every field
 * from the index, and that Check classifies missing, repeated and changed displays and names the
 * lowest-indexed one. AllOf builds a complete, unaltered enumeration, which each Check case then
 * changes before checking it.
 */
#include "FilledDisplays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::halvoren::tools {
namespace {

using client::DisplayEntry;

// A fixed base makes the ids reproducible; its first 32 bits are zero because FilledDisplays
// replaces them with the spread index.
const UUID kBase("00000000-7a1e-4c3d-9e8f-0123456789ab");

// Every display once, in index order, so checking this list unchanged finds no problem.
std::vector<DisplayEntry> AllOf(const FilledDisplays& displays) {
  std::vector<DisplayEntry> entries(displays.count());
  for (uint32_t i = 0; i < displays.count(); ++i) displays.Write(i, entries[i]);
  return entries;
}

TEST(FilledDisplaysTest, AnIdGivesItsIndexBackAndNoOtherIdIsTakenForOne) {
  // Ten million, so that index 9999999 is still in range.
  const FilledDisplays displays(10000000, kBase);
  for (const uint32_t index : {0u, 1u, 2u, 4095u, 65536u, 9999999u}) {
    EXPECT_EQ(displays.IndexOf(displays.Id(index)), index) << index;
  }
  // Beyond the count, and an id of another set, of another host, of nobody.
  EXPECT_EQ(FilledDisplays(100, kBase).IndexOf(displays.Id(100)), std::nullopt);
  // Two sets made with random bases differ in their shared 96 bits, so neither's id decodes in the
  // other.
  EXPECT_EQ(FilledDisplays(100).IndexOf(FilledDisplays(100).Id(7)), std::nullopt);
  // Differs from kBase only in its last byte, which is enough because every one of the shared bits
  // is compared.
  EXPECT_EQ(displays.IndexOf(UUID("00000000-7a1e-4c3d-9e8f-0123456789ac")), std::nullopt);
  EXPECT_EQ(displays.IndexOf(UUID::Generate()), std::nullopt);
  EXPECT_EQ(displays.IndexOf(UUID()), std::nullopt);
}

TEST(FilledDisplaysTest, IdsAreDistinctAndSpreadOverTheKeyOrder) {
  const FilledDisplays displays(100000, kBase);
  std::vector<UUID> ids;
  for (uint32_t i = 0; i < displays.count(); ++i) ids.push_back(displays.Id(i));
  // The set keeps one copy of each equal id, so equal sizes mean no two indices share an id.
  EXPECT_EQ(std::set<UUID>(ids.begin(), ids.end()).size(), ids.size());
  // Consecutive displays do not follow each other in the key order: about half of them
  // come after their predecessor, as random ids would.
  size_t rising = 0;
  for (size_t i = 1; i < ids.size(); ++i) rising += ids[i - 1] < ids[i] ? 1 : 0;
  // Between a quarter and three quarters of consecutive pairs rise; ids in increasing order would
  // make nearly all of them rise.
  EXPECT_GT(rising, ids.size() / 4);
  EXPECT_LT(rising, ids.size() * 3 / 4);
  // And the first tenth of them already reaches across the whole order.
  const auto [lowest, highest] = std::minmax_element(ids.begin(), ids.begin() + 10000);
  // Index 0 has Data1 0, so the low bound is met at once; the high bound shows that small indices
  // also reach the top of the range.
  EXPECT_LT(lowest->Data1(), 0x01000000u);
  EXPECT_GT(highest->Data1(), 0xFF000000u);
}

TEST(FilledDisplaysTest, WriteGivesEachDisplayItsOwnFields) {
  const FilledDisplays displays(10000000, kBase);
  DisplayEntry entry;
  // Numbers in the names are index + 1, and the port is 10000 + 9999999 % 50000 = 10000 + 49999 =
  // 59999.
  displays.Write(9999999, entry);
  EXPECT_EQ(entry.id, displays.Id(9999999));
  EXPECT_EQ(entry.primaryName, "vdsbench display 10000000");
  EXPECT_EQ(entry.secondaryName, "enumeration load");
  EXPECT_EQ(entry.address, 0x0A000000u + 9999999u);
  EXPECT_EQ(entry.port, 10000 + 9999999 % 50000);
  EXPECT_EQ(entry.tag, 9999999u);
  EXPECT_EQ(entry.extension, "extension 10000000");
  // Written over an entry that held a longer display.
  displays.Write(0, entry);
  EXPECT_EQ(entry.primaryName, "vdsbench display 1");
  EXPECT_EQ(entry.extension, "extension 1");
}

TEST(FilledDisplaysTest, CheckFindsEachKindOfFaultAndNamesTheLowestDisplay) {
  // Not const, because Check writes its per-display counts; it clears them first, so the cases can
  // share this object.
  FilledDisplays displays(50, kBase);
  const std::string display7 = "display " + displays.Id(7).ToString();
  const std::string display30 = "display " + displays.Id(30).ToString();
  struct Case {
    const char* comment;
    bool extended;
    std::function<void(std::vector<DisplayEntry>&)> change;
    uint64_t problems;
    uint64_t others;
    std::string firstProblem;
  };
  for (const Case& c : std::vector<Case>{
           {"every display once", true, [](auto&) {}, 0, 0, ""},
           {"in another order", true,
            [](auto& entries) { std::reverse(entries.begin(), entries.end()); }, 0, 0, ""},
           {"entries of other hosts are counted, not checked", false,
            [](auto& entries) {
              entries.push_back(entries[3]);
              entries.back().id = UUID::Generate();
              entries.push_back(entries[4]);
              // One copy gets a random id and one gets the id of index 4 in a set with another
              // base; both count as others and neither as a problem.
              entries.back().id = FilledDisplays(50).Id(4);
            },
            0, 2, ""},
           {"two missing", false,
            [](auto& entries) {
              // Erasing 30 before 7 keeps display 7 at position 7 for the second erase.
              entries.erase(entries.begin() + 30);
              entries.erase(entries.begin() + 7);
            },
            2, 0, display7 + " did not arrive"},
           {"one twice, one three times", false,
            [](auto& entries) {
              // Display 30 arrives twice and 7 three times: two problems, and the message names 7
              // because problems are scanned in index order.
              entries.push_back(entries[30]);
              entries.push_back(entries[7]);
              entries.push_back(entries[7]);
            },
            2, 0, display7 + " arrived 3 times"},
           {"one a hundred and fifty times", false,
            [](auto& entries) { entries.insert(entries.end(), 149, entries[7]); }, 1, 0,
            display7 + " arrived 127 times or more"},
           {"a name changed", false, [](auto& entries) { entries[30].primaryName += "!"; }, 1, 0,
            display30 + " arrived changed"},
           {"each number field changed", false,
            [](auto& entries) {
              // Each field is changed in a different display, so each change counts as its own
              // problem.
              entries[7].address ^= 1;
              entries[8].port ^= 1;
              entries[9].tag ^= 1;
              entries[10].secondaryName.clear();
            },
            4, 0, display7 + " arrived changed"},
           {"an extension changed in an extended enumeration", true,
            [](auto& entries) { entries[30].extension = "other"; }, 1, 0,
            display30 + " arrived changed"},
           {"extensions are not compared in a plain enumeration", false,
            [](auto& entries) {
              for (DisplayEntry& entry : entries) entry.extension.clear();
            },
            0, 0, ""},
           {"changed and twice counts once", false,
            [](auto& entries) {
              // Display 30 arrives twice, once with a changed tag: still one problem, and being
              // changed takes precedence over the count in the message.
              entries.push_back(entries[30]);
              entries.back().tag = 0;
            },
            1, 0, display30 + " arrived changed"},
           {"nothing", false, [](auto& entries) { entries.clear(); }, 50, 0,
            "display " + displays.Id(0).ToString() + " did not arrive"}}) {
    std::vector<DisplayEntry> entries = AllOf(displays);
    c.change(entries);
    const FilledDisplays::Findings findings = displays.Check(entries, c.extended);
    EXPECT_EQ(findings.problems, c.problems) << c.comment;
    EXPECT_EQ(findings.others, c.others) << c.comment;
    EXPECT_EQ(findings.firstProblem, c.firstProblem) << c.comment;
  }
}

}  // namespace
}  // namespace quorvel::halvoren::tools
