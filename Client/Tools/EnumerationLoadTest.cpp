/*
 * Unit tests of EnumerationLoad's static helpers: reading MemAvailable out of meminfo text, the
 * memory a run keeps for its displays, the refusal when that memory is not available, and the
 * time-outs scaled by table size. Each test runs a vector of cases through one call and streams
 * the case's comment or inputs into the failure message, so a failing row can be found among the
 * others.
 */
#include "EnumerationLoad.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace quorvel::halvoren::tools {
namespace {

TEST(EnumerationLoadTest, AvailableMemoryIsMemAvailableOfMeminfo) {
  struct Case {
    const char* comment;
    std::string text;
    std::optional<uint64_t> bytes;
  };
  // Only a line named exactly "MemAvailable:" with a number in kB counts, and it is returned in
  // bytes: 23010064 kB gives 23010064 × 1024 = 23562305536. Another unit, a missing number or a
  // name that only begins the same gives nothing.
  for (const Case& c : std::vector<Case>{
           {"as the kernel writes it",
            "MemTotal:       24573872 kB\nMemFree:        22012920 kB\n"
            "MemAvailable:   23010064 kB\nBuffers:           51220 kB\n",
            uint64_t{23010064} * 1024},
           {"nothing available", "MemAvailable:          0 kB\n", 0},
           {"a kernel older than the figure", "MemTotal: 1024 kB\nMemFree: 512 kB\n",
            std::nullopt},
           {"another unit", "MemAvailable: 5 MB\n", std::nullopt},
           {"no number", "MemAvailable: kB\n", std::nullopt},
           {"a name that only starts alike", "MemAvailableSoon: 5 kB\n", std::nullopt},
           {"empty", "", std::nullopt}}) {
    EXPECT_EQ(EnumerationLoad::ParseMemAvailable(c.text), c.bytes) << c.comment;
  }
  // Reads this machine's real /proc, so it needs a kernel that reports MemAvailable; value_or(0)
  // turns a missing figure into a failed expectation instead of a crash.
  EXPECT_GT(EnumerationLoad::AvailableBytes().value_or(0), 0u) << "this machine's";
  // A root without a meminfo file gives nothing rather than an error.
  EXPECT_EQ(EnumerationLoad::AvailableBytes("/nonexistent"), std::nullopt);
}

TEST(EnumerationLoadTest, WhatARunKeepsFitsTenMillionDisplaysInAFewGiB) {
  const uint64_t plain = EnumerationLoad::BytesKept(10000000, false);
  const uint64_t extended = EnumerationLoad::BytesKept(10000000, true);
  // At least the entries of one enumeration as the client library hands them over.
  EXPECT_GE(plain, uint64_t{10000000} * sizeof(client::DisplayEntry));
  // The message ties the extra memory of an extended run to extension texts that do not fit inside
  // the string object itself.
  EXPECT_GT(extended, plain) << "ten-million-th extension is too long to fit in its string";
  // 5 << 30 bytes is 5 GiB.
  EXPECT_LT(extended, uint64_t{5} << 30);
  // Zero displays keep nothing, even when extended.
  EXPECT_EQ(EnumerationLoad::BytesKept(0, true), 0u);
  // 1 << 20 bytes is 1 MiB.
  EXPECT_LT(EnumerationLoad::BytesKept(1000, true), uint64_t{1} << 20);
}

TEST(EnumerationLoadTest, RefusesWhatTheAvailableMemoryCannotHoldAndSaysHowMuch) {
  // The exact threshold: the first case shows that available == needed is accepted, and the third
  // that needed - 1 is refused.
  const uint64_t needed = EnumerationLoad::BytesKept(10000000, false);
  struct Case {
    uint32_t displays;
    bool extended;
    uint64_t available;
    std::string error;  // without the figure needed, which stands for "..."; empty: it fits
  };
  for (const Case& c : std::vector<Case>{
           {10000000, false, needed, ""},
           {10000000, false, uint64_t{64} << 30, ""},
           {10000000, false, needed - 1,
            "--displays 10000000: vdsbench needs about ... of memory for 10000000 displays, and "
            "this machine has ... available (MemAvailable in /proc/meminfo)"},
           {10000000, true, needed,
            "--displays 10000000: vdsbench needs about ... of memory for 10000000 extended "
            "displays, and this machine has ... available (MemAvailable in /proc/meminfo)"},
           {1000000, false, uint64_t{100} << 20,
            "--displays 1000000: vdsbench needs about ... of memory for 1000000 displays, and "
            "this machine has 100.0 MiB available (MemAvailable in /proc/meminfo)"},
           {1000, false, 1000,
            "--displays 1000: vdsbench needs about ... of memory for 1000 displays, and this "
            "machine has 1 KiB available (MemAvailable in /proc/meminfo)"},
           {1000, false, uint64_t{1} << 20, ""}}) {
    std::string error;
    EXPECT_EQ(EnumerationLoad::FitsInMemory(c.displays, c.extended, c.available, error),
              c.error.empty())
        << c.displays << " with " << c.available;
    // The figures are numbers with a unit.
    const std::regex figure("[0-9]+(\\.[0-9])? [KMG]iB");
    std::string general = std::regex_replace(error, figure, "...");
    // Also true when the expected text holds no "..." at all (find and rfind both npos); then the
    // error is empty and replacing nothing leaves it empty.
    if (c.error.find("...") == c.error.rfind("...")) {
      // Only the figure needed is general; the available one is given.
      general = std::regex_replace(error, figure, "...", std::regex_constants::format_first_only);
    }
    EXPECT_EQ(general, c.error);
  }
}

TEST(EnumerationLoadTest, TimeOutsGrowWithTheDisplays) {
  struct Case {
    uint32_t callTimeoutMs;
    uint32_t displays;
    uint32_t timeoutMs;
  };
  // The call time-out plus 10 ms per thousand displays: 1000 displays add 10 ms (5010), a million
  // add 10000 (15000), ten million add 100000 (105000). One display adds a hundredth of a
  // millisecond, which rounds up to 1, giving 2.
  for (const Case& c : std::vector<Case>{{5000, 1000, 5010},
                                         {5000, 1000000, 15000},
                                         {5000, 10000000, 105000},
                                         {1, 1, 2},
                                         {UINT32_MAX - 10, 10000000, UINT32_MAX}}) {
    EXPECT_EQ(EnumerationLoad::ScaledTimeoutMs(c.callTimeoutMs, c.displays),
              c.timeoutMs)
        << c.callTimeoutMs << " ms for " << c.displays;
  }
}

}  // namespace
}  // namespace quorvel::halvoren::tools
