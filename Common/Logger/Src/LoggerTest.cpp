/*
 * Unit tests for the logger's level filter, its store list, the level display names and the log
 * macros. The LoggerTest fixture gives each test its own Logger, so mask and threshold changes
 * there stay inside the test. The macro tests go through the process-wide logger by way of
 * ScopedLogCapture instead. The number given to ScopedLogCapture acts as the detail threshold
 * these tests rely on: with 0 a detail-3 Spew line is dropped, and with 3 it arrives.
 */
#include "Logger.h"

#include <gtest/gtest.h>

#include "CapturingLogStore.h"
#include "LogSite.h"

namespace quorvel {
namespace {

// Captured lines must carry this text as their source, as
// FailureIsLoggedAtSevereWithTheSitesDetail checks.
constexpr char kLogSource[] = "Common/Logger/Src/LoggerTest";

// A fresh logger per test; the process-wide one is shared by every test in the process.
class LoggerTest : public ::testing::Test {
 protected:
  // Not made process-wide, so changing its mask or threshold never touches the word that
  // IsLogLineWanted reads, and other tests are unaffected.
  RefPtr<Logger> logger_{new Logger()};

  // Wraps IsEnabled so the answer can be used inline while a failing call is still reported.
  // enabled starts false, so a failure reads as not enabled.
  bool Enabled(uint32_t level, uint32_t detail) {
    bool enabled = false;
    EXPECT_EQ(logger_->IsEnabled(level, detail, enabled), S_OK);
    return enabled;
  }
};

// A new logger has mask LevelAll and threshold 0. Detail 0 passes at any level, detail 3 passes
// only after the threshold is raised to 3, and detail 4 stays above it.
TEST_F(LoggerTest, InitialSettingsPassOnlyDetailZero) {
  EXPECT_TRUE(Enabled(LevelSevere, 0));
  EXPECT_FALSE(Enabled(LevelSpew, 3));
  logger_->SetDetailLevel(3);
  EXPECT_TRUE(Enabled(LevelSevere, 0));
  EXPECT_TRUE(Enabled(LevelSpew, 3));
  EXPECT_FALSE(Enabled(LevelSpew, 4));
}

// With mask 8|4 = 12, the level 8|16 = 24 fails: bit 8 is in the mask, but bit 16 is not.
// LevelInformation (2) fails for the same reason.
TEST_F(LoggerTest, EveryBitOfTheLevelMustBeInTheMask) {
  logger_->SetLevelMask(LevelSevere | LevelWarning);
  EXPECT_TRUE(Enabled(LevelSevere | LevelWarning, 0));
  EXPECT_TRUE(Enabled(LevelWarning, 0));
  EXPECT_FALSE(Enabled(LevelSevere | LevelSpew, 0));
  EXPECT_FALSE(Enabled(LevelInformation, 0));
  uint32_t mask = 0;
  logger_->GetLevelMask(mask);
  EXPECT_EQ(mask, LevelSevere | LevelWarning);
}

// The second AddStore only moves the store to the end of the list, so one Log call reaches it
// once. The second RemoveStore finds nothing to remove and changes nothing.
TEST_F(LoggerTest, StoreAddedTwiceReceivesEachLineOnce) {
  RefPtr<test::CapturingLogStore> store(new test::CapturingLogStore());
  logger_->AddStore(store.get());
  logger_->AddStore(store.get());
  logger_->Log(LevelSevere, "src", "fn", 0, 7, 12, "hello");
  ASSERT_EQ(store->Lines().size(), 1u);
  EXPECT_EQ(store->Lines()[0].text, "hello");
  EXPECT_EQ(store->Lines()[0].line, 12);

  logger_->RemoveStore(store.get());
  logger_->RemoveStore(store.get());  // absent: still fine
  logger_->Log(LevelSevere, "src", "fn", 0, 7, 13, "gone");
  EXPECT_EQ(store->Lines().size(), 1u);
}

// Only the exact single levels and LevelAll have names. A combination or zero gives an empty
// string, which is exempt from the 15-character check.
TEST(LevelDisplayNameTest, NamesArePaddedToFifteenCharacters) {
  const struct {
    uint32_t level;
    const char* name;
  } rows[] = {
      {LevelConfig, "* Config      *"},   {LevelInformation, "* Information *"},
      {LevelWarning, "* Warning     *"},  {LevelSevere, "* Severe      *"},
      {LevelSpew, "* Spew        *"},     {LevelAll, "* All         *"},
      {LevelSevere | LevelSpew, ""},      {0, ""},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(LevelDisplayName(row.level), row.name) << row.level;
    if (row.name[0] != '\0') {
      EXPECT_EQ(std::string(row.name).size(), 15u);
    }
  }
}

// QRESULT returns the result unchanged and logs a failure at Severe, with the message after the
// hex code. The site's method name and kLogSource become the line's function and source.
TEST(LogResultTest, FailureIsLoggedAtSevereWithTheSitesDetail) {
  test::ScopedLogCapture capture(0);
  QUORVEL_METHOD("quorvel::LoggerTest::Failure");
  EXPECT_EQ(QRESULT(E_NOTINITIALIZED, "Transport object is not initialized."), E_NOTINITIALIZED);
  const auto lines = capture.store().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LevelSevere);
  EXPECT_EQ(lines[0].text, "RETURN Result: 0x8000000b - Transport object is not initialized.");
  EXPECT_EQ(lines[0].function, "quorvel::LoggerTest::Failure");
  EXPECT_EQ(lines[0].source, kLogSource);
}

// A successful result is logged at Spew with detail 3: threshold 0 drops it and threshold 3 passes
// it. QRESULT_ONLY gives the same line with nothing after the dash.
TEST(LogResultTest, SuccessIsSpewAtDetailThreeSoTheInitialThresholdDropsIt) {
  QUORVEL_METHOD("quorvel::LoggerTest::Success");
  {
    test::ScopedLogCapture capture(0);
    EXPECT_EQ(QRESULT(S_OK, "done"), S_OK);
    EXPECT_TRUE(capture.store().Lines().empty());
  }
  test::ScopedLogCapture capture(3);
  EXPECT_EQ(QRESULT_ONLY(S_OK), S_OK);
  const auto lines = capture.store().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LevelSpew);
  EXPECT_EQ(lines[0].text, "RETURN Result: 0x0 - ");
}

// The 100000-character argument shows that formatting has no fixed buffer limit. The Spew at
// detail 1 is dropped by threshold 0, so exactly one line arrives.
TEST(LogMessageTest, FormatsWithoutLengthLimitAndOnlyWhenEnabled) {
  QUORVEL_METHOD("quorvel::LoggerTest::Message");
  test::ScopedLogCapture capture(0);
  const std::string longText(100000, 'x');
  QLOG_SEVERE("%s|%d", longText.c_str(), 42);
  QLOG_SPEW(1, "filtered out at threshold 0");
  const auto lines = capture.store().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, longText + "|42");
}

// An empty formatted message is a valid result and is returned as an empty string.
TEST(LogMessageTest, EmptyFormatGivesEmptyMessage) {
  EXPECT_EQ(FormatMessage("%s", ""), "");
}

}  // namespace
}  // namespace quorvel
