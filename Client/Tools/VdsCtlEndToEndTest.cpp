// vdsctl run as a child process against the service executable, which each test starts on
// two free ports of its own (VDS_BASE_PORT) so that these run beside the rest of the suite.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace quorvel::halvoren::tools {
namespace {

using test::ChildProcess;
using test::ProgramResult;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// Two fixed UUIDs that differ only in their last character, so kLobby sorts first in the
// id-ordered listings the tests read.
constexpr char kLobby[] = "0badc0de-0000-4000-8000-000000000001";
constexpr char kHall[] = "0badc0de-0000-4000-8000-000000000002";

// Counts newline characters, so a last line without a trailing newline is not counted; the tests
// use it to check that an error is exactly one line.
size_t LineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Each test gets its own service on its own ports, with its own data and output directories; Ctl
// aims vdsctl at that service.
class VdsCtlEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }

  // Launches the service with -e, its data under this test's PROGRAMDATA and its ports from port_,
  // then polls until vdsctl list succeeds. It is also used to restart after StopService, and the
  // restart reuses the same ports and data directory.
  void StartService() {
    service_ = std::make_unique<ChildProcess>(
        VDS_EXECUTABLE, std::vector<std::string>{"-e"},
        std::map<std::string, std::string>{{"PROGRAMDATA", dataRoot_.path()},
                                           {"VDS_BASE_PORT", std::to_string(port_)}},
        output_.path());
    ASSERT_TRUE(WaitUntil([&] { return Ctl({"list"}).status == 0; }))
        << "the service did not start";
  }

  // Sends SIGTERM and fails unless the service exits within ten seconds, so that a following
  // StartService can bind the same ports.
  void StopService() {
    service_->Signal(SIGTERM);
    ASSERT_TRUE(service_->Wait(std::chrono::seconds(10)).has_value());
  }

  // vdsctl aimed at this test's service.
  ProgramResult Ctl(const std::vector<std::string>& arguments) {
    // This --port comes before the subcommand, so it is vdsctl's service port; a --port after
    // update is the display's own, as in the tests below.
    std::vector<std::string> aimed = {"--port", std::to_string(port_)};
    aimed.insert(aimed.end(), arguments.begin(), arguments.end());
    return RawCtl(aimed);
  }

  // vdsctl with exactly these arguments.
  ProgramResult RawCtl(const std::vector<std::string>& arguments) {
    // Runs with no extra environment and this test's output directory; callers check the exit
    // status, standard output and standard error in the result.
    return test::RunProgram(VDSCTL_EXECUTABLE, arguments, {}, output_.path());
  }

  // The endpoint text vdsctl prints for this service, both in the registered-display message and
  // in the connection-refused message.
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Uses EXPECT rather than ASSERT because ASSERT can only be used in a function returning void;
  // after a failed run, parse is still reached.
  nlohmann::json ListJson(bool extended = false) {
    std::vector<std::string> arguments = {"list", "--json"};
    if (extended) arguments.push_back("--extended");
    const ProgramResult run = Ctl(arguments);
    EXPECT_EQ(run.status, 0) << run.error;
    return nlohmann::json::parse(run.output);
  }

  // Initialised first by declaration order; requests use port_ and callbacks use port_ + 1, as the
  // status test checks.
  const uint16_t port_ = test::FreeTcpPortTriple();  // the third for the administration listener
  test::TempDir dataRoot_;
  test::TempDir output_;
  // Replaced by each StartService, so StopService followed by StartService gives a fresh process.
  std::unique_ptr<ChildProcess> service_;
};

// Registers one display with every option and one without the optional ones, then checks that the
// JSON and table listings both report them.
TEST_F(VdsCtlEndToEndTest, RegistersTwoDisplaysAndListsThemAsJsonAndAsATable) {
  const ProgramResult lobby =
      Ctl({"update", "--id", kLobby, "--name", "Lobby", "--secondary", "Screen 2", "--address",
           "192.168.1.2", "--port", "9000", "--tag", "42", "--extension", "4k"});
  ASSERT_EQ(lobby.status, 0) << lobby.error;
  // Success is a single line on standard output naming the id and the service endpoint.
  EXPECT_EQ(lobby.output, std::string("registered display ") + kLobby + " with " + Endpoint() + "\n");
  EXPECT_EQ(lobby.error, "");
  // Without --tag and --extension: the five-field update.
  const ProgramResult hall = Ctl({"--host", "localhost", "update", "--id", kHall, "--name", "Hall",
                                  "--address", "10.0.0.7", "--port", "80"});
  ASSERT_EQ(hall.status, 0) << hall.error;

  const nlohmann::json plain = ListJson();
  ASSERT_EQ(plain["count"], 2);
  const auto& first = plain["displays"][0];  // in the order of the id text
  EXPECT_EQ(first["id"], kLobby);
  EXPECT_EQ(first["primaryName"], "Lobby");
  EXPECT_EQ(first["secondaryName"], "Screen 2");
  EXPECT_EQ(first["address"], "192.168.1.2");
  EXPECT_EQ(first["port"], 9000);
  EXPECT_EQ(first["tag"], 42);
  // Without --extended, the JSON has no extension key at all, not even an empty one.
  EXPECT_FALSE(first.contains("extension"));
  const auto& second = plain["displays"][1];
  EXPECT_EQ(second["id"], kHall);
  EXPECT_EQ(second["secondaryName"], "");
  // A display registered without --tag is listed with tag 1.
  EXPECT_EQ(second["tag"], 1);

  const nlohmann::json extended = ListJson(true);
  EXPECT_EQ(extended["displays"][0]["extension"], "4k");
  // With --extended, a display that was given no extension shows an empty string.
  EXPECT_EQ(extended["displays"][1]["extension"], "");

  const ProgramResult table = Ctl({"list", "--extended"});
  ASSERT_EQ(table.status, 0) << table.error;
  std::istringstream lines(table.output);
  std::string header, row1, row2;
  std::getline(lines, header);
  std::getline(lines, row1);
  std::getline(lines, row2);
  // The table is a header plus one row per display, and nothing else.
  EXPECT_EQ(LineCount(table.output), 3u) << table.output;
  EXPECT_EQ(header.rfind("ID", 0), 0u);
  // Columns line up: each value starts at the same offset as its header.
  EXPECT_EQ(row1.find("192.168.1.2"), header.find("ADDRESS")) << table.output;
  EXPECT_EQ(row2.find("10.0.0.7"), header.find("ADDRESS")) << table.output;
  EXPECT_EQ(row1.find("4k"), header.find("EXTENSION")) << table.output;
}

// Each bad value must give exit code 2, a single error line naming the option, nothing on standard
// output, and no request reaching the service.
TEST_F(VdsCtlEndToEndTest, BadInputNamesTheOptionExitsWithTwoAndSendsNothing) {
  const std::vector<std::string> good = {"update", "--id", kLobby, "--name", "Lobby",
                                         "--address", "192.168.1.2", "--port", "9000"};
  // Each row replaces (or adds) one option of the good command line.
  struct Case {
    std::string option;
    std::string value;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"--id", "not-a-uuid", "vdsctl: --id: 'not-a-uuid' is not a UUID"},
           {"--address", "192.168.1.300", "vdsctl: --address: '192.168.1.300' is not an IPv4"},
           {"--address", "example.com", "vdsctl: --address: 'example.com' is not an IPv4"},
           {"--port", "65536", "vdsctl: --port: '65536' is not a port number (1 to 65535)"},
           {"--port", "0", "vdsctl: --port: '0' is not a port number"},
           {"--tag", "-3", "vdsctl: --tag: '-3' is not a tag (a whole number from 0 to 4294967295)"},
           {"--tag", "4294967296", "vdsctl: --tag: '4294967296' is not a tag"},
           {"--every", "0", "vdsctl: --every: '0' is not a number of seconds"}}) {
    std::vector<std::string> arguments = good;
    // The first match is the update's own --port, because Ctl prepends the service --port only
    // later; --tag and --every are absent from the good line, so they are appended.
    const auto at = std::find(arguments.begin(), arguments.end(), c.option);
    if (at != arguments.end()) {
      *(at + 1) = c.value;
    } else {
      arguments.insert(arguments.end(), {c.option, c.value});
    }
    const ProgramResult run = Ctl(arguments);
    EXPECT_EQ(run.status, 2) << c.error;
    // rfind at offset 0 tests that the error starts with the expected text, so more text after it
    // on the same line is allowed.
    EXPECT_EQ(run.error.rfind(c.error, 0), 0u) << run.error;
    EXPECT_EQ(LineCount(run.error), 1u) << run.error;
    EXPECT_EQ(run.output, "");
  }
  // The service's own options, and a command line CLI11 itself refuses.
  for (const auto& [arguments, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--port", "http", "list"}, "vdsctl: --port: 'http' is not a port number"},
           {{"--port", "65535", "list"}, "vdsctl: --port: '65535' leaves no port above it"},
           {{"--timeout", "0", "list"}, "vdsctl: --timeout: '0' is not a number of seconds"},
           {{"update", "--name", "x"}, "vdsctl: --id is required"},
           {{"list", "--colour"}, "vdsctl: The following argument was not expected: --colour"},
           {{}, "vdsctl: A subcommand is required"}}) {
    // RawCtl passes these arguments unchanged, so the --port and --timeout here are vdsctl's own
    // options.
    const ProgramResult run = RawCtl(arguments);
    EXPECT_EQ(run.status, 2) << error;
    EXPECT_EQ(run.error.rfind(error, 0), 0u) << run.error;
    EXPECT_EQ(LineCount(run.error), 1u) << run.error;
  }
  // If any refused update had gone through, kLobby would now be listed.
  EXPECT_EQ(ListJson()["count"], 0) << "a refused command line sent something";
}

// Each help text must name an option specific to that command, printed on standard output with
// exit 0.
TEST_F(VdsCtlEndToEndTest, HelpForEveryCommand) {
  for (const auto& [arguments, mentions] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--help"}, "--timeout"}, {{"update", "--help"}, "--extension"},
           {{"list", "--help"}, "--json"}, {{"status", "--help"}, "--admin-port"}}) {
    const ProgramResult run = Ctl(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(mentions), std::string::npos) << run.output;
    EXPECT_EQ(run.error, "");
  }
}

TEST_F(VdsCtlEndToEndTest, StatusShowsHealthAndFiguresFromTheAdministrationPort) {
  ASSERT_EQ(Ctl({"update", "--id", kLobby, "--name", "Lobby", "--address", "192.168.1.2",
                 "--port", "9000"}).status, 0);
  ASSERT_EQ(Ctl({"update", "--id", kHall, "--name", "Hall", "--address", "10.0.0.7",
                 "--port", "80"}).status, 0);

  const ProgramResult text = Ctl({"status"});
  ASSERT_EQ(text.status, 0) << text.error;
  EXPECT_EQ(text.error, "");
  // Exactly five lines; only the start and two parts are checked, since uptime and connection
  // counts vary.
  EXPECT_EQ(LineCount(text.output), 5u) << text.output;
  EXPECT_EQ(text.output.rfind("healthy: ok\nVantrose Directory Service 1.0.0, up ", 0), 0u)
      << text.output;
  // The ports follow the base port: requests on port_, callbacks on port_ + 1, administration on
  // port_ + 2 at 127.0.0.1.
  for (const std::string& part :
       {"ports " + std::to_string(port_) + " (requests), " + std::to_string(port_ + 1) +
            " (callbacks), 127.0.0.1:" + std::to_string(port_ + 2) + " (admin)\n",
        std::string("displays: 2; connections: ")}) {
    EXPECT_NE(text.output.find(part), std::string::npos) << part << "\n" << text.output;
  }

  const ProgramResult json = Ctl({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.error;
  const nlohmann::json figures = nlohmann::json::parse(json.output);
  EXPECT_EQ(figures["healthy"], true);
  EXPECT_EQ(figures["displays"], 2);
  EXPECT_EQ(figures["ports"]["requests"], port_);
  // At least the two updates above; GE also allows for any other update calls the service has
  // counted.
  EXPECT_GE(figures["calls"]["update_display"]["ok"].get<int>(), 2);

  // The administration port named outright, and one where nothing listens.
  const ProgramResult named = Ctl({"status", "--admin-port", std::to_string(port_ + 2)});
  EXPECT_EQ(named.status, 0) << named.error;
  // A freshly free port where nothing listens; --timeout 2 bounds the wait, and the failure must
  // be exit 1 with one error line naming the address tried.
  const std::string closed = std::to_string(test::FreeTcpPort());
  const ProgramResult nothing = Ctl({"--timeout", "2", "status", "--admin-port", closed});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.output, "");
  EXPECT_EQ(LineCount(nothing.error), 1u) << nothing.error;
  EXPECT_NE(nothing.error.find("127.0.0.1:" + closed), std::string::npos) << nothing.error;
  // Port 0 is a usage error with exit 2, not a connection failure.
  EXPECT_EQ(Ctl({"status", "--admin-port", "0"}).status, 2);
}

// With the service stopped, a refused connection must come back at once, inside the two-second
// timeout, as exit 1 and one line.
TEST_F(VdsCtlEndToEndTest, ServiceNotRunningIsOneLineAndExitOneWithinTheTimeout) {
  StopService();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--timeout", "2", "list"},
        std::vector<std::string>{"--timeout", "2", "update", "--id", kLobby, "--name", "Lobby",
                                 "--address", "192.168.1.2", "--port", "9000"}}) {
    const Clock::time_point start = Clock::now();
    const ProgramResult run = Ctl(arguments);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error,
              "vdsctl: connection refused by " + Endpoint() + " (is the directory service running?)\n");
    EXPECT_EQ(run.output, "");
  }
}

// --every 0.2 repeats the update every fifth of a second. The service is restarted underneath it,
// the display must reappear, and then SIGINT stops vdsctl.
TEST_F(VdsCtlEndToEndTest, EveryKeepsRefreshingAcrossARestartUntilInterrupted) {
  ChildProcess host(VDSCTL_EXECUTABLE,
                    {"--port", std::to_string(port_), "update", "--id", kLobby, "--name", "Lobby",
                     "--address", "192.168.1.2", "--port", "9000", "--every", "0.2"},
                    {}, output_.path());
  ASSERT_TRUE(WaitUntil([&] { return ListJson()["count"] == 1; }));

  // A restarted service starts empty; the next refresh registers the display again.
  StopService();
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return ListJson()["count"] == 1; }));
  // Refresh failures while the service was down did not end vdsctl.
  EXPECT_TRUE(host.Running());

  host.Signal(SIGINT);
  const auto status = host.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "vdsctl did not stop on SIGINT";
  // SIGINT is a normal stop: exit 0 and a closing message on standard output.
  EXPECT_EQ(*status, 0);
  EXPECT_NE(host.StandardOutput().find("stopped refreshing display"), std::string::npos)
      << host.StandardOutput();
  // Refreshes made during the outage report their failure on standard error.
  EXPECT_NE(host.StandardError().find("vdsctl: refresh failed: "), std::string::npos)
      << host.StandardError();
}

}  // namespace
}  // namespace quorvel::halvoren::tools
