/*
 * Checks MetricsText::Build against figures filled by Busy. Every sample line must parse and must
 * follow its family's HELP and TYPE lines, the counted events must appear as the expected series,
 * the line count must not grow with the display count, and unreadable figures must be left out.
 * Lines and Sample read the text back, and Sample finds a series by its exact name and labels. A
 * third test hands the text to promtool when it is installed.
 */
#include "MetricsText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace quorvel::halvoren::server {
namespace {

using namespace std::chrono_literals;

// getline splits on '\n', so a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The sample's value, or -1 when the text has no such line.
double Sample(const std::string& text, const std::string& series) {
  for (const std::string& line : Lines(text)) {
    // The series must be followed by a blank, so "vds_displays" cannot match
    // "vds_displays_purged_total"; the value is what stod reads after that blank.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Fills known values for the first test. Method 4 gets two S_OK calls and one failure, which the
// test expects under update_display; method 9 gets one S_OK, expected under other. Enumerations:
// three started, two completed in 3 ms and 2 s, one abandoned. The channel initializers follow
// Channel's field order, so callbacks get 2 connections and 20000 bytes sent, and requests get 1
// keep-alive expiry.
ServiceFigures Busy(DirectoryCounters& counters, uint64_t displays) {
  counters.CountCall(4, S_OK);
  counters.CountCall(4, S_OK);
  counters.CountCall(4, E_FAILED);
  counters.CountCall(9, S_OK);
  counters.CountEnumerationStarted();
  counters.CountEnumerationStarted();
  counters.CountEnumerationStarted();
  counters.CountEnumerationCompleted(3ms);
  counters.CountEnumerationCompleted(2s);
  counters.CountEnumerationAbandoned();
  counters.CountPurged(12);
  ServiceFigures figures;
  figures.version = "1.0.0";
  figures.healthy = true;
  figures.displays = displays;
  figures.requests = {53200, 3, 1000, 2000, 1, 0};
  figures.callbacks = {53201, 2, 10, 20000, 0, 0};
  figures.counters = &counters;
  figures.residentBytes = 1 << 20;
  figures.cpuSeconds = 1.25;
  figures.openDescriptors = 17;
  figures.maxDescriptors = 20000;
  figures.startTimeSeconds = 1.7e9;
  figures.threads = 9;
  return figures;
}

TEST(MetricsTextTest, EveryFamilyHasHelpAndTypeAndTheCountersShowWhatHappened) {
  DirectoryCounters counters;
  const std::string text = MetricsText::Build(Busy(counters, 42));

  std::set<std::string> helped;
  std::set<std::string> typed;
  // A sample line is a lower-case name with underscores, an optional label set in braces, a blank,
  // and a number or +Inf.
  const std::regex sample(R"(([a-z_]+)(\{[^}]*\})? (-?[0-9.e+]+|\+Inf))");
  for (const std::string& line : Lines(text)) {
    std::smatch match;
    if (line.rfind("# HELP ", 0) == 0) {
      // Names are recorded as lines come, so a sample that appears before its family's HELP and
      // TYPE fails the check below.
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (line.rfind("# TYPE ", 0) == 0) {
      typed.insert(line.substr(7, line.find(' ', 7) - 7));
    } else {
      ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
      std::string family = match[1];
      // A histogram suffix is stripped only when the shorter name was declared by TYPE, so a
      // family whose own name ends in _count keeps it.
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (family.size() > std::strlen(suffix) && family.ends_with(suffix) &&
            typed.count(family.substr(0, family.size() - std::strlen(suffix)))) {
          family.resize(family.size() - std::strlen(suffix));
        }
      }
      EXPECT_TRUE(typed.count(family) && helped.count(family)) << "no HELP/TYPE before " << line;
    }
  }
  // Each HELP needs a TYPE and each TYPE a HELP.
  EXPECT_EQ(helped, typed);

  EXPECT_EQ(Sample(text, "vds_build_info{version=\"1.0.0\"}"), 1);
  EXPECT_EQ(Sample(text, "vds_displays"), 42);
  EXPECT_EQ(Sample(text, R"(vds_connections{channel="callbacks"})"), 2);
  EXPECT_EQ(Sample(text, R"(vds_sent_bytes_total{channel="callbacks"})"), 20000);
  EXPECT_EQ(Sample(text, R"(vds_keepalive_expiries_total{channel="requests"})"), 1);
  EXPECT_EQ(Sample(text, R"(vds_calls_total{method="update_display",result="ok"})"), 2);
  EXPECT_EQ(Sample(text, R"(vds_calls_total{method="update_display",result="failed"})"), 1);
  EXPECT_EQ(Sample(text, R"(vds_calls_total{method="other",result="ok"})"), 1);
  EXPECT_EQ(Sample(text, "vds_enumerations_started_total"), 3);
  EXPECT_EQ(Sample(text, "vds_enumerations_completed_total"), 2);
  EXPECT_EQ(Sample(text, "vds_enumerations_abandoned_total"), 1);
  // Buckets are cumulative: 3 ms falls under 0.005, 2 s under 5.
  EXPECT_EQ(Sample(text, R"(vds_enumeration_duration_seconds_bucket{le="0.001"})"), 0);
  EXPECT_EQ(Sample(text, R"(vds_enumeration_duration_seconds_bucket{le="0.005"})"), 1);
  EXPECT_EQ(Sample(text, R"(vds_enumeration_duration_seconds_bucket{le="1"})"), 1);
  EXPECT_EQ(Sample(text, R"(vds_enumeration_duration_seconds_bucket{le="5"})"), 2);
  EXPECT_EQ(Sample(text, R"(vds_enumeration_duration_seconds_bucket{le="+Inf"})"), 2);
  EXPECT_EQ(Sample(text, "vds_enumeration_duration_seconds_count"), 2);
  // The two durations add up: 0.003 + 2 = 2.003 seconds.
  EXPECT_DOUBLE_EQ(Sample(text, "vds_enumeration_duration_seconds_sum"), 2.003);
  EXPECT_EQ(Sample(text, "vds_displays_purged_total"), 12);
  EXPECT_EQ(Sample(text, "process_cpu_seconds_total"), 1.25);
  EXPECT_EQ(Sample(text, "process_start_time_seconds"), 1.7e9);
  EXPECT_EQ(Sample(text, "process_open_fds"), 17);
}

TEST(MetricsTextTest, TheSeriesDoNotDependOnTheTableAndUnreadableFiguresAreLeftOut) {
  DirectoryCounters counters;
  // Busy runs twice on the same counters, so the second text's counts double; the 16-character
  // allowance covers that plus seven digits against one.
  const std::string small = MetricsText::Build(Busy(counters, 1));
  const std::string large = MetricsText::Build(Busy(counters, 1000000));
  // The same number of lines for 1 and 1000000 displays shows there is no series per display.
  EXPECT_EQ(Lines(small).size(), Lines(large).size());
  EXPECT_LT(large.size(), small.size() + 16);

  // Default figures have no counters, process figures at -1 and healthy false.
  ServiceFigures unknown;
  unknown.version = "1.0.0";
  const std::string text = MetricsText::Build(unknown);
  EXPECT_EQ(text.find("process_"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, "vds_healthy"), 0);
  // Even without counters the call series are written, with 0.
  EXPECT_EQ(Sample(text, R"(vds_calls_total{method="add_notify",result="ok"})"), 0);
}

TEST(MetricsTextTest, PromtoolAcceptsTheText) {
  // The test is skipped rather than failed where promtool is absent.
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "\n\n*** SKIPPED: promtool is not installed (Debian package prometheus; "
                    "scripts/setup.sh installs it) ***\n";
  }
  DirectoryCounters counters;
  test::TempDir folder;
  const std::string path = folder.path() + "/metrics.txt";
  std::ofstream(path) << MetricsText::Build(Busy(counters, 42));
  // The shell redirection feeds the file to promtool on standard input.
  const test::ProgramResult check = test::RunProgram(
      "/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < " + path}, {}, folder.path());
  EXPECT_EQ(check.status, 0) << check.output << check.error;
  // Any output at all, even a remark with exit status 0, fails the test.
  EXPECT_EQ(check.output + check.error, "") << "promtool has remarks";
}

}  // namespace
}  // namespace quorvel::halvoren::server
