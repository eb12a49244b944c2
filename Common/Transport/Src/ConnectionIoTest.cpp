/*
 * Exercises ConnectionIo over real loopback socket pairs. Plain-socket tests cover a receive cut
 * short by a close or by its time limit, a non-blocking receive, partial sends and a stalled
 * writer woken by closing; TLS tests cover the handshake, data both ways, clean and abrupt peer
 * shutdown and a handshake that times out. Log lines are caught by a log capture and matched by
 * their text.
 */
#include "ConnectionIo.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "CapturingLogStore.h"
#include "Logger.h"
#include "TestCertificate.h"
#include "TestSockets.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A ConnectionIo on the accepted end of a loopback pair; the test drives the other end.
struct PlainFixture {
  PlainFixture() {
    test::SocketPair pair = test::ConnectedLoopbackPair();
    peer = std::move(pair.connecting);
    // The accepted descriptor is released to io, which owns and closes it from then on; the test
    // keeps the connecting end as peer.
    EXPECT_TRUE(io.Attach(pair.accepted.release()));
  }
  test::ScopedSocket peer;
  ConnectionIo io;
};

TEST(ConnectionIoTest, ReceiveExactAnswersWhatCameBeforeThePeerClosed) {
  struct Case {
    std::string sent;
    int32_t expected;
    bool logged;
  };
  // Two bytes then a close answer 2 with no line; nothing then a close answers 0 and logs the
  // severe shutdown line once, because the receive got no byte.
  const Case cases[] = {{"ab", 2, false}, {"", 0, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sent.size());
    test::ScopedLogCapture capture;
    PlainFixture fixture;
    ASSERT_TRUE(test::SendAllBytes(fixture.peer.get(), test.sent));
    // Closing the peer after the bytes lets the receive find an orderly close instead of waiting
    // out its 5 s limit.
    fixture.peer.reset();
    char buffer[4] = {};
    EXPECT_EQ(fixture.io.ReceiveExact(buffer, 4, 5000), test.expected);
    EXPECT_EQ(std::string(buffer, test.sent.size()), test.sent);
    const auto lines = capture.store().Matching(
        "Socket error (recv_exact) attempting to receive 4 bytes. Connection was shutdown.");
    EXPECT_EQ(lines.size(), test.logged ? 1u : 0u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].level, LevelSevere);
      EXPECT_EQ(lines[0].function, "quorvel::NetworkTransportImpl::Connection::quorvel_recv_exact");
    }
  }
}

TEST(ConnectionIoTest, ReceiveExactEndsAtItsTimeLimit) {
  PlainFixture fixture;
  ASSERT_TRUE(test::SendAllBytes(fixture.peer.get(), "x"));
  char buffer[4] = {};
  const auto start = Clock::now();
  EXPECT_EQ(fixture.io.ReceiveExact(buffer, 4, 200), 1);
  // One byte arrives at once and the other three never do, so the call spends its whole 200 ms;
  // the bound allows 10 ms of slack.
  EXPECT_GE(Clock::now() - start, milliseconds(190));
  EXPECT_EQ(buffer[0], 'x');
}

TEST(ConnectionIoTest, ReceiveDoesNotWaitAndReportsAnOrderlyClose) {
  PlainFixture fixture;
  char buffer[8];
  // Nothing has been sent yet, so the single attempt answers kWouldBlock instead of blocking.
  EXPECT_EQ(fixture.io.Receive(buffer, sizeof buffer), ConnectionIo::kWouldBlock);
  ASSERT_TRUE(test::SendAllBytes(fixture.peer.get(), "abc"));
  ASSERT_EQ(fixture.io.WaitReadable(5000), 1);
  EXPECT_EQ(fixture.io.Receive(buffer, sizeof buffer), 3);
  fixture.peer.reset();
  ASSERT_EQ(fixture.io.WaitReadable(5000), 1);
  // After the peer closes, a readable socket with nothing left reads as 0.
  EXPECT_EQ(fixture.io.Receive(buffer, sizeof buffer), 0);
}

TEST(ConnectionIoTest, SendAllContinuesAfterPartialSends) {
  PlainFixture fixture;
  const int small = 4096;
  ::setsockopt(fixture.io.Socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string data(1024 * 1024, '\0');
  // Each byte depends on both its position and its 4096-byte block, so a dropped, repeated or
  // reordered chunk changes the compared string.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  auto sending = std::async(std::launch::async,
                            [&] { return fixture.io.SendAll(data.data(), data.size()); });
  // The main thread drains the peer while the task sends; without a reader the writer would wait
  // for room forever.
  EXPECT_EQ(test::ReceiveBytes(fixture.peer.get(), data.size()), data);
  EXPECT_TRUE(sending.get());
}

TEST(ConnectionIoTest, ClosingWakesAWriterWaitingForRoom) {
  PlainFixture fixture;
  const std::string data(16 * 1024 * 1024, 'w');
  auto sending = std::async(std::launch::async,
                            [&] { return fixture.io.SendAll(data.data(), data.size()); });
  // The peer reads nothing, so the writer ends up waiting for room.
  ASSERT_TRUE(test::WaitUntil([&] { return fixture.io.WaitWritable(0) == 0; }));
  // Once WaitWritable(0) answers 0 the socket has no room and the writer sits in Wait; the first
  // BeginClose succeeds, the second finds closing already set, and the writer's next pass sees
  // closing_ or a failing send, so SendAll answers false.
  EXPECT_TRUE(fixture.io.BeginClose());
  EXPECT_FALSE(fixture.io.BeginClose());
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(sending.get());
}

// A ConnectionIo running TLS as the accepting side; the test's peer is a plain OpenSSL
// client on a blocking socket.
class TlsFixture {
 public:
  TlsFixture() : serverContext_(test::MakeTls12ServerContext()),
                 clientContext_(test::MakeTls12ClientContext()) {
    test::SocketPair pair = test::ConnectedLoopbackPair();
    peerSocket_ = std::move(pair.connecting);
    EXPECT_TRUE(io.Attach(pair.accepted.release()));
    // The server handshake runs on another thread because the client's SSL_connect blocks on its
    // blocking socket and each side must answer the other.
    auto accepting = std::async(std::launch::async, [&] {
      int sslError = 0;
      return io.StartTls(SSL_new(serverContext_.get()), true, 5000, sslError);
    });
    peer = SSL_new(clientContext_.get());
    SSL_set_fd(peer, peerSocket_.get());
    EXPECT_EQ(SSL_connect(peer), 1);
    EXPECT_TRUE(accepting.get());
  }
  // Only the client session is freed here; io frees its own.
  ~TlsFixture() { SSL_free(peer); }
  TlsFixture(const TlsFixture&) = delete;
  TlsFixture& operator=(const TlsFixture&) = delete;

  void ClosePeerSocket() { peerSocket_.reset(); }

  ConnectionIo io;
  SSL* peer = nullptr;

 private:
  test::SslContextPtr serverContext_;
  test::SslContextPtr clientContext_;
  test::ScopedSocket peerSocket_;
};

TEST(ConnectionIoTest, TlsCarriesBytesBothWays) {
  TlsFixture fixture;
  EXPECT_TRUE(fixture.io.IsTls());
  // BeginTls pins the accepting end to TLS 1.2, so the client sees that as the negotiated version.
  EXPECT_EQ(SSL_version(fixture.peer), TLS1_2_VERSION);
  EXPECT_TRUE(fixture.io.SendAll("hello", 5));
  char buffer[16] = {};
  EXPECT_EQ(SSL_read(fixture.peer, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(SSL_write(fixture.peer, "back", 4), 4);
  EXPECT_EQ(fixture.io.ReceiveExact(buffer, 4, 5000), 4);
  EXPECT_EQ(std::string(buffer, 4), "back");
}

TEST(ConnectionIoTest, TlsCleanShutdownReadsAsZeroWithItsMessage) {
  test::ScopedLogCapture capture;
  TlsFixture fixture;
  // SSL_shutdown sends a close notification; Receive is retried until it stops answering
  // kWouldBlock, and the 6 in the expected line is the numeric SSL_ERROR_ZERO_RETURN.
  SSL_shutdown(fixture.peer);
  ASSERT_EQ(fixture.io.WaitReadable(5000), 1);
  char buffer[8];
  int32_t result = ConnectionIo::kWouldBlock;
  ASSERT_TRUE(test::WaitUntil([&] {
    result = fixture.io.Receive(buffer, sizeof buffer);
    return result != ConnectionIo::kWouldBlock;
  }));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(capture.store().Contains(
      "SSL_read failed attempting to receive 8 bytes, connection was shutdown cleanly. Error: 6"));
}

TEST(ConnectionIoTest, TlsPeerClosingWithoutNotificationEndsAnExactReceive) {
  TlsFixture fixture;
  EXPECT_EQ(SSL_write(fixture.peer, "ab", 2), 2);
  // The socket closes without a close notification; the receive must answer the two bytes well
  // inside its 5 s limit instead of waiting it out.
  fixture.ClosePeerSocket();
  char buffer[4] = {};
  const auto start = Clock::now();
  EXPECT_EQ(fixture.io.ReceiveExact(buffer, 4, 5000), 2);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(std::string(buffer, 2), "ab");
}

TEST(ConnectionIoTest, TlsHandshakeGivesUpOnASilentPeer) {
  test::SslContextPtr context = test::MakeTls12ClientContext();
  PlainFixture fixture;
  // The other end never speaks TLS, so the client hello goes unanswered and the handshake gives up
  // after its 300 ms limit with SSL_ERROR_WANT_READ.
  int sslError = 0;
  const auto start = Clock::now();
  // The peer never answers the client hello.
  EXPECT_FALSE(fixture.io.StartTls(SSL_new(context.get()), false, 300, sslError));
  EXPECT_EQ(sslError, SSL_ERROR_WANT_READ);
  EXPECT_GE(Clock::now() - start, milliseconds(290));
}

}  // namespace
}  // namespace quorvel
