/*
 * Drives FileStore in temporary folders with the clock fixed at one local time, so file names and
 * timestamps are known in advance. The tests cover line layout, folder separators, size rotation,
 * restart numbering, cleanup of old and future-dated files, unusable folders, non-file names, long
 * lines, concurrent writers and the factory's logging. Line rebuilds the exact expected text for a
 * message, so content checks compare whole files byte for byte.
 */
#include "FileStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingLogStore.h"
#include "Clock.h"
#include "LogSite.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

// Local time in milliseconds since 1970 for the given local date and time.
int64_t LocalMs(int year, int month, int day, int hour, int minute, int second, int ms) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm reads the fields as UTC. This matches TodayText, which formats the local count with
  // gmtime_r, so the result is local time counted as if it were UTC.
  return static_cast<int64_t>(timegm(&fields)) * 1000 + ms;
}

// Stands still at one local time, so names and timestamps are known.
class FixedClock : public IClock {
 public:
  explicit FixedClock(int64_t localMs) : localMs_(localMs) {}
  // The UTC reading returns the same value; the FileStore code reads only the local one.
  uint64_t NowUtcMs() override { return static_cast<uint64_t>(localMs_.load()); }
  int64_t NowLocalMs() override { return localMs_.load(); }
  uint64_t TickCountMs() override { return SystemClock().TickCountMs(); }

 private:
  std::atomic<int64_t> localMs_;
};

constexpr char kBase[] = "DirectoryService";
// kToday is the name prefix of files opened under the fixed clock; kTimestamp is how FormatLine
// stamps that fixed time.
constexpr char kToday[] = "DirectoryService_2026_12_06_";
constexpr char kTimestamp[] = "12/06/2026 21:14:05.123";

class FileStoreTest : public ::testing::Test {
 protected:
  // The default limit 0xA00000 is 10 MiB, too large for any test here to rotate.
  RefPtr<FileStore> MakeStore(uint32_t maxSize = 0xA00000, uint32_t noSizeLimit = 0) {
    return MakeStoreIn(dir_.path(), maxSize, noSizeLimit);
  }
  RefPtr<FileStore> MakeStoreIn(const std::string& folder, uint32_t maxSize = 0xA00000,
                                uint32_t noSizeLimit = 0) {
    return MakeRef<FileStore>(kBase, folder, maxSize, noSizeLimit);
  }

  static void WriteLine(FileStore& store, const std::string& text, uint32_t level = LevelSevere) {
    store.Write(level, "Src/File", "quorvel::X::Y", 0, 77, 42, text);
  }
  static std::string Line(const std::string& text, const char* levelName = "* Severe      *") {
    return std::string(kTimestamp) + "\t77\t" + levelName + "\tquorvel::X::Y\t" + text + "\tSrc/File\t42\r\n";
  }

  std::string PathOf(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Content(const std::string& name) const { return test::ReadFile(PathOf(name)); }
  void Create(const std::string& name, const std::string& content = "old\r\n") const {
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  FixedClock clock_{LocalMs(2026, 12, 6, 21, 14, 5, 123)};
  ScopedClockOverride clockOverride_{clock_};
};

TEST_F(FileStoreTest, WritesTabSeparatedLinesStampedWithLocalTime) {
  RefPtr<FileStore> store = MakeStore();
  EXPECT_TRUE(Names().empty()) << "no file before the first line";

  WriteLine(*store, "hello");
  WriteLine(*store, "50% done %s", 3);  // not a level: empty level name; text is not a format
  EXPECT_EQ(Names(), std::vector<std::string>{"DirectoryService_2026_12_06_00.log"});
  EXPECT_EQ(Content("DirectoryService_2026_12_06_00.log"), Line("hello") + Line("50% done %s", ""));
  EXPECT_EQ(store->CurrentPath(), PathOf("DirectoryService_2026_12_06_00.log"));
}

TEST_F(FileStoreTest, FolderGetsSlashUnlessItEndsInASeparator) {
  const struct {
    std::string given;
    std::string expected;
    std::string file;  // where the first line lands
  } cases[] = {
      {PathOf("plain"), PathOf("plain/"), PathOf("plain/DirectoryService_2026_12_06_00.log")},
      {PathOf("slash/"), PathOf("slash/"), PathOf("slash/DirectoryService_2026_12_06_00.log")},
      {PathOf("back\\"), PathOf("back\\"), PathOf("back\\DirectoryService_2026_12_06_00.log")},
  };
  // Only plain and slash are made as folders. On this platform a backslash is an ordinary name
  // character, so "back\" becomes the start of a file name in the test folder, not a folder.
  std::filesystem::create_directory(PathOf("plain"));
  std::filesystem::create_directory(PathOf("slash"));
  for (const auto& c : cases) {
    RefPtr<FileStore> store = MakeStoreIn(c.given);
    EXPECT_EQ(store->folder(), c.expected);
    WriteLine(*store, "x");
    EXPECT_EQ(test::ReadFile(c.file), Line("x")) << c.given;
  }
}

TEST_F(FileStoreTest, RotatesWhenALineFindsTheFileAboveTheMaximum) {
  RefPtr<FileStore> store = MakeStore(100);
  ASSERT_EQ(Line("line 1").size(), 77u);  // two lines pass 100 bytes, one does not
  for (int number = 1; number <= 5; ++number) WriteLine(*store, "line " + std::to_string(number));

  EXPECT_EQ(Content(std::string(kToday) + "00.log"), Line("line 1") + Line("line 2"));
  EXPECT_EQ(Content(std::string(kToday) + "01.log"), Line("line 3") + Line("line 4"));
  EXPECT_EQ(Content(std::string(kToday) + "02.log"), Line("line 5"));
  EXPECT_EQ(store->SequenceNumber(), 2u);
}

TEST_F(FileStoreTest, WithoutSizeLimitNeverRotates) {
  // A nonzero noSizeLimit turns off both the rotation check in Write and the size check at open.
  RefPtr<FileStore> store = MakeStore(100, 1);
  for (int number = 1; number <= 5; ++number) WriteLine(*store, "line " + std::to_string(number));
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(kToday) + "00.log"});
  EXPECT_EQ(Content(std::string(kToday) + "00.log").size(), 5 * Line("line 1").size());
}

TEST_F(FileStoreTest, StartsAtTheDaysHighestNumberAndAppendsToIt) {
  for (int number = 0; number <= 4; ++number) Create(FormatMessage("%s%02d.log", kToday, number));
  Create("DirectoryService_2026_12_05_09.log");  // another day
  Create("Other_2026_12_06_07.log");             // another base name

  // The other day's 09 and the other base name's 07 do not raise the start above 4.
  RefPtr<FileStore> store = MakeStore();
  EXPECT_EQ(store->SequenceNumber(), 4u);
  WriteLine(*store, "after restart");
  EXPECT_EQ(Content(std::string(kToday) + "04.log"), "old\r\n" + Line("after restart"));
  EXPECT_EQ(Content(std::string(kToday) + "03.log"), "old\r\n");
}

TEST_F(FileStoreTest, SkipsTheDaysLastFileWhenItIsAlreadyTooLarge) {
  // 101 bytes is past the limit of 100, so the open of 02 is given up. The line goes to 03 and 02
  // is left untouched.
  Create(std::string(kToday) + "02.log", std::string(101, 'x'));
  RefPtr<FileStore> store = MakeStore(100);
  WriteLine(*store, "fresh");
  EXPECT_EQ(Content(std::string(kToday) + "02.log"), std::string(101, 'x'));
  EXPECT_EQ(Content(std::string(kToday) + "03.log"), Line("fresh"));
}

TEST_F(FileStoreTest, CleanUpKeepsTheSevenNewestFilesOfTheBaseName) {
  const std::vector<std::string> own = {
      // Oldest first when numbers compare as numbers (byte-wise, 100 would sort first).
      "DirectoryService_2026_11_30_98.log", "DirectoryService_2026_11_30_99.log",
      "DirectoryService_2026_11_30_100.log", "DirectoryService_2026_12_01_00.log",
      "DirectoryService_2026_12_02_00.log", "DirectoryService_2026_12_03_00.log",
      "DirectoryService_2026_12_04_00.log", "DirectoryService_2026_12_05_00.log",
      "DirectoryService_2026_12_06_00.log",  // today's: the store appends to it
  };
  const std::vector<std::string> others = {"Other_2020_01_01_00.log", "DirectoryServiceOld_2020_01_01_00.log",
                                           "DirectoryService.txt"};
  // Nine own files are two more than the seven kept, so the two oldest, 98 and 99, go. The other
  // names split to other prefixes or do not end in .log, so they stay.
  for (const std::string& name : own) Create(name);
  for (const std::string& name : others) Create(name);

  RefPtr<FileStore> store = MakeStore();
  WriteLine(*store, "x");

  std::vector<std::string> expected(own.begin() + 2, own.end());
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
}

TEST_F(FileStoreTest, FutureDatedFilesGoOnlyWhenThereAreMoreThanSeven) {
  const struct {
    int pastFiles;
    bool futureKept;
  } cases[] = {{3, true}, {4, true}, {5, false}, {7, false}};  // two future files and today's
  for (const auto& c : cases) {
    test::TempDir folder;
    const auto create = [&](const std::string& name) { std::ofstream(folder.path() + "/" + name) << "old\r\n"; };
    for (int day = 1; day <= c.pastFiles; ++day) create(FormatMessage("DirectoryService_2026_11_%02d_00.log", day));
    create("DirectoryService_2027_01_01_00.log");
    create("DirectoryService_2026_12_06x_00.log");  // same beginning, longer: later than today

    RefPtr<FileStore> store = MakeStoreIn(folder.path());
    WriteLine(*store, "x");
    EXPECT_EQ(std::filesystem::exists(folder.path() + "/DirectoryService_2027_01_01_00.log"), c.futureKept)
        << c.pastFiles << " past files";
    EXPECT_EQ(std::filesystem::exists(folder.path() + "/DirectoryService_2026_12_06x_00.log"), c.futureKept)
        << c.pastFiles << " past files";
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/DirectoryService_2026_12_06_00.log"));
  }
}

TEST_F(FileStoreTest, CleanUpNeverDeletesTheFileBeingWritten) {
  // Eight future-dated files make today's new file the oldest of nine.
  for (int day = 1; day <= 8; ++day) Create(FormatMessage("DirectoryService_2027_01_%02d_00.log", day));
  RefPtr<FileStore> store = MakeStore();
  // Today's file sorts first of nine and so counts as too old, yet it is the open file and stays.
  // All eight future files are deleted: one as too old and seven as future-dated.
  WriteLine(*store, "kept");
  // The second line finds the file open and within the limit, so neither an open nor a cleanup
  // runs.
  WriteLine(*store, "still kept");
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(kToday) + "00.log"});
  EXPECT_EQ(Content(std::string(kToday) + "00.log"), Line("kept") + Line("still kept"));
}

TEST_F(FileStoreTest, UnusableFolderLosesLinesQuietly) {
  Create("blocker");
  // A file named blocker sits where a folder is needed, so every open under it fails.
  RefPtr<FileStore> store = MakeStoreIn(PathOf("blocker/logs"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    WriteLine(*store, "lost");
    EXPECT_EQ(store->CurrentPath(), "");
    // Five attempts per line, each with the next number; the next line goes on from there.
    EXPECT_EQ(store->SequenceNumber(), 5u * static_cast<uint32_t>(attempt));
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"blocker"});
}

TEST_F(FileStoreTest, SomethingOtherThanAFileUnderTheNameIsPassedOver) {
  // Opening a FIFO write-only and non-blocking with no reader fails, and any other open would be
  // refused by the regular-file check. Either way, 00 is passed over.
  ASSERT_EQ(::mkfifo(PathOf(std::string(kToday) + "00.log").c_str(), 0644), 0);
  RefPtr<FileStore> store = MakeStore();
  WriteLine(*store, "not into the pipe");
  EXPECT_EQ(Content(std::string(kToday) + "01.log"), Line("not into the pipe"));
}

TEST_F(FileStoreTest, ALongLineIsWrittenWhole) {
  RefPtr<FileStore> store = MakeStore();
  // More than 4 MiB in a single line, checked to arrive in full after one Write.
  const std::string text(4 * 1024 * 1024 + 7, 'L');
  WriteLine(*store, text);
  EXPECT_EQ(Content(std::string(kToday) + "00.log"), Line(text));
}

TEST_F(FileStoreTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  const auto Text = [](int thread, int index) {
    return "t" + std::to_string(thread) + " line " + std::to_string(index) + std::string(40, '.');
  };
  // About 1600 lines of roughly 120 bytes fill a few 64 KiB files, fewer than eight. Cleanup
  // therefore deletes nothing, and every line can be counted.
  RefPtr<FileStore> store = MakeStore(64 * 1024);  // a few rotations, fewer than seven files
  std::vector<std::thread> writers;
  for (int thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([&store, &Text, thread] {
      for (int index = 0; index < kLines; ++index) {
        WriteLine(*store, Text(thread, index));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::map<int, int> nextIndex;
  int lines = 0;
  const std::vector<std::string> names = Names();  // same day: name order is write order
  ASSERT_GT(names.size(), 1u);
  ASSERT_LE(names.size(), 7u);
  const std::string head = Line("");
  // Line("") has an empty text, so the two adjacent tabs mark where every line's text begins.
  const size_t textAt = head.find("\t\tSrc/File") + 1;
  for (const std::string& name : names) {
    std::stringstream content(Content(name));
    std::string line;
    while (std::getline(content, line)) {
      int thread = -1;
      int index = -1;
      ASSERT_GT(line.size(), textAt) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + textAt, "t%d line %d", &thread, &index), 2) << line;
      // getline drops the "\n" but keeps the "\r", so adding "\n" back rebuilds the full expected
      // line.
      EXPECT_EQ(line + "\n", Line(Text(thread, index)));
      // Each thread's lines must appear in that thread's own order with no gaps across files; the
      // total checked below rules out lost lines.
      EXPECT_EQ(index, nextIndex[thread]++);
      ++lines;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(FileStoreTest, CreateFileStoreHandsOutAStoreAndLogsTheResult) {
  test::ScopedLogCapture capture(3);
  RefPtr<ILogStore> store;
  ASSERT_EQ(CreateFileStore(kBase, dir_.path(), 100, 0, store), S_OK);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->AddRef(), 2) << "born with one reference, the caller's";
  store->Release();

  // Exactly one captured line may carry the factory's S_OK return, and it must have the factory's
  // function name, FileStore's source and the spew level.
  const auto lines = capture.store().Matching("RETURN Result: 0x0 - ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].function, "quorvel::CreateFileStore");
  EXPECT_EQ(lines[0].source, "Common/Logger/Src/FileStore");
  EXPECT_EQ(lines[0].level, static_cast<uint32_t>(LevelSpew));

  store->Write(LevelWarning, "Src/File", "quorvel::X::Y", 0, 77, 42, "through the interface");
  EXPECT_EQ(Content(std::string(kToday) + "00.log"), Line("through the interface", "* Warning     *"));
}

}  // namespace
}  // namespace quorvel
