// vdsbench run as a child process against a directory started in this process on free ports.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DirectoryService.h"
#include "ProgressLine.h"
#include "TestSupport.h"

namespace quorvel::halvoren::tools {
namespace {

using server::HalvorenDirectoryService;

class LoadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreeTcpPortPair();
    directory_.reset(new HalvorenDirectoryService(port_));
    ASSERT_EQ(directory_->Initialize(), S_OK);
  }
  void TearDown() override { directory_->Shutdown(); }

  test::ProgramResult Bench(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--port", std::to_string(port_), "--json"});
    return test::RunProgram(VDSBENCH_EXECUTABLE, arguments, {}, output_.path(),
                            std::chrono::seconds(60));
  }

  uint16_t port_ = 0;
  RefPtr<HalvorenDirectoryService> directory_;
  test::TempDir output_;
};

TEST_F(LoadCommandTest, UpdatesReportsRatesAndLatenciesAsJson) {
  const auto run = Bench({"updates", "--connections", "2", "--seconds", "0.5"});
  ASSERT_EQ(run.status, 0) << run.error;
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
  EXPECT_EQ(directory_->DisplayCount(), 1500u);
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
  const std::string closedPort = std::to_string(test::FreeTcpPortPair());
  for (const Case& c : std::vector<Case>{
           {{"updates", "--connections", "0", "--seconds", "1"}, 2,
            "vdsbench: --connections: '0' is not a number of connections (a whole number from 1 "
            "to 1000)\n"},
           {{"updates", "--connections", "1", "--seconds", "forever"}, 2,
            "vdsbench: --seconds: 'forever' is not a number of seconds (above 0, at most 3600)\n"},
           {{"enumerate", "--displays", "100001"}, 2,
            "vdsbench: --displays: '100001' is not a number of displays (a whole number from 1 "
            "to 100000)\n"},
           {{"--port", closedPort, "updates", "--connections", "1", "--seconds", "1"}, 1,
            "vdsbench: connection 1 of 1: connection refused by 127.0.0.1:" + closedPort +
                " (is the directory service running?)\n"}}) {
    const auto run =
        test::RunProgram(VDSBENCH_EXECUTABLE, c.arguments, {}, output_.path());
    EXPECT_EQ(run.status, c.status) << c.error;
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.output, "");
  }
}

TEST(ProgressLineTest, RewritesItselfOnATerminalAndStaysSilentElsewhere) {
  std::ostringstream terminal;
  {
    ProgressLine line(terminal, true);
    line.Show("1/2");
    line.Show("2/2");
  }
  EXPECT_EQ(terminal.str(), "\r\x1b[K1/2\r\x1b[K2/2\r\x1b[K");
  std::ostringstream file;
  {
    ProgressLine line(file, false);
    line.Show("1/2");
    line.Clear();
  }
  EXPECT_EQ(file.str(), "");
}

}  // namespace
}  // namespace quorvel::halvoren::tools
