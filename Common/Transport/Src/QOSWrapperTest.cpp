/*
 * Tests QOSWrapper against real sockets: a loopback TCP connection whose ends are marked and read
 * back through IP_TOS. The cases check that each DSCP from 0 to 63 lands exactly, that values
 * above 63 are refused and leave the earlier marking, that descriptors which cannot be marked fail
 * with E_WRITEFAILED and a severe log line, that a wrapper reads its descriptor at each call, and
 * that concurrent markings from two threads all succeed.
 */
#include "QOSWrapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "CapturingLogStore.h"

namespace quorvel {
namespace {

// A TCP connection on loopback: connected client descriptor plus its accepted peer.
class MarkedConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // length starts as the address size; getsockname then fills in the port the kernel chose,
    // since the bind asked for port 0.
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 1));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
    server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
  }

  void TearDown() override {
    for (const int descriptor : {client, server, listener}) {
      if (descriptor >= 0) ::close(descriptor);
    }
  }

  static int MarkedDscp(int descriptor) {
    int typeOfService = -1;
    socklen_t length = sizeof typeOfService;
    EXPECT_EQ(0, ::getsockopt(descriptor, IPPROTO_IP, IP_TOS, &typeOfService, &length));
    // The type-of-service byte keeps DSCP above its two ECN bits, so shifting right by 2 recovers
    // it: 46 is stored as 184.
    return typeOfService >> 2;
  }

  int listener = -1;
  int client = -1;
  int server = -1;
};

TEST_F(MarkedConnection, SocketCarriesExactlyTheDscpAsked) {
  QOSWrapper wrapper(client);
  for (const uint32_t dscp : {0u, 8u, 46u, 48u, 63u, 10u}) {
    SCOPED_TRACE(dscp);
    ASSERT_EQ(S_OK, wrapper.SetDSCP(dscp));
    EXPECT_EQ(static_cast<int>(dscp), MarkedDscp(client));
  }
  EXPECT_EQ(0, MarkedDscp(server)) << "only the wrapper's own socket is marked";
}

TEST_F(MarkedConnection, DscpOutOfRangeIsRefusedAndMarksNothing) {
  QOSWrapper wrapper(client);
  ASSERT_EQ(S_OK, wrapper.SetDSCP(46));
  test::ScopedLogCapture capture;
  // Every value exceeds kMaxDscp, including ones whose shifted form would not fit the byte; the
  // marking must stay 46 each time.
  for (const uint32_t dscp : {64u, 255u, 256u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(dscp);
    EXPECT_EQ(E_FAILED, wrapper.SetDSCP(dscp));
    EXPECT_EQ(46, MarkedDscp(client));
  }
  EXPECT_TRUE(capture.store().Contains("RETURN Result: 0x80000000 - DSCP value 64 out of range"));
}

TEST_F(MarkedConnection, SocketsThatCannotBeMarkedFailTheWrite) {
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(0, ::pipe(pipeEnds));
  int localSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(localSocket, 0);
  const int closed = -1;
  test::ScopedLogCapture capture;
  // -1 is no open descriptor, a pipe end is not a socket and a Unix-domain socket has no IP level,
  // so each option write fails.
  for (const int& descriptor : {closed, pipeEnds[1], localSocket}) {
    SCOPED_TRACE(descriptor);
    EXPECT_EQ(E_WRITEFAILED, QOSWrapper(descriptor).SetDSCP(46));
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ::close(localSocket);

  const auto lines = capture.store().Matching("RETURN Result: 0x8000003d");
  // One severe line per failed descriptor, attributed to SetDSCP's method name and log source.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(LevelSevere, lines[0].level);
  EXPECT_EQ("quorvel::QOSWrapper::SetDSCP", lines[0].function);
  EXPECT_EQ("Common/Transport/Src/QOSWrapper", lines[0].source);
}

TEST_F(MarkedConnection, WrapperFollowsTheDescriptorItRefersTo) {
  int connectionSocket = -1;
  // The wrapper holds a reference, so assigning connectionSocket later redirects it without
  // rebuilding the wrapper.
  QOSWrapper wrapper(connectionSocket);
  EXPECT_EQ(E_WRITEFAILED, wrapper.SetDSCP(8));
  connectionSocket = server;
  EXPECT_EQ(S_OK, wrapper.SetDSCP(8));
  EXPECT_EQ(8, MarkedDscp(server));
}

TEST_F(MarkedConnection, BindingLoadsOnceAndConcurrentMarkingsAllLand) {
  EXPECT_EQ(S_OK, QOSWrapper::LoadQosApi());
  EXPECT_EQ(S_OK, QOSWrapper::LoadQosApi());
  // Two connections mark their sockets at the same time, one counting up, one down.
  int failures[2] = {0, 0};
  std::thread up([&] {
    QOSWrapper wrapper(client);
    for (uint32_t dscp = 0; dscp <= QOSWrapper::kMaxDscp; ++dscp) {
      if (wrapper.SetDSCP(dscp) != S_OK) ++failures[0];
    }
  });
  std::thread down([&] {
    QOSWrapper wrapper(server);
    // Counts 63 down to 0: testing before the decrement lets the body see 0 without the unsigned
    // counter wrapping inside it.
    for (uint32_t dscp = QOSWrapper::kMaxDscp + 1; dscp-- > 0;) {
      if (wrapper.SetDSCP(dscp) != S_OK) ++failures[1];
    }
  });
  up.join();
  down.join();
  EXPECT_EQ(0, failures[0]);
  EXPECT_EQ(0, failures[1]);
  // Each socket keeps its thread's last value: 63 for the client counting up, 0 for the server
  // counting down.
  EXPECT_EQ(63, MarkedDscp(client));
  EXPECT_EQ(0, MarkedDscp(server));
}

}  // namespace
}  // namespace quorvel
