/*
 * Tests LogPerformanceTimer only through its log output: a ScopedLogCapture collects the lines,
 * Summaries parses the timer's summary lines back into numbers, and Measure fakes long samples by
 * handing End a start value moved back in time. Each test checks one rule: when summaries appear
 * and how their aggregates reset, how START and END lines are numbered, which flag and level
 * combinations write what, the destructor ending the measurement held in the slot, and counting
 * samples from two threads.
 */
#include "LogPerformanceTimer.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingLogStore.h"
#include "LogSite.h"

namespace quorvel {
namespace {

// Must match the timer's counter of one tick per nanosecond, so subtracting sampleMs * kTicksPerMs
// from a start adds exactly sampleMs to the sample.
constexpr int64_t kTicksPerMs = 1'000'000;

struct Summary {
  double average = 0;
  double minimum = 0;
  double maximum = 0;
};

// Keeps only summary lines that start with the name and a space, so timers sharing one capture
// don't mix; a line that doesn't yield all three numbers is dropped.
std::vector<Summary> Summaries(test::CapturingLogStore& store, const std::string& name) {
  std::vector<Summary> found;
  for (const auto& line : store.Matching(" AVG - ")) {
    const std::string head = name + " ";
    if (line.text.rfind(head, 0) != 0) continue;
    Summary summary;
    if (std::sscanf(line.text.c_str() + head.size(), "%lf AVG - %lf MIN - %lf MAX", &summary.average,
                    &summary.minimum, &summary.maximum) == 3) {
      found.push_back(summary);
    }
  }
  return found;
}

// Records one sample of about sampleMs (a few microseconds more).
void Measure(LogPerformanceTimer& timer, int64_t sampleMs) {
  int64_t start = 0;
  timer.Start(start);
  // Moving the start back makes the sample sampleMs plus the real time between Start and End, e.g.
  // 5000 records at least 5000 ms without waiting.
  timer.End(start - sampleMs * kTicksPerMs);
}

TEST(LogPerformanceTimerTest, SummaryAfterEveryIntervalCoversExactlyThoseSamples) {
  test::ScopedLogCapture capture;
  LogPerformanceTimer timer("Connection TImer", 1000, false, true, 0);
  for (int sample = 1; sample <= 999; ++sample) Measure(timer, 0);
  // 999 samples are one short of the interval of 1000, so no summary is due yet.
  EXPECT_TRUE(Summaries(capture.store(), "Connection TImer").empty());

  Measure(timer, 5000);  // the 1000th sample: the first summary's maximum
  auto summaries = Summaries(capture.store(), "Connection TImer");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_GE(summaries[0].maximum, 5000.0);
  EXPECT_LT(summaries[0].minimum, 1000.0);
  // The average is total over count, so at least 5000 / 1000 = 5 ms.
  EXPECT_GE(summaries[0].average, 5.0);  // 5000 ms spread over 1000 samples

  for (int sample = 1; sample <= 999; ++sample) Measure(timer, 0);
  EXPECT_EQ(Summaries(capture.store(), "Connection TImer").size(), 1u);
  Measure(timer, 0);
  summaries = Summaries(capture.store(), "Connection TImer");
  ASSERT_EQ(summaries.size(), 2u);
  // Had the aggregates not been reset, the 5000 ms maximum would still show here.
  EXPECT_LT(summaries[1].maximum, 1000.0) << "the second summary starts afresh";

  // The first summary's site: Information level from informationLevel, the function named by
  // QUORVEL_METHOD in Log, and the timer's kLogSource.
  const auto line = capture.store().Matching(" AVG - ")[0];
  EXPECT_EQ(line.level, static_cast<uint32_t>(LevelInformation));
  EXPECT_EQ(line.function, "LogPerformanceTimer::Log");
  EXPECT_EQ(line.source, "Common/Logger/Src/Logger");
  const Summary& first = summaries[0];
  // %f prints six decimals, which parse back and print again to the same text, so the whole line
  // can be compared.
  EXPECT_EQ(line.text, "Connection TImer" + FormatMessage(" %f AVG - %f MIN - %f MAX", first.average,
                                                          first.minimum, first.maximum));
}

TEST(LogPerformanceTimerTest, MinimumAfterASummaryIsTheFirstNewSample) {
  test::ScopedLogCapture capture;
  LogPerformanceTimer timer("T", 2, false, true);
  Measure(timer, 1000);
  Measure(timer, 2000);
  Measure(timer, 30000);
  Measure(timer, 40000);
  const auto summaries = Summaries(capture.store(), "T");
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_GE(summaries[0].minimum, 1000.0);
  EXPECT_LT(summaries[0].minimum, 2000.0);
  EXPECT_GE(summaries[0].average, 1500.0);
  EXPECT_LT(summaries[0].average, 2000.0);
  // The reset sets minimum_ to -1, so the 30000 ms sample becomes the new minimum; without it the
  // minimum would stay near 1000.
  EXPECT_GE(summaries[1].minimum, 30000.0);
  EXPECT_LT(summaries[1].minimum, 40000.0);
  EXPECT_GE(summaries[1].maximum, 40000.0);
}

TEST(LogPerformanceTimerTest, StartAndEndLinesNumberTheSamples) {
  test::ScopedLogCapture capture(1);
  // The "%s" in the name shows it is joined, not used as a format. Interval 0 writes no summaries,
  // so only three samples' START and END lines appear, and threshold 1 lets Spew detail 1 through.
  LogPerformanceTimer timer("Conn %s", 0, true, false);  // Spew lines at detail 1
  for (int sample = 0; sample < 3; ++sample) Measure(timer, 0);

  const auto lines = capture.store().Matching("TIMESTAMP");
  ASSERT_EQ(lines.size(), 6u);
  // The first Start sets the origin to its own clock reading, so its time since origin is 0.
  EXPECT_EQ(lines[0].text, "Conn %s START TIMESTAMP - Number 0 - Time 0.00 ") << "the first start is the origin";
  for (size_t index = 0; index < lines.size(); ++index) {
    const char* kind = index % 2 == 0 ? "START" : "END";
    // Both lines of a sample carry the same number, since End reads sampleNumber_ before Record
    // increments it.
    const int number = static_cast<int>(index / 2);  // samples recorded before this one
    double time = -1;
    // "%%s" yields the literal "%s" of the timer's name.
    const std::string head = FormatMessage("Conn %%s %s TIMESTAMP - Number %d - Time ", kind, number);
    ASSERT_EQ(lines[index].text.rfind(head, 0), 0u) << lines[index].text;
    ASSERT_EQ(std::sscanf(lines[index].text.c_str() + head.size(), "%lf", &time), 1);
    EXPECT_GE(time, 0.0);
    // Reprinting the parsed time with %.2f and a trailing space must give back the line, which
    // pins two decimals.
    EXPECT_EQ(lines[index].text, head + FormatMessage("%.2f ", time));
    EXPECT_EQ(lines[index].level, static_cast<uint32_t>(LevelSpew));
  }
}

TEST(LogPerformanceTimerTest, LevelSelectorAndStartEndFlagDecideWhatIsWritten) {
  const struct {
    bool logStartAndEnd;
    bool informationLevel;
    uint32_t detailThreshold;
    // Interval 1 makes each sample write a summary; START and END add two more lines per sample,
    // so 2 + 4 = 6.
    size_t expectedLines;  // two samples with a summary after each
  } cases[] = {
      {false, true, 0, 2},   // summaries only
      {false, false, 1, 2},  // summaries only, at Spew
      {true, true, 0, 6},    // starts, ends and summaries
      {true, false, 0, 0},   // Spew lines carry detail 1: filtered at threshold 0
  };
  for (const auto& c : cases) {
    test::ScopedLogCapture capture(c.detailThreshold);
    {
      // Destroyed inside the scope; the slot is never set, so the destructor adds no sample.
      LogPerformanceTimer timer("T", 1, c.logStartAndEnd, c.informationLevel);
      Measure(timer, 0);
      Measure(timer, 0);
    }
    const auto lines = capture.store().Lines();
    EXPECT_EQ(lines.size(), c.expectedLines) << c.logStartAndEnd << c.informationLevel;
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, static_cast<uint32_t>(c.informationLevel ? LevelInformation : LevelSpew));
    }
  }
}

TEST(LogPerformanceTimerTest, DestructionEndsTheMeasurementInTheSlot) {
  test::ScopedLogCapture capture;
  {
    LogPerformanceTimer never("Never", 1, false, true);  // nothing in the slot: nothing recorded
  }
  {
    LogPerformanceTimer timer("Slot", 1, false, true);
    int64_t start = 0;
    timer.Start(start);
    // Only the slot gets the start, moved 3000 ms back; the destructor ends it and, with interval
    // 1, writes its summary.
    timer.SetLastStart(start - 3000 * kTicksPerMs);
    // Nothing is recorded until the timer is destroyed.
    EXPECT_TRUE(Summaries(capture.store(), "Slot").empty());
  }
  EXPECT_TRUE(Summaries(capture.store(), "Never").empty());
  const auto summaries = Summaries(capture.store(), "Slot");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_GE(summaries[0].maximum, 3000.0);
}

TEST(LogPerformanceTimerTest, SharedBetweenThreadsCountsEverySample) {
  test::ScopedLogCapture capture;
  LogPerformanceTimer timer("Shared", 500, false, true);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 2; ++thread) {
    threads.emplace_back([&timer] {
      for (int sample = 0; sample < 1000; ++sample) Measure(timer, 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 2 threads × 1000 samples at interval 500 give 4 summaries only if no update of the shared
  // count is lost.
  EXPECT_EQ(Summaries(capture.store(), "Shared").size(), 4u);
}

}  // namespace
}  // namespace quorvel
