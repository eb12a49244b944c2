/*
 * Tests ResidentMemoryProbe against real sources. The parser gets fixed Prometheus texts, and the
 * /metrics path gets an AdminServer started in this process. A socket this process listens on lets
 * Find locate this very process under /proc. The last test checks that each kind of failure starts
 * its reason with the expected text. It also checks that an unavailable probe's where() is the
 * reason itself.
 */
#include "ResidentMemoryProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "AdminServer.h"
#include "TestSupport.h"

namespace quorvel::halvoren::tools {
namespace {

TEST(ResidentMemoryProbeTest, ParsesTheResidentFigureOfPrometheusText) {
  const std::string help =
      "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\n";
  struct Case {
    const char* comment;
    std::string text;
    std::optional<uint64_t> bytes;
  };
  // Each row pairs a text with the expected value, or nullopt. The rows follow the parser's
  // branches: labels and a timestamp after the value, a name that only begins like the metric, a
  // non-numeric or negative value, NaN, and an unclosed label set.
  for (const Case& c : std::vector<Case>{
           {"a whole number", help + "process_resident_memory_bytes 12533760\n", 12533760},
           {"among other figures",
            "vds_displays 3\n" + help + "process_resident_memory_bytes 4096\nprocess_open_fds 9\n",
            4096},
           {"a float with an exponent", "process_resident_memory_bytes 1.2533760e+07\n", 12533760},
           {"with labels and a timestamp",
            "process_resident_memory_bytes{instance=\"a b\"} 8192 1700000000000\n", 8192},
           {"the last line without its line end", "process_resident_memory_bytes 77", 77},
           {"a longer name that starts alike only",
            "process_resident_memory_bytes_max 5\nprocess_resident_memory_bytes 6\n", 6},
           {"only the help lines", help, std::nullopt},
           {"not there", "process_virtual_memory_bytes 1\n", std::nullopt},
           {"not a number", "process_resident_memory_bytes lots\n", std::nullopt},
           {"a number with a tail", "process_resident_memory_bytes 12kB\n", std::nullopt},
           {"negative", "process_resident_memory_bytes -1\n", std::nullopt},
           {"not a number at all", "process_resident_memory_bytes NaN\n", std::nullopt},
           {"an unclosed label set", "process_resident_memory_bytes{a=\"b\" 8\n", std::nullopt},
           {"empty", "", std::nullopt}}) {
    EXPECT_EQ(ResidentMemoryProbe::ParseResidentBytes(c.text), c.bytes) << c.comment;
  }
}

TEST(ResidentMemoryProbeTest, ReadsTheMetricsOfARealAdministrationListener) {
  // Counts the requests the server handles, so the test can check that one Read makes exactly one
  // GET.
  std::atomic<int> served{0};
  AdminServer server([&](std::string_view path, const AdminServer::Arguments&) {
    ++served;
    if (path == "/metrics") {
      return AdminServer::Response{200, "text/plain; version=0.0.4",
                                   "process_open_fds 5\nprocess_resident_memory_bytes 31457280\n"};
    }
    return AdminServer::Response{404, "text/plain", "no such page\n"};
  });
  std::string problem;
  const std::string address = "127.0.0.1:" + std::to_string(test::FreeTcpPort());
  // The server listens on a free loopback port, so the test does not clash with other listeners.
  // The port it actually uses is read back with server.port().
  ASSERT_TRUE(server.Start(AdminAddress::FromText(address.c_str(), 53200), problem)) << problem;

  const ResidentMemoryProbe probe = ResidentMemoryProbe::OfMetrics("127.0.0.1", server.port(), 5000);
  ASSERT_TRUE(probe.available());
  EXPECT_EQ(probe.where(), "http://127.0.0.1:" + std::to_string(server.port()) + "/metrics");
  uint64_t bytes = 0;
  std::string error;
  ASSERT_TRUE(probe.Read(bytes, error)) << error;
  EXPECT_EQ(bytes, 31457280u);
  // Exactly one request so far: building a probe with OfMetrics sends nothing, and only Read does.
  EXPECT_EQ(served.load(), 1);

  // Found on its own when no process on this machine listens on the request port.
  const uint16_t closed = test::FreeTcpPort();
  // Nothing listens on the closed request port, so Find falls back to /metrics. Since that read
  // succeeds, Find returns a probe with the same URL. Its read adds to served, which is not
  // checked again.
  const ResidentMemoryProbe found =
      ResidentMemoryProbe::Find("127.0.0.1", closed, server.port(), 5000);
  EXPECT_EQ(found.where(), probe.where());
  server.Stop();
  // After Stop the same probe fails, and the reason contains "cannot read " followed by its URL.
  EXPECT_FALSE(probe.Read(bytes, error));
  EXPECT_NE(error.find("cannot read " + probe.where()), std::string::npos) << error;
}

TEST(ResidentMemoryProbeTest, ReadsAProcessOfThisMachineAndFindsItByItsPort) {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reports. This
  // process becomes the listener that Find looks for.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  // Both loopback spellings that IsLoopback accepts must find the same process. adminPort 0 means
  // the figure can only come from /proc.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const ResidentMemoryProbe probe = ResidentMemoryProbe::Find(host, port, 0, 1000);
    EXPECT_EQ(probe.where(), "/proc/" + std::to_string(::getpid()) + "/status") << host;
    uint64_t bytes = 0;
    std::string error;
    ASSERT_TRUE(probe.Read(bytes, error)) << error;
    // This process's own figure, read a moment apart.
    EXPECT_GT(bytes, static_cast<uint64_t>(test::ResidentKiB()) * 1024 / 2);
    EXPECT_LT(bytes, static_cast<uint64_t>(test::ResidentKiB()) * 1024 * 2);
  }
  ::close(listener);
}

TEST(ResidentMemoryProbeTest, SaysWhyWhenNoFigureCanBeRead) {
  // The case expects nothing to listen on either closed or closed + 1, which serve as the request
  // and administration ports of the second row.
  const uint16_t closed = test::FreeTcpPortPair();
  const std::string closedAdmin = std::to_string(closed + 1);
  struct Case {
    const char* comment;
    ResidentMemoryProbe probe;
    std::string start;  // of the reason
  };
  // The first row never tries /metrics because adminPort is 0. The second tries the process lookup
  // and then /metrics, and carries the read error after "and". The third is an available process
  // probe whose Read fails.
  for (const Case& c : std::vector<Case>{
           {"another machine without an administration port",
            ResidentMemoryProbe::Find("192.0.2.1", 53200, 0, 1000),
            "192.0.2.1 is not this machine's loopback, and the service has no administration "
            "port"},
           {"nothing listens here on either port",
            ResidentMemoryProbe::Find("127.0.0.1", closed, static_cast<uint16_t>(closed + 1),
                                      1000),
            "no process of this user listens on port " + std::to_string(closed) +
                " here, and cannot read http://127.0.0.1:" + closedAdmin + "/metrics: "},
           {"a process that is gone", ResidentMemoryProbe::OfProcess(4194305),
            "process 4194305 is gone"}}) {
    uint64_t bytes = 0;
    std::string error;
    EXPECT_FALSE(c.probe.Read(bytes, error)) << c.comment;
    // rfind from position 0 checks only that the reason starts with the expected text, leaving the
    // rest, such as the connection error, free.
    EXPECT_EQ(error.rfind(c.start, 0), 0u) << c.comment << ": " << error;
    // Only unavailable probes hand back their where() as the error; an available probe's where()
    // is its file or URL.
    if (!c.probe.available()) {
      EXPECT_EQ(c.probe.where(), error) << c.comment;
    }
  }
}

}  // namespace
}  // namespace quorvel::halvoren::tools
