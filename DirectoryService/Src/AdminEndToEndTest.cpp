// The administration listener of the real executable, started as a child process on three
// free ports of its own (VDS_BASE_PORT; the listener takes the third), read with raw HTTP, a
// real Prometheus server, promtool and headless Chromium.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DirectoryTestClient.h"
#include "HttpForTest.h"
#include "TestSockets.h"
#include "TestSupport.h"

namespace quorvel::halvoren::server {
namespace {

using test::ChildProcess;
using test::HttpBody;
using test::HttpGet;
using test::HttpStatus;
using test::WaitUntil;

// This is the log folder under PROGRAMDATA; Start points PROGRAMDATA at a temporary directory.
constexpr char kLogFolder[] = "/RozirEri/Vantrose/DirectoryService/Logs";
constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kChromium[] = "/usr/bin/chromium";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Each search restarts one character past the last match, so overlapping occurrences are also
  // counted.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A socket bound and listening on the port of all local addresses; invalid when taken.
test::ScopedSocket Occupy(uint16_t port) {
  // Occupy uses the same SO_REUSEADDR setting as the service, so a port is held only while this
  // listener is open. When bind or listen fails, reset leaves the socket invalid, and callers
  // assert on that.
  test::ScopedSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    socket.reset();
  }
  return socket;
}

// The sample's value in a metrics text, or -1 when it has no such line.
double Sample(const std::string& text, const std::string& series) {
  // A newline is put before both the text and the series name, so only a line that starts with the
  // exact name followed by a space matches. For example, "vds_displays" does not match a line that
  // starts with "vds_displays_total".
  const std::string start = "\n" + series + " ";
  const size_t at = ("\n" + text).find(start);
  if (at == std::string::npos) return -1;
  // The match position is in the prefixed text, so one is taken off to index the original. stod
  // stops at the end of the number, so the rest of the text is ignored.
  return std::stod(text.substr(at + start.size() - 1));
}

std::string SkipLine(const char* program, const char* package) {
  return std::string("\n\n*** SKIPPED: ") + program + " is not installed (Debian package " +
         package + "; scripts/setup.sh installs it) ***\n";
}

class AdminEndToEndTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> extra = {}) {
    // PROGRAMDATA points at this test's own temporary folder, so the log and data stay separate
    // per test. VDS_BASE_PORT fixes the request port, with the callback and admin ports after it.
    std::map<std::string, std::string> environment = {{"PROGRAMDATA", dataRoot_.path()},
                                                      {"VDS_BASE_PORT", std::to_string(port_)}};
    // Extra entries are added to the defaults and replace any default with the same name.
    for (const auto& [name, value] : extra) environment[name] = value;
    auto service = std::make_unique<ChildProcess>(VDS_EXECUTABLE, std::vector<std::string>{"-e"},
                                                  environment, output_.path());
    // A start that never logs is recorded as a failure, but the process is still returned so the
    // test can go on and report more.
    EXPECT_TRUE(WaitUntil([&] { return Contains(LogText(), "Vantrose Directory Service Started"); }))
        << "the service did not start";
    return service;
  }

  std::string LogText() const {
    const std::string folder = dataRoot_.path() + kLogFolder;
    // Before the service has made its folder, the result is empty, so WaitUntil keeps polling.
    if (!std::filesystem::is_directory(folder)) return {};
    // Only the first file in directory order is read, and each test starts with one log file.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      return test::ReadFile(entry.path().string());
    }
    return {};
  }

  // Registers displays named as given, with ids ...0001, ...0002 and so on.
  void Register(const std::vector<std::string>& names) {
    DirectoryTestClient client(port_);
    for (size_t i = 0; i < names.size(); ++i) {
      // The ids differ only in their last field, which grows by one per name.
      const UUID id(0x0badc0de, 0, 0x4000, 0x8000000000000001ull + i);
      ASSERT_EQ(client.Call(MethodUpdateDisplay, [&](IDataStream& out) {
        WriteUpdate(out, id, names[i], 0xC0A80114 + static_cast<uint32_t>(i), 9000);
      }), S_OK);
    }
  }

  // This is the default admin port: the request port + 2 when VDS_ADMIN_ADDRESS is unset.
  uint16_t admin() const { return static_cast<uint16_t>(port_ + 2); }

  const uint16_t port_ = test::FreeTcpPortTriple();
  test::TempDir dataRoot_;
  test::TempDir output_;
};

TEST_F(AdminEndToEndTest, ServesHealthMetricsAndTheTableOnTheRequestPortPlusTwo) {
  auto service = Start();
  EXPECT_TRUE(Contains(LogText(), "Status page, metrics and health check on http://127.0.0.1:" +
                                      std::to_string(admin()) + "/"));
  Register({"Lobby", "Hall", "Kitchen"});

  const std::string health = HttpGet(admin(), "/healthz");
  EXPECT_EQ(HttpStatus(health), 200u) << health;
  EXPECT_EQ(HttpBody(health), "ok\n");

  const std::string metrics = HttpBody(HttpGet(admin(), "/metrics"));
  // Three displays were registered, each by one successful update_display call.
  EXPECT_EQ(Sample(metrics, "vds_displays"), 3) << metrics;
  EXPECT_EQ(Sample(metrics, "vds_healthy"), 1);
  EXPECT_EQ(Sample(metrics, R"(vds_calls_total{method="update_display",result="ok"})"), 3);
  // This is a loose lower bound of more than 40 received bytes per update over the three calls.
  EXPECT_GT(Sample(metrics, R"(vds_received_bytes_total{channel="requests"})"), 3 * 40);
  EXPECT_GT(Sample(metrics, R"(vds_sent_bytes_total{channel="requests"})"), 0);
  EXPECT_GT(Sample(metrics, "process_resident_memory_bytes"), 0);
  EXPECT_EQ(Sample(metrics, "vds_requests_unserved_total"), 0);

  const nlohmann::json status = nlohmann::json::parse(HttpBody(HttpGet(admin(), "/status.json")));
  EXPECT_EQ(status["displays"], 3);
  EXPECT_EQ(status["healthy"], true);
  EXPECT_EQ(status["ports"]["callbacks"], port_ + 1);
  EXPECT_EQ(status["admin"], "127.0.0.1:" + std::to_string(admin()));

  // The filter ignores case, so HALL matches "Hall". total counts every display, and matched
  // counts only those that pass the filter.
  const nlohmann::json page = nlohmann::json::parse(
      HttpBody(HttpGet(admin(), "/displays.json?q=HALL&limit=10")));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["matched"], 1);
  ASSERT_EQ(page["displays"].size(), 1u);
  EXPECT_EQ(page["displays"][0]["primaryName"], "Hall");
  EXPECT_EQ(page["displays"][0]["secondaryName"], "secondary of Hall");
  EXPECT_EQ(page["displays"][0]["address"], "192.168.1.21");
  // The purge time left cannot exceed 300000 ms for a display that was just updated.
  EXPECT_LE(page["displays"][0]["purgeInMs"].get<uint64_t>(), 300000u);
  // Sorted by primaryName in descending order, the names run Lobby, Kitchen, Hall, so offset 1
  // with limit 1 picks Kitchen.
  const nlohmann::json byName = nlohmann::json::parse(
      HttpBody(HttpGet(admin(), "/displays.json?sort=primaryName&order=desc&offset=1&limit=1")));
  ASSERT_EQ(byName["displays"].size(), 1u);
  EXPECT_EQ(byName["displays"][0]["primaryName"], "Kitchen");
}

TEST_F(AdminEndToEndTest, BadRequestsAreRefusedWithoutASevereLine) {
  auto service = Start();
  struct Case {
    std::string request;
    unsigned status;  // 0: any client error, or the connection closed unanswered
  };
  // Unknown paths get 404, and POST and DELETE get 405 from AdminServer::Answer. Too large a
  // limit, an unknown sort and a negative offset get 400 from ParseQuery. The 64 KiB header, the
  // request line without a method and the header line without a colon are left to the HTTP
  // library.
  for (const Case& c : {Case{"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
                        Case{"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                             "Connection: close\r\n\r\nabc", 405},
                        Case{"DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
                        Case{"GET /displays.json?limit=5000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
                        Case{"GET /displays.json?sort=colour HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
                        Case{"GET /?offset=-1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
                        Case{"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'z') +
                             "\r\n\r\n", 0},
                        Case{"NONSENSE\r\n\r\n", 0},
                        Case{"GET / HTTP/1.1\r\nNo colon in this line\r\n\r\n", 0}}) {
    const std::string answer = test::HttpExchange(admin(), c.request);
    const unsigned status = HttpStatus(answer);
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << c.request.substr(0, 50) << ": " << answer.substr(0, 300);
    } else {
      // Status 0 means no status line arrived, which is accepted only if nothing arrived at all.
      EXPECT_TRUE(status == 0 ? answer.empty() : status >= 400 && status < 500)
          << c.request.substr(0, 50) << ": " << answer.substr(0, 300);
    }
  }
  // HEAD is one of the two allowed methods.
  EXPECT_EQ(HttpStatus(HttpGet(admin(), "/healthz", "HEAD")), 200u);
  EXPECT_EQ(HttpStatus(HttpGet(admin(), "/healthz")), 200u) << "the listener went on serving";
  // None of these refusals may log a Severe line.
  EXPECT_FALSE(Contains(LogText(), "* Severe")) << LogText();
}

TEST_F(AdminEndToEndTest, WithoutItsCallbackPortTheServiceIsUnhealthyAndSaysWhy) {
  // The callback port is occupied before the start, so the directory cannot open it and never
  // serves.
  test::ScopedSocket blocker = Occupy(static_cast<uint16_t>(port_ + 1));
  ASSERT_TRUE(blocker) << "port " << port_ + 1 << " was taken in the meantime";
  auto service = Start();
  const std::string health = HttpGet(admin(), "/healthz");
  EXPECT_EQ(HttpStatus(health), 503u) << health;
  // The health line is the directory's start problem, with the newline that Text adds.
  EXPECT_EQ(HttpBody(health), "the callback port " + std::to_string(port_ + 1) + " could not be opened\n");

  // The request channel is up with no directory behind it: calls get E_NOSTUB, and say so.
  // (The client's callback connection meets the blocker, which never answers.)
  DirectoryClientForTest client(port_);
  EXPECT_EQ(client.Call(MethodUpdateDisplay, [&](IDataStream& out) {
    WriteUpdate(out, UUID::Generate(), "lost", 1, 1);
  }), E_NOSTUB);
  const std::string metrics = HttpBody(HttpGet(admin(), "/metrics"));
  // At this point the refused call is counted as unserved, and its connection on the request
  // channel is still open.
  EXPECT_EQ(Sample(metrics, "vds_healthy"), 0) << metrics;
  EXPECT_EQ(Sample(metrics, "vds_requests_unserved_total"), 1);
  EXPECT_EQ(Sample(metrics, R"(vds_connections{channel="requests"})"), 1);
  const nlohmann::json status = nlohmann::json::parse(HttpBody(HttpGet(admin(), "/status.json")));
  EXPECT_EQ(status["healthy"], false);
  const std::string page = HttpBody(HttpGet(admin(), "/"));
  EXPECT_TRUE(Contains(page, "not serving")) << page.substr(0, 2000);
}

TEST_F(AdminEndToEndTest, TheAddressVariableMovesTheListenerTurnsItOffOrFallsBackWithAWarning) {
  // This free port is the target of the moved-listener case.
  const uint16_t elsewhere = test::FreeTcpPort();
  struct Case {
    std::string value;
    uint16_t listens;  // 0: nowhere
    std::string warning;
  };
  // The cases are: off, which listens nowhere; an explicit address, which moves the listener; and
  // a host name, which falls back to the default port with one warning.
  for (const Case& c :
       {Case{"off", 0, ""}, Case{"127.0.0.1:" + std::to_string(elsewhere), elsewhere, ""},
        Case{"nowhere:80", admin(),
             "VDS_ADMIN_ADDRESS: 'nowhere:80' is neither off nor an IPv4 address with an optional "
             "port from 1 to 65535; using 127.0.0.1:" + std::to_string(admin())}}) {
    auto service = Start({{"VDS_ADMIN_ADDRESS", c.value}});
    const std::string log = LogText();
    if (c.listens != 0) {
      EXPECT_EQ(HttpBody(HttpGet(c.listens, "/healthz")), "ok\n") << c.value;
    } else {
      // When the listener is off, the default port is closed and no announcement is logged.
      EXPECT_FALSE(test::ConnectToLoopback(admin())) << c.value;
      EXPECT_FALSE(Contains(log, "Status page, metrics and health check")) << c.value;
    }
    // Whenever the listener is moved or off, the default admin port must stay closed.
    if (c.listens != admin()) {
      EXPECT_FALSE(test::ConnectToLoopback(admin())) << c.value;
    }
    EXPECT_EQ(Count(log, "* Warning"), c.warning.empty() ? 0u : 1u) << log;
    if (!c.warning.empty()) {
      EXPECT_TRUE(Contains(log, c.warning)) << log;
    }
    EXPECT_FALSE(Contains(log, "* Severe")) << log;
    // Each case must stop cleanly with exit status 0. Removing the data folder afterwards makes
    // the next case's LogText read only its own log.
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(std::chrono::seconds(10)).value_or(-1), 0);
    std::filesystem::remove_all(dataRoot_.path() + "/RozirEri");
  }
}

TEST_F(AdminEndToEndTest, AnAdministrationPortTakenIsOneSevereLineAndTheDirectoryServes) {
  // With the admin port taken, the service logs exactly one Severe line, and the directory still
  // accepts a registration.
  test::ScopedSocket blocker = Occupy(admin());
  ASSERT_TRUE(blocker) << "port " << admin() << " was taken in the meantime";
  auto service = Start();
  Register({"Lobby"});
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "* Severe"), 1u) << log;
  EXPECT_TRUE(Contains(log, "Unable to open the administration port (status page, metrics, "
                            "health): 127.0.0.1:" + std::to_string(admin()) +
                            ": Address already in use")) << log;
  EXPECT_TRUE(service->Running());
}

TEST_F(AdminEndToEndTest, PrometheusScrapesItAndPromtoolAcceptsTheText) {
  if (::access(kPrometheus, X_OK) != 0 || ::access(kPromtool, X_OK) != 0) {
    // Missing tools skip the test with a notice instead of failing it.
    GTEST_SKIP() << SkipLine("prometheus/promtool", "prometheus");
  }
  auto service = Start();
  Register({"Lobby", "Hall", "Kitchen", "Garage"});

  test::TempDir work;
  std::ofstream(work.path() + "/metrics.txt") << HttpBody(HttpGet(admin(), "/metrics"));
  // promtool check metrics reads standard input, so a shell redirects the saved text into it.
  const test::ProgramResult check = test::RunProgram(
      "/bin/sh", {"-c", std::string("exec ") + kPromtool + " check metrics < " + work.path() + "/metrics.txt"},
      {}, work.path());
  EXPECT_EQ(check.status, 0) << check.output << check.error;
  // Success with no output at all means promtool had no lint remarks.
  EXPECT_EQ(check.output + check.error, "") << "promtool has remarks";

  // A one-second scrape interval lets the waits below see fresh values quickly.
  std::ofstream(work.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         "scrape_configs:\n  - job_name: vds\n    static_configs:\n"
         "      - targets: ['127.0.0.1:" << admin() << "']\n";
  const uint16_t web = test::FreeTcpPort();
  ChildProcess prometheus(kPrometheus,
                          {"--config.file=" + work.path() + "/prometheus.yml",
                           "--storage.tsdb.path=" + work.path() + "/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                          {}, work.path());
  // The latest value of an instant query, or -1.
  const auto query = [&](const std::string& expression) -> double {
    std::string encoded;
    // Everything except letters, digits and underscores is percent-encoded. For example, '{'
    // becomes %7B and '"' becomes %22.
    for (const char c : expression) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        encoded += c;
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        encoded += hex;
      }
    }
    const nlohmann::json answer = nlohmann::json::parse(
        HttpBody(HttpGet(web, "/api/v1/query?query=" + encoded)), nullptr, false);
    if (!answer.is_object() || answer.value("status", "") != "success") return -1;
    const auto& result = answer["data"]["result"];
    if (result.empty()) return -1;
    // Prometheus gives an instant value as a pair of a timestamp and the number written as a
    // string.
    return std::stod(result[0]["value"][1].get<std::string>());
  };
  // up equals 1 once a scrape of the admin port has succeeded; the long wait covers Prometheus's
  // own start-up.
  EXPECT_TRUE(WaitUntil([&] { return query("up{job=\"vds\"}") == 1; }, std::chrono::seconds(90)))
      << prometheus.StandardError().substr(0, 3000);
  EXPECT_TRUE(WaitUntil([&] { return query("vds_displays{job=\"vds\"}") == 4; }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] {
    return query("vds_calls_total{job=\"vds\",method=\"update_display\",result=\"ok\"}") == 4;
  }, std::chrono::seconds(30)));
  prometheus.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.Wait(std::chrono::seconds(30)).has_value());
}

// Headless Chromium with a profile of its own, nothing fetched but the page.
test::ProgramResult Chromium(const std::vector<std::string>& arguments, const std::string& folder) {
  // A fresh profile for each run keeps earlier runs from carrying state into this one.
  test::TempDir profile;
  std::vector<std::string> all = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                  "--no-first-run", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + profile.path()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return test::RunProgram(kChromium, all, {}, folder, std::chrono::seconds(120));
}

TEST_F(AdminEndToEndTest, ChromiumShowsTheRegisteredDisplaysAndFiltersThem) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << SkipLine("chromium", "chromium");
  auto service = Start();
  // The ampersand and angle brackets in the third name check that the page escapes names. The
  // dumped DOM shows them as entities.
  Register({"Lobby", "Hall", "Kitchen & <Bar>"});
  const std::string url = "http://127.0.0.1:" + std::to_string(admin()) + "/";
  // The rows, as the page's table shows them once its script ran.
  const auto rows = [&](const std::string& target, std::string& range) {
    const test::ProgramResult run =
        Chromium({"--virtual-time-budget=4000", "--dump-dom", url + target}, output_.path());
    EXPECT_EQ(run.status, 0) << run.error.substr(0, 2000);
    std::smatch match;
    range.clear();
    if (std::regex_search(run.output, match, std::regex(R"(<span id="range"[^>]*>([^<]*)</span>)"))) {
      // The range line is written by the page's script, so an empty result shows the script did
      // not run.
      range = match[1];
    }
    std::vector<std::string> names;
    // The regex takes the cell after the id cell in each row, which is the primary name.
    const std::regex row(R"(<tr><td class="id">[^<]*</td><td>([^<]*)</td>)");
    for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), row);
         it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  };
  std::string range;
  // The default sort is by id, which here is the order of registration.
  EXPECT_EQ(rows("", range), (std::vector<std::string>{"Lobby", "Hall", "Kitchen &amp; &lt;Bar&gt;"}));
  EXPECT_EQ(range, "1\u20133 of 3") << "the page's script did not run";
  EXPECT_EQ(rows("?q=hall", range), std::vector<std::string>{"Hall"});
  EXPECT_EQ(range, "1\u20131 of 1 matching \u201Chall\u201D (3 in all)");
  // In descending order by primary name, "Lobby" comes before "Kitchen & <Bar>", which comes
  // before "Hall".
  EXPECT_EQ(rows("?sort=primaryName&order=desc", range),
            (std::vector<std::string>{"Lobby", "Kitchen &amp; &lt;Bar&gt;", "Hall"}));

  // The screenshot stays among the test's outputs.
  std::filesystem::create_directories(VDS_TEST_OUTPUT_DIR);
  const std::string shot = std::string(VDS_TEST_OUTPUT_DIR) + "/status-page.png";
  // The old screenshot is removed first, so the existence check below proves that a new one was
  // written.
  std::filesystem::remove(shot);
  const test::ProgramResult run = Chromium(
      {"--window-size=1280,720", "--virtual-time-budget=4000", "--screenshot=" + shot, url},
      output_.path());
  EXPECT_EQ(run.status, 0) << run.error.substr(0, 2000);
  ASSERT_TRUE(std::filesystem::exists(shot));
  // A PNG file's signature has the letters "PNG" at bytes 1 to 3.
  EXPECT_EQ(test::ReadFile(shot).substr(1, 3), "PNG");
}

}  // namespace
}  // namespace quorvel::halvoren::server
