// The real executable, started as a child process. Each test gives it two free ports of its
// own (VDS_BASE_PORT), so these run beside the rest of the suite and beside an installed
// service on 53200.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DirectoryTestClient.h"
#include "NotifySocket.h"
#include "TestSockets.h"
#include "TestSupport.h"

namespace quorvel::halvoren::server {
namespace {

using test::ChildProcess;
using test::WaitUntil;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// True when something accepts TCP connections on the loopback port.
bool Accepting(uint16_t port) {
  // connect on this blocking socket succeeds only when a listener accepts; a refusal gives false.
  test::ScopedSocket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(port);
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A socket bound and listening on the port of all local addresses; invalid when taken.
test::ScopedSocket Occupy(uint16_t port) {
  // The socket is bound to every local address, so a service binding the same port fails.
  test::ScopedSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connections of earlier tests may linger in TIME_WAIT on the port.
  const int reuse = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address = Loopback(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    // On a failed bind or listen the socket comes back invalid, and the caller checks this before
    // starting the service.
    socket.reset();
  }
  return socket;
}
// Appended to the PROGRAMDATA folder that each test sets, this gives the folder the service writes
// its log files in.
constexpr char kLogFolder[] = "/RozirEri/Vantrose/DirectoryService/Logs";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Only lines ended by '\n' are returned, so a line still being written to the pipe waits until it
// is complete.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Each test runs the executable with its own data root, unit folder and ports, all passed through
// the environment, so tests share nothing with each other or with an installed service.
class ServiceEndToEndTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Environment() const {
    return {{"PROGRAMDATA", dataRoot_.path()},
            {"VDS_SYSTEMD_UNIT_DIR", units_.path()},
            {"VDS_BASE_PORT", std::to_string(port_)}};
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments,
                                      std::map<std::string, std::string> extra = {}) {
    auto environment = Environment();
    // Entries in extra replace any entry of the same name, as the unwritable-folder test does with
    // PROGRAMDATA.
    for (const auto& [name, value] : extra) environment[name] = value;
    return std::make_unique<ChildProcess>(VDS_EXECUTABLE, arguments, environment, output_.path());
  }

  // As systemd starts a service: standard error is the journal's stream, named by
  // JOURNAL_STREAM ("<device>:<inode>"); a file stands in for the journal here.
  std::unique_ptr<ChildProcess> StartAsUnderSystemd() {
    // The shell sets JOURNAL_STREAM to the device and inode of its own standard error, then execs
    // the executable given as $0. exec keeps that descriptor, so the service finds that its
    // standard error matches the variable.
    return std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec \"$0\"",
            VDS_EXECUTABLE},
        Environment(), output_.path());
  }

  // Runs the executable to its end and returns its status, standard output and standard error.
  test::ProgramResult Run(const std::vector<std::string>& arguments) {
    return test::RunProgram(VDS_EXECUTABLE, arguments, Environment(), output_.path());
  }

  // The text of the service's one log file of the day.
  std::string LogText(std::string* name = nullptr) const {
    const std::string folder = dataRoot_.path() + kLogFolder;
    if (!std::filesystem::is_directory(folder)) return {};
    // The first entry is returned, so this relies on the folder holding one file; with no folder
    // or no file the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (name != nullptr) *name = entry.path().filename().string();
      return test::ReadFile(entry.path().string());
    }
    return {};
  }

  bool LogContains(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  // port_ takes requests and port_ + 1 callbacks, as the startup line checked below states.
  const uint16_t port_ = test::FreeTcpPortTriple();  // the third for the administration listener
  test::TempDir dataRoot_;
  test::TempDir units_;
  test::TempDir output_;
};

TEST_F(ServiceEndToEndTest, ClientUpdatesAndEnumeratesThenSigtermStopsWithStatusZero) {
  // -e runs the service in the foreground as an executable.
  auto service = Start({"-e"});
  ASSERT_TRUE(WaitUntil([&] { return LogContains("Vantrose Directory Service Started"); }));
  {
    DirectoryTestClient client(port_, /*extended=*/true);
    const UUID id("0badc0de-0000-4000-8000-000000000001");
    // The update fields are followed by a number and the extension "4k", which comes back in the
    // enumeration.
    ASSERT_EQ(client.Call(MethodUpdateDisplay, [&](IDataStream& out) {
      WriteUpdate(out, id, "lobby", 0xC0A80102, 9000);
      out.WriteUInt32(5);
      out.WriteString("4k");
    }), S_OK);
    ASSERT_EQ(client.Pair(), S_OK);
    ASSERT_EQ(client.Enumerate(true), S_OK);
    // Enumeration results arrive over the callback channel, so the test waits for the last chunk
    // before reading them.
    ASSERT_TRUE(WaitUntil([&] { return client.collector().HasLast(); }));
    const auto chunks = client.collector().Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].entries.size(), 1u);
    EXPECT_EQ(chunks[0].entries[0].id, id);
    EXPECT_EQ(chunks[0].entries[0].primaryName, "lobby");
    EXPECT_EQ(chunks[0].entries[0].extension, "4k");
  }

  service->Signal(SIGTERM);
  const auto status = service->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(LogContains("Vantrose Directory Service Stopped"));
  // Once the service has stopped, nothing answers on the requests port.
  EXPECT_FALSE(Accepting(port_));

  // Started again at once, it binds its ports again.
  auto again = Start({"-e"});
  // The test waits on the port rather than the log, because the shared log file already holds the
  // first run's Started line.
  ASSERT_TRUE(WaitUntil([&] { return Accepting(port_); }));
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(std::chrono::seconds(5)).value_or(-1), 0);
}

TEST_F(ServiceEndToEndTest, LogFileIsNamedByDateAndHoldsTabSeparatedLines) {
  auto service = Start({"-e"});
  ASSERT_TRUE(WaitUntil([&] { return LogContains("Vantrose Directory Service Started"); }));
  service->Signal(SIGTERM);
  ASSERT_TRUE(service->Wait().has_value());

  std::string name;
  const std::string text = LogText(&name);
  // The name is DirectoryService_, then groups of 4, 2, 2 and 2 digits joined by underscores, then
  // .log.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(DirectoryService_\d{4}_\d{2}_\d{2}_\d{2}\.log)"))) << name;
  // Each line holds a date, a time with milliseconds, a number, the level between asterisks, three
  // free fields and a final number, all separated by tabs.
  const std::regex line(
      R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\t\d+\t\* [A-Za-z ]+\*\t[^\t]*\t[^\t]*\t[^\t]*\t\d+)");
  size_t lines = 0;
  // Lines end in CRLF; a trailing piece without one is not checked.
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
    ++lines;
  }
  EXPECT_GE(lines, 3u);
  // The Started line gives level, function, message and source file in that order.
  EXPECT_NE(text.find("* Information *\tquorvel::HalvorenDirectoryServiceMain::ThreadFunc\t"
                      "Vantrose Directory Service Started\tDirectoryService/Src/DirectoryServiceMain\t"),
            std::string::npos);
}

TEST_F(ServiceEndToEndTest, InTheForegroundInformationAndAboveAlsoGoToStandardError) {
  auto service = Start({"-e"});
  ASSERT_TRUE(WaitUntil([&] { return Contains(service->StandardError(), "Service Started\n"); }))
      << service->StandardError();
  service->Signal(SIGINT);
  ASSERT_EQ(service->Wait().value_or(-1), 0);

  const std::vector<std::string> lines = Lines(service->StandardError());
  ASSERT_GE(lines.size(), 3u);
  // substr(8) drops the hh:mm:ss time of day, which the test cannot predict.
  EXPECT_EQ(lines.front().substr(8), " Information: Vantrose Directory Service listens on ports " +
                                         std::to_string(port_) + " (requests) and " +
                                         std::to_string(port_ + 1) + " (callbacks); log files in " +
                                         dataRoot_.path() + kLogFolder + "; Ctrl-C stops it");
  // Every console line has the short form, with Information, Warning or Severe only.
  const std::regex shortLine(R"(\d{2}:\d{2}:\d{2} (Information|Warning|Severe): .+)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, shortLine)) << line;
  EXPECT_EQ(lines.back().substr(8), " Information: Vantrose Directory Service Stopped");
  // The log file holds its own lines only, not the console's.
  EXPECT_FALSE(LogContains("listens on ports"));
}

TEST_F(ServiceEndToEndTest, ALogFolderThatCannotBeWrittenIsSaidOnTheFirstLine) {
  // Neither the machine folder nor the temporary folder that stands in for it can be written.
  const std::string unwritable = "/proc/vds-no-such-folder";
  auto service = Start({"-e"}, {{"PROGRAMDATA", unwritable}, {"TMPDIR", unwritable}});
  ASSERT_TRUE(WaitUntil([&] { return Contains(service->StandardError(), "Service Started\n"); }))
      << service->StandardError();
  EXPECT_TRUE(Accepting(port_)) << "the service works without its log files";
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait().value_or(-1), 0);
  const std::vector<std::string> lines = Lines(service->StandardError());
  ASSERT_FALSE(lines.empty());
  // The first console line names the log folder that could not be written.
  EXPECT_TRUE(Contains(lines.front(), "; no log files: cannot write in " + unwritable + kLogFolder + ";"))
      << lines.front();
}

TEST_F(ServiceEndToEndTest, UnderSystemdTheJournalGetsTheLinesWithPriorities) {
  // Without -e, standard error is treated as the journal stream.
  auto service = StartAsUnderSystemd();
  ASSERT_TRUE(WaitUntil([&] { return Contains(service->StandardError(), "Service Started\n"); }))
      << service->StandardError();
  EXPECT_TRUE(Accepting(port_));
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait().value_or(-1), 0);

  const std::vector<std::string> lines = Lines(service->StandardError());
  ASSERT_GE(lines.size(), 3u);
  // The journal form has no time of day; <6> is the syslog informational priority.
  EXPECT_EQ(lines.front(), "<6>Vantrose Directory Service listens on ports " + std::to_string(port_) +
                               " (requests) and " + std::to_string(port_ + 1) +
                               " (callbacks); log files in " + dataRoot_.path() + kLogFolder);
  // Only priorities 3, 4 and 6 appear: error, warning and informational.
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, std::regex("<[346]>.+"))) << line;
  // The last line is "Stopped", unless the stop held warnings back (the probe's connection,
  // reset while the service stopped): then one line after it sums them up.
  const size_t stopped = lines.back().rfind("<4>Stopping cut short what was in flight: ", 0) == 0 ? 2 : 1;
  // When the summary is last there are 2 lines from the end, so with five lines lines[3] must be
  // the Stopped line.
  EXPECT_EQ(lines[lines.size() - stopped], "<6>Vantrose Directory Service Stopped");
}

// A stop cuts short every call in flight, and each logs its failure. The log file keeps them
// all; the journal gets one line that counts them, not one line each.
TEST_F(ServiceEndToEndTest, AStopUnderLoadSumsUpTheCutShortCallsInOneJournalLine) {
  auto service = StartAsUnderSystemd();
  ASSERT_TRUE(WaitUntil([&] { return Contains(service->StandardError(), "Service Started\n"); }))
      << service->StandardError();

  DirectoryTestClient client(port_);
  // One client opens 16 request connections, and a thread drives each of them.
  constexpr int kConnections = 16;
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int index = 0; index < kConnections; ++index) {
    UUID connection;
    ASSERT_EQ(client.OpenRequestConnection(connection), S_OK);
    // connection is captured by value because each iteration declares a new one; the flag and
    // counter are shared by reference.
    callers.emplace_back([&, connection] {
      bool counted = false;
      while (!done.load()) {
        const Result result = client.Call(connection, MethodUpdateDisplay, [](IDataStream& out) {
          WriteUpdate(out, UUID::Generate(), "load", 0xC0A80102, 9000);
        });
        if (result != S_OK) break;  // the service went away
        // answered counts connections that got at least one answer, not calls.
        if (!counted) ++answered;
        counted = true;
      }
    });
  }
  // The stop is sent only once every connection has answered, so calls are in flight on all of
  // them.
  EXPECT_TRUE(WaitUntil([&] { return answered.load() == kConnections; })) << "every connection in use";
  service->Signal(SIGTERM);
  const auto status = service->Wait(std::chrono::seconds(10));
  // done is set only after the service has stopped, so callers keep calling through the stop and
  // leave on a failed call or on done.
  done.store(true);
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  EXPECT_EQ(*status, 0);

  size_t logged = 0;
  for (const std::string& line : Lines(LogText())) {
    // Counts the Severe and Warning lines of the log file, the number the journal summary is
    // expected to state.
    logged += Contains(line, "\t* Severe") || Contains(line, "\t* Warning") ? 1 : 0;
  }
  std::vector<std::string> problems;
  for (const std::string& line : Lines(service->StandardError())) {
    if (line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0) problems.push_back(line);
  }
  // No more than three error or warning lines may reach the journal, however many calls were cut
  // short.
  EXPECT_LE(problems.size(), 3u) << service->StandardError();
  // If any line was logged, the journal holds exactly one such line, the summary; for 1 logged
  // line it reads "1 warning or error line went to the log files only; the first: ".
  if (logged > 0) {
    const std::string sum = "<4>Stopping cut short what was in flight: " + std::to_string(logged) +
                            (logged == 1 ? " warning or error line went" : " warning and error lines went") +
                            " to the log files only; the first: ";
    ASSERT_EQ(problems.size(), 1u) << service->StandardError();
    EXPECT_EQ(problems[0].substr(0, sum.size()), sum) << service->StandardError();
  }
  std::cout << "[          ] " << logged << " warning and error lines in the log file, " << problems.size()
            << " in the journal\n";
}

TEST_F(ServiceEndToEndTest, AsServiceItReportsReadyAndStoppingToSystemd) {
  test::NotifySocket notify(output_.path());
  // Without -e and with NOTIFY_SOCKET set, the service reports its state to that socket.
  auto service = Start({}, {{"NOTIFY_SOCKET", notify.path()}});
  const auto ready = notify.Receive();
  ASSERT_TRUE(ready.has_value());
  EXPECT_NE(ready->find("READY=1"), std::string::npos) << *ready;
  ASSERT_TRUE(WaitUntil([&] { return LogContains("Vantrose Directory Service Started"); }));

  service->Signal(SIGTERM);
  std::string reported;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto message = notify.Pending()) reported += *message + "\n";
    return reported.find("STOPPING=1") != std::string::npos;
  })) << reported;
  EXPECT_EQ(service->Wait().value_or(-1), 0);
  // Without the journal on standard error a service run keeps the console quiet.
  EXPECT_EQ(service->StandardError(), "");
}

TEST_F(ServiceEndToEndTest, PortInUseIsLoggedAndTheProcessKeepsRunning) {
  // Holds the requests port so the service's transport cannot bind it.
  test::ScopedSocket blocker = Occupy(port_);
  ASSERT_TRUE(blocker) << "port " << port_ << " was taken in the meantime";
  auto service = Start({"-e"});
  ASSERT_TRUE(WaitUntil([&] { return LogContains("Vantrose Directory Service Started"); }));
  const std::string text = LogText();
  const size_t transport = text.find("Unable to initialize transport");
  const size_t service_ = text.find("Unable to initialize Vantrose Directory Service Service");
  const size_t started = text.find("Vantrose Directory Service Started");
  ASSERT_NE(transport, std::string::npos);
  ASSERT_NE(service_, std::string::npos);
  // The transport failure is logged before the service failure, and both come before Started.
  EXPECT_LT(transport, service_);
  EXPECT_LT(service_, started);
  // The process stays up without its listener.
  EXPECT_TRUE(service->Running());
  // The console tells the same story, as Severe lines; it is read from a pipe, so it may trail
  // the log file.
  ASSERT_TRUE(WaitUntil([&] {
    return Contains(service->StandardError(), "Information: Vantrose Directory Service Started\n");
  })) << service->StandardError();
  const std::string console = service->StandardError();
  EXPECT_TRUE(Contains(console, "Severe: Unable to initialize Vantrose Directory Service Service\n")) << console;
  // Frees the port before the stop.
  blocker.reset();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait().value_or(-1), 0);
}

TEST_F(ServiceEndToEndTest, InstallsAndRemovesItsUnitWithTheConsoleTexts) {
  const std::string folder = std::filesystem::path(VDS_EXECUTABLE).parent_path().string();
  // The unit's file name has its blanks written as \x20.
  const std::string unitPath = units_.path() + "/Vantrose\\x20Directory\\x20Service.service";
  // -i: takes the executable's folder, and ExecStart quotes that folder joined with the executable
  // name.
  const auto installed = Run({"-i:" + folder});
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.output, "\n\nService Installed Successfully\n");
  EXPECT_EQ(installed.error, "");
  const std::string unit = test::ReadFile(unitPath);
  EXPECT_NE(unit.find("ExecStart=\"" + folder + "/VantroseDirectoryService\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit.find("\nStateDirectory=RozirEri Quorvel\n"), std::string::npos) << unit;

  // Each refusal: the console text, one line on standard error that says why, status 0, and
  // the unit as it was.
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    std::string error;
  };
  // The cases depend on their order in one unit folder: reinstalling is refused while the unit
  // exists, the first -u removes it, and the second finds no unit.
  for (const Case& c : std::vector<Case>{
           {{"-i:" + folder + "/"}, "\n\nError Installing Service\n",
            "VantroseDirectoryService: the unit " + unitPath + " exists already (remove it with -u first)\n"},
           {{"-u"}, "\n\nService UnInstalled Successfully\n", ""},
           {{"-u"}, "\n\nError UnInstalling Service\n",
            "VantroseDirectoryService: the service is not installed: there is no unit " + unitPath + "\n"}}) {
    const auto result = Run(c.arguments);
    EXPECT_EQ(result.status, 0) << c.arguments[0];
    EXPECT_EQ(result.output, c.output) << c.arguments[0];
    EXPECT_EQ(result.error, c.error) << c.arguments[0];
  }

  // Installed ahead of its executable (staging): installed, with a warning.
  const auto ahead = Run({"-i:/opt/vantrose"});
  EXPECT_EQ(ahead.output, "\n\nService Installed Successfully\n");
  EXPECT_EQ(ahead.error,
            "VantroseDirectoryService: warning: /opt/vantrose/VantroseDirectoryService is missing or not "
            "executable; the service cannot start until it is there\n");
  EXPECT_NE(test::ReadFile(unitPath).find("ExecStart=\"/opt/vantrose/VantroseDirectoryService\""),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dataRoot_.path() + "/RozirEri"))
      << "installing must not configure logging";
}

TEST_F(ServiceEndToEndTest, AnythingElsePrintsTheUsageText) {
  // Only the exact options count; upper case, a slash or a double dash prints the usage text with
  // status 0.
  const std::string usage =
      "\n\nUsage:\n    -i     To install this as a service\n    -u     To uninstall this as a service\n"
      "    -e     To run this as an executable\n";
  for (const std::string argument : {"-I", "/i", "--i", "-x"}) {
    const auto result = Run({argument});
    EXPECT_EQ(result.status, 0) << argument;
    EXPECT_EQ(result.output, usage) << argument;
  }
}

}  // namespace
}  // namespace quorvel::halvoren::server
