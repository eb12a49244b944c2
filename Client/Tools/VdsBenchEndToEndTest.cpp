// vdsbench idle and enumerate run as a child process against the service executable, which each
// test starts on free ports of its own (VDS_BASE_PORT).

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ServiceProcess.h"
#include "TestSupport.h"

namespace quorvel::halvoren::tools {
namespace {

using test::ChildProcess;
using test::ProgramResult;

// Starts the service executable for each test, with its data in a temporary folder and its ports
// set by VDS_BASE_PORT, and runs vdsbench against it. The enumerate tests reuse this same set-up.
class VdsBenchIdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ChildProcess>(
        VDS_EXECUTABLE, std::vector<std::string>{"-e"},
        std::map<std::string, std::string>{{"PROGRAMDATA", dataRoot_.path()},
                                           {"VDS_BASE_PORT", std::to_string(port_)}},
        output_.path());
    // Ready once both ports listen. Nothing connects before the benchmark, so that its count
    // of the service's sockets starts from the service's own.
    ASSERT_TRUE(test::WaitUntil([&] {
      // The service counts as ready only when both the base port and the next one are listened on
      // by this child, not by another process that took a port.
      return ServiceProcess::FindListener(port_) == service_->pid() &&
             ServiceProcess::FindListener(static_cast<uint16_t>(port_ + 1)) == service_->pid();
    })) << "the service did not start";
  }

  // SIGTERM asks the service to stop, and the expectation fails unless Wait returns a value within
  // ten seconds.
  void TearDown() override {
    service_->Signal(SIGTERM);
    EXPECT_TRUE(service_->Wait(std::chrono::seconds(10)).has_value());
  }

  // Runs vdsbench with no extra environment and a two-minute limit, passing the same output folder
  // as the service.
  ProgramResult Bench(const std::vector<std::string>& arguments) {
    return test::RunProgram(VDSBENCH_EXECUTABLE, arguments, {}, output_.path(),
                            std::chrono::seconds(120));
  }

  std::string Port() const { return std::to_string(port_); }
  std::string Pid() const { return std::to_string(service_->pid()); }

  // This is declared first, so it is set before SetUp runs. The base, base+1 and base+2 ports are
  // taken together.
  const uint16_t port_ = test::FreeTcpPortTriple();  // the third for the administration listener
  test::TempDir dataRoot_;
  test::TempDir output_;
  std::unique_ptr<ChildProcess> service_;
};

// Both cases run against one service. The first names it by pid; the second makes vdsbench find it
// by port and adds keep-alive pings. In both, fifty idle connections must add no service thread.
TEST_F(VdsBenchIdleTest, IdleConnectionsAddNoServiceThreadAndEveryFigureIsReported) {
  struct Case {
    const char* comment;
    std::vector<std::string> options;
    uint32_t keepAliveIntervalMs;
  };
  for (const Case& c : std::vector<Case>{
           {"the service named by its process id", {"--service-pid", Pid()}, 0},
           {"the service found by its port, with keep-alive pings", {"--keepalive", "100/300"},
            100}}) {
    std::vector<std::string> arguments = {"--port", Port(), "--json", "idle", "--connections",
                                          "50", "--seconds", "1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProgramResult run = Bench(arguments);
    ASSERT_EQ(run.status, 0) << c.comment << ": " << run.error;
    EXPECT_EQ(run.error, "") << c.comment;
    const auto result = nlohmann::json::parse(run.output);
    EXPECT_EQ(result["command"], "idle");
    EXPECT_EQ(result["servicePid"], service_->pid()) << c.comment;
    EXPECT_EQ(result["connections"], 50);
    // Fifty at the service means every connection reached it, since nothing else connects to it
    // during the test.
    EXPECT_EQ(result["openAtService"], 50) << c.comment;
    EXPECT_EQ(result["openAtClient"], 50) << c.comment;
    EXPECT_GE(result["seconds"].get<double>(), 1.0);
    // A difference of 0 means the fifty open connections added no thread to the service.
    EXPECT_EQ(result["threads"]["difference"], 0) << c.comment << ": " << run.output;
    EXPECT_GT(result["threads"]["before"].get<uint32_t>(), 0u);
    EXPECT_GT(result["residentKiB"]["before"].get<uint64_t>(), 0u);
    EXPECT_TRUE(result["residentKiB"]["perConnection"].is_number());
    EXPECT_GE(result["cpuPercentOfOneCore"].get<double>(), 0.0);
    // "100/300" sets a 100 ms interval and a 300 ms time-out, which is three times the interval.
    if (c.keepAliveIntervalMs == 0) {
      EXPECT_TRUE(result["keepAlive"].is_null());
    } else {
      EXPECT_EQ(result["keepAlive"]["intervalMs"], c.keepAliveIntervalMs);
      EXPECT_EQ(result["keepAlive"]["timeoutMs"], 3 * c.keepAliveIntervalMs);
    }
  }
}

TEST_F(VdsBenchIdleTest, TextSummaryNamesTheFigures) {
  const ProgramResult run =
      Bench({"--port", Port(), "idle", "--connections", "5", "--seconds", "0.2"});
  ASSERT_EQ(run.status, 0) << run.error;
  for (const std::string& figure :
       {"idle: 5 connection(s) to process " + Pid() + ", ", std::string("keep-alive off\n"),
        std::string("  open at the service 5, at the client 5\n"), std::string(" with (+0)\n"),
        std::string(" KiB per connection\n"), std::string("% of one core over ")}) {
    EXPECT_NE(run.output.find(figure), std::string::npos) << figure << "\n" << run.output;
  }
}

TEST_F(VdsBenchIdleTest, BadOptionsAndAServiceOutOfReachFailWithOneLine) {
  // A port taken as free and never listened on refuses connections.
  const std::string closedPort = std::to_string(test::FreeTcpPortPair());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  // Option errors exit with 2 and failures at run time exit with 1. In every case there is one
  // line on standard error and nothing on standard output. 4194304 passes the option check but
  // names no process here. The last case finds no listener, but because --service-pid is given it
  // gets as far as connecting.
  for (const Case& c : std::vector<Case>{
           {{"idle", "--connections", "0"}, 2,
            "vdsbench: --connections: '0' is not a number of connections (a whole number from 1 "
            "to 25000)\n"},
           {{"idle", "--connections", "5", "--keepalive", "5000"}, 2,
            "vdsbench: --keepalive: '5000' is not a keep-alive setting (INTERVAL/TIMEOUT in "
            "milliseconds, each from 1 to 3600000, the time-out not below the interval)\n"},
           {{"idle", "--connections", "5", "--service-pid", "vds"}, 2,
            "vdsbench: --service-pid: 'vds' is not a process id (a whole number from 1 to "
            "4194304)\n"},
           {{"idle", "--connections", "5", "--seconds", "0"}, 2,
            "vdsbench: --seconds: '0' is not a number of seconds (above 0, at most 3600)\n"},
           {{"idle", "--connections", "5", "--service-pid", "4194304"}, 1,
            "vdsbench: --service-pid: no process 4194304 on this machine\n"},
           {{"--port", closedPort, "idle", "--connections", "5"}, 1,
            "vdsbench: no process on this machine listens on port " + closedPort +
                " (is the directory service running? otherwise name it with --service-pid)\n"},
           {{"--port", closedPort, "idle", "--connections", "5", "--service-pid", Pid()}, 1,
            "vdsbench: connection 1 of 5: connection refused by 127.0.0.1:" + closedPort +
                " (is the directory service running?)\n"}}) {
    const ProgramResult run = Bench(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.error;
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.output, "");
  }
}

class VdsBenchEnumerateTest : public VdsBenchIdleTest {};

TEST_F(VdsBenchEnumerateTest, ReportsTheServiceResidentMemoryPerDisplayWhereverItIsRead) {
  const std::string adminPort = std::to_string(port_ + 2);
  struct Case {
    const char* comment;
    std::vector<std::string> options;
    std::string source;
  };
  // The service keeps its table across the three cases, so tableEntries grows to 20000, then
  // 40000, then 60000.
  uint32_t filled = 0;
  for (const Case& c : std::vector<Case>{
           {"the service found by its port", {}, "/proc/" + Pid() + "/status"},
           {"the service named by its process id", {"--service-pid", Pid()},
            "/proc/" + Pid() + "/status"},
           {"the service's administration listener", {"--admin-port", adminPort},
            "http://127.0.0.1:" + adminPort + "/metrics"}}) {
    std::vector<std::string> arguments = {"--port", Port(), "--json", "enumerate", "--displays",
                                          "20000", "--runs", "2", "--connections", "4"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProgramResult run = Bench(arguments);
    ASSERT_EQ(run.status, 0) << c.comment << ": " << run.error;
    filled += 20000;
    const auto result = nlohmann::json::parse(run.output);
    EXPECT_EQ(result["complete"], true) << c.comment;
    EXPECT_EQ(result["tableEntries"], filled) << c.comment;
    const auto& memory = result["serviceResidentMemory"];
    // Memory comes from /proc/<pid>/status whether the service is found by port or by pid, and
    // from the admin listener's /metrics when --admin-port is given.
    EXPECT_EQ(memory["source"], c.source) << c.comment;
    EXPECT_GT(memory["afterBytes"].get<uint64_t>(), memory["beforeBytes"].get<uint64_t>())
        << c.comment;
    // A display holds its id and texts of some 40 bytes, and no one costs many KiB (a
    // sanitizer's shadow memory counts too).
    const double perDisplay = memory["bytesPerDisplay"].get<double>();
    // With 20000 displays per run, these bounds put the growth between roughly 1.3 MB and 164 MB.
    EXPECT_GT(perDisplay, 64) << c.comment << ": " << memory;
    EXPECT_LT(perDisplay, 8192) << c.comment << ": " << memory;
  }

  // Nothing listens on this port, so reading metrics from it fails.
  const std::string closed = std::to_string(test::FreeTcpPort());
  const ProgramResult unreachable =
      Bench({"--port", Port(), "enumerate", "--displays", "10", "--admin-port", closed});
  EXPECT_EQ(unreachable.status, 1);
  // rfind at position 0 checks only that the error starts with this prefix; the reason after it is
  // not compared.
  EXPECT_EQ(unreachable.error.rfind("vdsbench: --admin-port: cannot read http://127.0.0.1:" +
                                        closed + "/metrics: ",
                                    0),
            0u)
      << unreachable.error;
  EXPECT_EQ(unreachable.output, "");
}

}  // namespace
}  // namespace quorvel::halvoren::tools
