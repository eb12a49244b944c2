/*
 * Checks how names split and how they order, then runs FileFinder against a real temporary folder.
 * Extension matching ignores case, folders and links are left out, names that compare equal
 * collapse to one entry, and a failed listing leaves nothing behind.
 */
#include "FileCompareName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileFinder.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

TEST(FileCompareNameTest, SplitsAtFourthUnderscoreFromEnd) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* date;
    uint32_t number;
  };
  // The fourth case has eleven digits, past 4294967295, so the number clamps to the largest 32-bit
  // value.
  const Case cases[] = {
      {"DirectoryService_2026_12_06_03.log", "DirectoryService", "2026_12_06", 3},
      {"My_Service_2026_01_02_100.log", "My_Service", "2026_01_02", 100},  // underscores in the base
      {"A_2026_12_06_.log", "A", "2026_12_06", 0},                         // no digits
      {"A_2026_12_06_99999999999.log", "A", "2026_12_06", 0xFFFFFFFFu},    // beyond 32 bits
      {"a_b_c.log", "", "", 0},                                            // too few underscores
      {"notes.log", "", "", 0},
  };
  for (const Case& c : cases) {
    const FileCompareName::Parts parts = FileCompareName::Split(c.name);
    EXPECT_EQ(parts.prefix, c.prefix) << c.name;
    EXPECT_EQ(parts.date, c.date) << c.name;
    EXPECT_EQ(parts.number, c.number) << c.name;
  }
}

TEST(FileCompareNameTest, OrdersByPrefixThenDateThenNumberAsNumber) {
  const std::pair<const char*, const char*> ordered[] = {
      {"A_2026_12_06_99.log", "A_2026_12_06_100.log"},   // numbers compare as numbers
      {"A_2026_12_06_09.log", "A_2026_12_06_10.log"},
      {"A_2026_12_05_100.log", "A_2026_12_06_00.log"},   // the date first
      {"A_2026_12_06_05.log", "B_2020_01_01_00.log"},    // the prefix before all
      {"A_2026_12_06_05.log", "AB_2020_01_01_00.log"},   // byte-wise prefix
      {"notes.log", "A_2026_01_01_00.log"},              // no parts: empty prefix
  };
  const FileCompareName less;
  for (const auto& [lower, higher] : ordered) {
    EXPECT_TRUE(less(lower, higher)) << lower << " < " << higher;
    // Each pair is also checked reversed, so a comparator that called both orders "less" would
    // fail.
    EXPECT_FALSE(less(higher, lower)) << higher << " < " << lower;
  }
  // Equal parts are the same file as far as ordering goes.
  EXPECT_FALSE(less("A_2026_12_06_1.log", "A_2026_12_06_01.log"));
  EXPECT_FALSE(less("A_2026_12_06_01.log", "A_2026_12_06_1.log"));
}

class FileFinderTest : public ::testing::Test {
 protected:
  std::string Create(const std::string& name, size_t size = 0) {
    const std::string path = dir_.path() + "/" + name;
    // The temporary stream writes size bytes of 'x' and closes at the end of the statement, before
    // the folder is listed.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  std::vector<std::string> Names(const FileFinder& finder) {
    std::vector<std::string> names;
    for (const FileEntry& entry : finder.entries()) names.push_back(entry.name);
    return names;
  }

  test::TempDir dir_;
};

TEST_F(FileFinderTest, ListsMatchingRegularFilesInNameOrder) {
  Create("A_2026_12_06_100.LOG");
  Create("A_2026_12_06_99.log");
  Create("A_2026_12_06_05.log");
  Create("B_2026_12_01_00.log");
  Create("readme.txt");
  Create("log");
  std::filesystem::create_directory(dir_.path() + "/Dir_2026_01_01_00.log");
  Create("Dir_2026_01_01_00.log/Inner_2026_01_01_00.log");
  std::filesystem::create_symlink(dir_.path() + "/readme.txt", dir_.path() + "/Link_2026_01_01_00.log");

  FileFinder finder;
  // Only regular files whose lower-cased names end in ".log" are kept. "A_..._100.LOG" passes;
  // "readme.txt" and "log" do not. The folder named like a log and the link to readme.txt are
  // neither listed nor entered. The result is in number order: 05, 99, 100.
  ASSERT_TRUE(finder.Find(dir_.path(), ".log"));
  EXPECT_EQ(Names(finder), (std::vector<std::string>{"A_2026_12_06_05.log", "A_2026_12_06_99.log",
                                                     "A_2026_12_06_100.LOG", "B_2026_12_01_00.log"}));
}

TEST_F(FileFinderTest, EntryCarriesFolderSizeAndWriteTime) {
  const std::string path = Create("A_2026_12_06_00.log", 123);
  const timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'000, 250'000'000}};
  // Sets both access and modification time to 1700000000 s plus 250 ms, which the entry reports as
  // 1700000000250 ms.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  FileFinder finder;
  ASSERT_TRUE(finder.Find(dir_.path(), ".log"));
  ASSERT_EQ(finder.entries().size(), 1u);
  const FileEntry& entry = *finder.entries().begin();
  EXPECT_EQ(entry.folder, dir_.path());
  EXPECT_EQ(entry.size, 123u);
  EXPECT_EQ(entry.lastWriteMs, 1'700'000'000'250);
}

TEST_F(FileFinderTest, NamesThatCompareEqualAreKeptOnce) {
  Create("A_2026_12_06_1.log");
  Create("A_2026_12_06_01.log");
  FileFinder finder;
  ASSERT_TRUE(finder.Find(dir_.path(), ".log"));
  // Both names split to number 1, so the set keeps only one of them.
  EXPECT_EQ(finder.entries().size(), 1u);
}

TEST_F(FileFinderTest, MissingFolderFindsNothing) {
  Create("A_2026_12_06_00.log");
  FileFinder finder;
  ASSERT_TRUE(finder.Find(dir_.path(), ".log"));
  // The first, successful call fills the finder. The failed call must still leave the list empty,
  // because Find clears it before listing.
  EXPECT_FALSE(finder.Find(dir_.path() + "/missing", ".log"));
  EXPECT_TRUE(finder.entries().empty());
}

}  // namespace
}  // namespace quorvel
