/*
 * Exercises the administration listener over real loopback sockets. Each test starts a server on a
 * free port whose content counts every request it is handed, echoes two query arguments for /echo,
 * throws for /throws and answers 404 otherwise. The tests send helper-built or raw HTTP requests
 * and check statuses, headers and bodies. The served_ count shows that refused methods, oversized
 * or malformed heads and stalled clients never reach the content. The last test checks that a
 * taken port comes back as a problem, and that Stop, called twice, frees the port for another
 * server.
 */
#include "AdminServer.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "HttpForTest.h"
#include "TestSockets.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::ScopedSocket;

using test::HttpExchange;

// Thin wrappers over the shared HTTP helpers; method lets the same call send a HEAD.
std::string Get(uint16_t port, const std::string& target, const std::string& method = "GET") {
  return test::HttpGet(port, target, method);
}
unsigned StatusOf(const std::string& answer) { return test::HttpStatus(answer); }
std::string BodyOf(const std::string& answer) { return test::HttpBody(answer); }

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    const std::string address = "127.0.0.1:" + std::to_string(test::FreeTcpPort());
    const AdminAddress free = AdminAddress::FromText(address.c_str(), 53200);
    ASSERT_EQ(free.problem(), "");
    ASSERT_TRUE(server_.Start(free, problem)) << problem;
    // port() stays 0 until Start succeeds, so a nonzero value confirms the listener is bound.
    port_ = server_.port();
    ASSERT_NE(port_, 0);
  }

  // Counts each call before answering, so a test can tell which requests reached it;
  // /echo?say=hello%20there&n=5 answers "hello there|5", and a missing argument shows as "(none)"
  // or "-".
  AdminServer::Response Serve(std::string_view path, const AdminServer::Arguments& arguments) {
    ++served_;
    if (path == "/echo") {
      return {200, "text/plain", arguments("say").value_or("(none)") + "|" + arguments("n").value_or("-")};
    }
    if (path == "/throws") throw std::runtime_error("broken");
    return {404, "text/plain", "not found\n"};
  }

  // Atomic because the content runs on the listener's thread while the test thread reads it.
  std::atomic<int> served_{0};
  // Declared after served_, so the counter is built before the server whose content touches it,
  // and destroyed after it.
  AdminServer server_{[this](std::string_view path, const AdminServer::Arguments& arguments) {
    return Serve(path, arguments);
  }};
  uint16_t port_ = 0;
};

TEST_F(AdminServerTest, AnswersGetAndHeadFromItsContentAndOtherMethodsWith405) {
  const std::string echo = Get(port_, "/echo?say=hello%20there&n=5");
  EXPECT_EQ(StatusOf(echo), 200u) << echo;
  EXPECT_EQ(BodyOf(echo), "hello there|5");
  EXPECT_NE(echo.find("Content-Type: text/plain"), std::string::npos) << echo;

  // HEAD gets the GET answer's headers without its body: Content-Length 4 is the length of "hi|-".
  const std::string head = Get(port_, "/echo?say=hi", "HEAD");
  EXPECT_EQ(StatusOf(head), 200u) << head;
  EXPECT_EQ(BodyOf(head), "");
  EXPECT_NE(head.find("Content-Length: 4"), std::string::npos) << head;

  EXPECT_EQ(StatusOf(Get(port_, "/elsewhere")), 404u);
  // An exception thrown by the content comes back as 500.
  EXPECT_EQ(StatusOf(Get(port_, "/throws")), 500u);

  const int servedBefore = served_;
  // Each request carries a 5-byte body; 405 with Allow: GET, HEAD and an unchanged served_ show
  // the content never saw these methods.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const std::string answer =
        HttpExchange(port_, std::string(method) +
                            " /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(StatusOf(answer), 405u) << method << ": " << answer;
    EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos) << method << ": " << answer;
  }
  EXPECT_EQ(served_, servedBefore) << "the content saw a request it does not serve";
}

TEST_F(AdminServerTest, TheLibraryRefusesOversizedAndMalformedRequestsBeforeTheContentSeesThem) {
  // The target and the filler header are each kMaxRequestBytes (16 KiB) long on their own, so
  // either head exceeds the limit.
  const std::string longTarget = "/echo?say=" + std::string(AdminServer::kMaxRequestBytes, 'a');
  const std::string hugeHeader = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Filler: " +
                                 std::string(AdminServer::kMaxRequestBytes, 'b') + "\r\n\r\n";
  for (const std::string& request :
       {"GET " + longTarget + " HTTP/1.1\r\nHost: x\r\n\r\n", hugeHeader,
        std::string("GARBAGE\r\n\r\n"), std::string("GET /echo HTTP/9.9\r\nHost: x\r\n\r\n"),
        std::string("GET /echo HTTP/1.1\r\nHost: x\r\nBroken header line\r\n\r\n")}) {
    const std::string answer = HttpExchange(port_, request);
    // StatusOf gives 0 when no status line came back; that passes only if nothing at all came
    // back.
    const unsigned status = StatusOf(answer);
    // Refused with a client error, or the connection closed without an answer.
    EXPECT_TRUE(status == 0 ? answer.empty() : status >= 400 && status < 600)
        << request.substr(0, 40) << ": " << answer.substr(0, 200);
  }
  // No refused request reached the content, and a good request is still answered afterwards.
  EXPECT_EQ(served_, 0);
  EXPECT_EQ(StatusOf(Get(port_, "/echo")), 200u) << "the server went on serving";
}

TEST_F(AdminServerTest, StalledClientsCostNoThreadAndDoNotHoldOthersUp) {
  // 1000 clients and their 1000 server ends live in this process.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // 1000 stalled clients plus their accepted ends need about 2000 descriptors; the soft limit is
  // raised to the hard one only when the hard limit reaches 4096.
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int threadsBefore = test::ThreadCount();
  std::vector<ScopedSocket> stalled;
  for (int i = 0; i < 1000; ++i) {
    ScopedSocket socket = test::ConnectToLoopback(port_);
    ASSERT_TRUE(socket) << "connection " << i;
    // Each connection sends part of a header line and stops, leaving the server waiting for the
    // rest of its head.
    ASSERT_TRUE(test::SendAllBytes(socket.get(), "GET /echo HTTP/1.1\r\nHost: x\r\nX-Wait"));
    stalled.push_back(std::move(socket));
  }
  // A fresh request must be answered while all 1000 connections stall.
  const std::string answer = Get(port_, "/echo?say=through");
  EXPECT_EQ(BodyOf(answer), "through|-") << answer;
  // Waiting for the thread count to settle shows that the stalled connections added no thread.
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() <= threadsBefore; }))
      << test::ThreadCount() << " threads, " << threadsBefore << " before";
  // Only the fresh request reached the content; the stalled heads never completed.
  EXPECT_EQ(served_, 1);
}

TEST_F(AdminServerTest, APortTakenIsAProblemThatNamesItAndStopClosesThePort) {
  AdminServer second([](std::string_view, const AdminServer::Arguments&) {
    return AdminServer::Response{};
  });
  std::string problem;
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_FALSE(second.Start(AdminAddress::FromText(address.c_str(), 53200), problem));
  // The problem names the address, then the system's reason.
  EXPECT_EQ(problem, address + ": Address already in use");

  // A second Stop must do nothing.
  server_.Stop();
  server_.Stop();
  EXPECT_FALSE(test::ConnectToLoopback(port_)) << "still listening after Stop";
  // Once Stop has closed the port, the second server can bind it.
  EXPECT_TRUE(second.Start(AdminAddress::FromText(address.c_str(), 53200), problem)) << problem;
}

}  // namespace
}  // namespace quorvel
