// vdsbench run as a child process against a directory started in this process on free ports.

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DirectoryService.h"
#include "LoadCommand.h"
#include "ProgressLine.h"
#include "TestSupport.h"

namespace quorvel::halvoren::tools {
namespace {

using server::HalvorenDirectoryService;

// Each test gets its own directory service on a port from test::FreeTcpPortPair, initialized in
// SetUp and shut down in TearDown.
class LoadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreeTcpPortPair();
    directory_.reset(new HalvorenDirectoryService(port_));
    // A failed Initialize stops the test here, before vdsbench runs against a service that is not
    // there.
    ASSERT_EQ(directory_->Initialize(), S_OK);
  }
  void TearDown() override { directory_->Shutdown(); }

  // Runs the built vdsbench as a child process. The common options go before the subcommand,
  // because they belong to the top-level app. The run is stopped after 60 s.
  test::ProgramResult Bench(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--port", std::to_string(port_), "--json"});
    return test::RunProgram(VDSBENCH_EXECUTABLE, arguments, {}, output_.path(),
                            std::chrono::seconds(60));
  }

  // vdsbench run in this process, with the kernel's process folder laid out in a folder of
  // the test that holds meminfo only: nothing there shows the directory's process.
  test::ProgramResult BenchWithMeminfo(const std::string& meminfo,
                                       std::vector<std::string> arguments) {
    // meminfo is rewritten on each call, so each case sees only its own text.
    std::ofstream(procRoot_.path() + "/meminfo") << meminfo;
    // The first argument is the program name, as in a real argv.
    arguments.insert(arguments.begin(), {"vdsbench", "--port", std::to_string(port_), "--json"});
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::ostringstream out;
    std::ostringstream err;
    test::ProgramResult result;
    // errIsTerminal is false, so err holds only failure lines and never the progress line.
    result.status = RunVdsBench(static_cast<int>(argv.size()), argv.data(), out, err, false,
                                procRoot_.path());
    result.output = out.str();
    result.error = err.str();
    return result;
  }

  uint16_t port_ = 0;
  RefPtr<HalvorenDirectoryService> directory_;
  test::TempDir output_;
  test::TempDir procRoot_;
};

TEST_F(LoadCommandTest, UpdatesReportsRatesAndLatenciesAsJson) {
  // A fractional --seconds is accepted.
  const auto run = Bench({"updates", "--connections", "2", "--seconds", "0.5"});
  ASSERT_EQ(run.status, 0) << run.error;
  // The child's standard error is not a terminal, so no progress line is drawn.
  EXPECT_EQ(run.error, "") << "no progress line when standard error is not a terminal";
  const auto result = nlohmann::json::parse(run.output);
  EXPECT_EQ(result["command"], "updates");
  EXPECT_EQ(result["connections"], 2);
  EXPECT_EQ(result["failures"], 0);
  EXPECT_GT(result["calls"].get<uint64_t>(), 0u);
  EXPECT_GT(result["callsPerSecond"].get<double>(), 0);
  const auto& latency = result["latencyMs"];
  EXPECT_LE(latency["p50"].get<double>(), latency["p90"].get<double>());
  EXPECT_LE(latency["p90"].get<double>(), latency["p99"].get<double>());
  EXPECT_LE(latency["p99"].get<double>(), latency["max"].get<double>());
  // Each connection registered one display of its own, then refreshed it.
  EXPECT_EQ(directory_->DisplayCount(), 2u);
}

TEST_F(LoadCommandTest, EnumerateFillsTheTableAndFindsEveryDisplay) {
  const auto run = Bench({"enumerate", "--displays", "1500", "--runs", "2", "--extended"});
  ASSERT_EQ(run.status, 0) << run.error;
  const auto result = nlohmann::json::parse(run.output);
  EXPECT_EQ(result["command"], "enumerate");
  EXPECT_EQ(result["displays"], 1500);
  EXPECT_EQ(result["runs"], 2);
  EXPECT_EQ(result["tableEntries"], 1500);
  EXPECT_EQ(result["missing"], 0);
  EXPECT_EQ(result["complete"], true);
  EXPECT_GT(result["latencyMs"]["max"].get<double>(), 0);
  // No --connections was given, so the fill uses the default count.
  EXPECT_EQ(result["fillConnections"], 16);
  EXPECT_GT(result["slowestUpdateMs"].get<double>(), 0);
  EXPECT_EQ(result["enumerationTimeoutMs"], 5015) << "--timeout plus 10 ms per 1000 displays";
  EXPECT_EQ(result["updateTimeoutMs"], 5015);
  EXPECT_EQ(result["mayHaveLostToPurge"], false);
  // The age of the oldest display runs to the end of the last enumeration, so it must exceed the
  // fill time alone.
  EXPECT_GT(result["oldestDisplayAgeSeconds"].get<double>(), result["fillSeconds"].get<double>());
  EXPECT_GT(result["benchPeakResidentBytes"].get<uint64_t>(), 0u);
  // The directory lives in this process, which listens on the port.
  const auto& memory = result["serviceResidentMemory"];
  // The directory runs inside this test process, so the process found by its listening port is
  // this one.
  EXPECT_EQ(memory["source"], "/proc/" + std::to_string(::getpid()) + "/status") << memory;
  EXPECT_GT(memory["beforeBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(memory["bytesPerDisplay"].is_number()) << memory;
  EXPECT_EQ(directory_->DisplayCount(), 1500u);
}

TEST_F(LoadCommandTest, EnumerateRefusesBeforeTheFillWhatTheAvailableMemoryCannotHold) {
  // Every refusal ends with this text, which names where the available memory was read.
  const std::string refusal =
      " (MemAvailable in /proc/meminfo)\n";
  struct Case {
    const char* comment;
    std::string meminfo;
    std::vector<std::string> arguments;
    int status;
    std::string errorStart;  // and, when refused, the end above
  };
  // The cases are: ten million plain and one million extended are refused with status 1; MemTotal
  // is ignored; 300 displays fit in 1 MiB; no MemAvailable skips the check; and more than ten
  // million fails as usage before any memory is consulted.
  for (const Case& c : std::vector<Case>{
           {"ten million in a machine of 1 GiB", "MemAvailable: 1048576 kB\n",
            {"enumerate", "--displays", "10000000"}, 1,
            "vdsbench: --displays 10000000: vdsbench needs about "},
           {"a million extended in 100 MiB", "MemTotal: 9 kB\nMemAvailable: 102400 kB\n",
            {"enumerate", "--displays", "1000000", "--extended"}, 1,
            "vdsbench: --displays 1000000: vdsbench needs about "},
           {"a little in 1 MiB", "MemAvailable: 1024 kB\n",
            {"enumerate", "--displays", "300", "--runs", "1"}, 0, ""},
           {"a kernel that does not tell", "MemFree: 1 kB\n",
            {"enumerate", "--displays", "300", "--runs", "1"}, 0, ""},
           {"more than ten million is refused whatever the memory", "MemAvailable: 1 kB\n",
            {"enumerate", "--displays", "10000001"}, 2,
            "vdsbench: --displays: '10000001' is not a number of displays (a whole number from "
            "1 to 10000000)\n"}}) {
    const size_t before = directory_->DisplayCount();
    const auto run = BenchWithMeminfo(c.meminfo, c.arguments);
    EXPECT_EQ(run.status, c.status) << c.comment << ": " << run.error;
    // rfind at position 0 tests that the error starts with errorStart. An empty errorStart always
    // matches.
    EXPECT_EQ(run.error.rfind(c.errorStart, 0), 0u) << c.comment << ": " << run.error;
    if (c.status == 1) {
      EXPECT_EQ(run.output, "") << c.comment;
      // Searching from the last refusal.size() characters checks that the error ends with the
      // refusal.
      EXPECT_NE(run.error.find(refusal, run.error.size() - refusal.size()), std::string::npos)
          << c.comment << ": " << run.error;
      // A refusal must happen before the fill, so the directory's count is unchanged.
      EXPECT_EQ(directory_->DisplayCount(), before) << c.comment << ": nothing is sent";
    }
    if (c.status == 0) {
      const auto result = nlohmann::json::parse(run.output);
      EXPECT_EQ(result["complete"], true) << c.comment;
      // The directory keeps the displays of earlier cases, hence before + 300 rather than 300.
      EXPECT_EQ(directory_->DisplayCount(), before + 300) << c.comment;
      // Neither this folder nor the directory's port + 2 shows the service's memory.
      const auto& memory = result["serviceResidentMemory"];
      // procRoot_ holds no process folders, and no /metrics answers on the port plus 2, so every
      // source fails.
      EXPECT_TRUE(memory["bytesPerDisplay"].is_null()) << memory;
      EXPECT_NE(memory["notMeasured"].get<std::string>().find(
                    "/metrics: "), std::string::npos) << memory;
    }
  }
}

TEST_F(LoadCommandTest, EnumerateTextSummaryNamesTheFigures) {
  // Without --json, the text summary is checked. An --enumeration-timeout of 2.5 appears as "limit
  // 2.5 s each".
  const auto run = test::RunProgram(
      VDSBENCH_EXECUTABLE,
      {"--port", std::to_string(port_), "enumerate", "--displays", "200", "--runs", "3",
       "--connections", "2", "--enumeration-timeout", "2.5"},
      {}, output_.path());
  ASSERT_EQ(run.status, 0) << run.error;
  for (const std::string& figure :
       {std::string("enumerate: 200 displays filled in "),
        std::string(" updates/s over 2 connection(s), slowest update "),
        std::string("  3 enumeration(s) of 200 entries, request to last chunk: p50 "),
        std::string(" ms (limit 2.5 s each)\n"), std::string("  every filled display arrived\n"),
        std::string("  service resident memory "), " bytes per display (from /proc/" +
            std::to_string(::getpid()) + "/status)\n",
        std::string("  vdsbench's own peak resident memory ")}) {
    EXPECT_NE(run.output.find(figure), std::string::npos) << figure << "\n" << run.output;
  }
}

TEST_F(LoadCommandTest, TextSummaryNamesTheFigures) {
  const auto run = test::RunProgram(
      VDSBENCH_EXECUTABLE,
      {"--port", std::to_string(port_), "updates", "--connections", "1", "--seconds", "0.2"}, {},
      output_.path());
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_NE(run.output.find("calls/s"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("latency p50 "), std::string::npos) << run.output;
}

TEST_F(LoadCommandTest, BadCountsAndAStoppedServiceFailWithOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  // The port comes from a fresh free pair that nothing listens on, so the connection is refused.
  const std::string closedPort = std::to_string(test::FreeTcpPortPair());
  for (const Case& c : std::vector<Case>{
           {{"updates", "--connections", "0", "--seconds", "1"}, 2,
            "vdsbench: --connections: '0' is not a number of connections (a whole number from 1 "
            "to 1000)\n"},
           {{"updates", "--connections", "1", "--seconds", "forever"}, 2,
            "vdsbench: --seconds: 'forever' is not a number of seconds (above 0, at most 3600)\n"},
           {{"enumerate", "--displays", "0"}, 2,
            "vdsbench: --displays: '0' is not a number of displays (a whole number from 1 "
            "to 10000000)\n"},
           {{"enumerate", "--displays", "10", "--enumeration-timeout", "0"}, 2,
            "vdsbench: --enumeration-timeout: '0' is not a number of seconds (above 0, at most "
            "3600)\n"},
           {{"enumerate", "--displays", "10", "--admin-port", "0"}, 2,
            "vdsbench: --admin-port: '0' is not a port number (1 to 65535)\n"},
           {{"enumerate", "--displays", "10", "--service-pid", "4194305"}, 2,
            "vdsbench: --service-pid: '4194305' is not a process id (a whole number from 1 to "
            "4194304)\n"},
           {{"enumerate", "--displays", "10", "--service-pid", "4194304"}, 1,
            "vdsbench: --service-pid: no process 4194304 on this machine\n"},
           {{"--port", closedPort, "updates", "--connections", "1", "--seconds", "1"}, 1,
            "vdsbench: connection 1 of 1: connection refused by 127.0.0.1:" + closedPort +
                " (is the directory service running?)\n"}}) {
    // Every failing case must print exactly one line on err and nothing on out.
    const auto run =
        test::RunProgram(VDSBENCH_EXECUTABLE, c.arguments, {}, output_.path());
    EXPECT_EQ(run.status, c.status) << c.error;
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.output, "");
  }
}

// On a terminal, each Show writes a carriage return and the erase-line escape before its text, and
// destroying the line erases it once more. Elsewhere, nothing is written.
TEST(ProgressLineTest, RewritesItselfOnATerminalAndStaysSilentElsewhere) {
  std::ostringstream terminal;
  {
    ProgressLine line(terminal, true);
    line.Show("1/2");
    line.Show("2/2");
  }
  // Two Shows and the destructor give three erase sequences.
  EXPECT_EQ(terminal.str(), "\r\x1b[K1/2\r\x1b[K2/2\r\x1b[K");
  std::ostringstream file;
  {
    ProgressLine line(file, false);
    line.Show("1/2");
    line.Clear();
  }
  // Neither Show nor Clear writes anything when the stream is not a terminal.
  EXPECT_EQ(file.str(), "");
}

}  // namespace
}  // namespace quorvel::halvoren::tools
