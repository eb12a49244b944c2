/*
 * Tests Connection from both ends over loopback sockets. On the connecting side it covers the
 * identifier taken from the handshake, rejection of other protocol versions, the wait for option
 * bytes, the plain fallback when TLS is announced, and connect failures. On the accepting side it
 * covers the handshake sent and the owner registration, and how the loop ends on peer close, on
 * destruction, on an idle purge and on stalled frames. The fixture's Connect makes a listener
 * answer with chosen bytes; Accept wraps the accepted end of a loopback pair. RecordingSink and
 * TestOwner record deliveries, events and owner calls, and ManualUtcClock crosses the five-minute
 * idle limit without waiting.
 */
#include "Connection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Clock.h"
#include "ConnectionTestFixture.h"

namespace quorvel::test {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A fixed identifier, so the one taken from the handshake can be compared.
const UUID kServerId(0x11223344, 0x5566, 0x7788, 0x99aabbccddeeff00ull);

TEST_F(ConnectionTest, ConnectingSideTakesTheIdentifierOfTheHandshake) {
  // The options are marker 1, then TLS flag 0.
  Connected connected = Connect(HandshakeBytes("0002", kServerId, std::string("\x01\x00", 2)));
  ASSERT_EQ(connected.result, S_OK);
  EXPECT_EQ(connected.connection->ConnectionId(), kServerId);
  EXPECT_EQ(connected.connection->PeerIpv4(), 0x7f000001u);
  // Frames flow over the plain connection and carry the shared identifier upward.
  ASSERT_TRUE(SendAllBytes(connected.server.get(), FrameBytes(kCallType, "ping")));
  ASSERT_TRUE(sink_->WaitForMessages(1));
  EXPECT_EQ(sink_->Messages()[0].connectionId, kServerId);
  EXPECT_EQ(sink_->Messages()[0].Bytes(), "ping");
  // The connecting side leaves the owner alone: its transport adds it.
  EXPECT_TRUE(owner_.Added().empty());
}

TEST_F(ConnectionTest, ConnectingSideRejectsAnotherProtocol) {
  struct Case {
    const char* name;
    std::string answer;
    const char* message;
  };
  // The older version yields token "0001" and scancount 1. Junk and a shifted version yield an
  // empty token and scancount 0. The shifted answer is cut to 47 bytes, like the junk.
  const Case cases[] = {
      {"older version", HandshakeBytes("0001", kServerId, std::string("\x01\x00", 2)),
       "The server protocol version (0001) does not match client protocol version (0002). "
       "scancount: 1"},
      {"not a handshake", std::string(47, 'z'),
       "The server protocol version () does not match client protocol version (0002). "
       "scancount: 0"},
      {"blank before the version", HandshakeBytes(" 0002", kServerId, "").substr(0, 47),
       "The server protocol version () does not match client protocol version (0002). "
       "scancount: 0"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A capture per case, so each case's log line is matched exactly once.
    ScopedLogCapture capture;
    Connected connected = Connect(test.answer);
    EXPECT_EQ(connected.result, E_PROTOCOLVERSION);
    const auto lines = capture.store().Matching(test.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LevelSevere);
    EXPECT_EQ(lines[0].function, "quorvel::NetworkTransportImpl::Connection::Initialize");
    EXPECT_EQ(lines[0].source, "Common/Transport/Src/NetworkTransportImpl");
    EXPECT_NE(lines[0].text.find("RETURN Result: 0x80000037"), std::string::npos);
    EXPECT_FALSE(connected.connection->IsOpen());
    // The server end sees the close because the failure closed the connection's socket.
    EXPECT_TRUE(WaitForPeerClose(connected.server.get()));
  }
  // A connection that never opened reports no closed event.
  EXPECT_EQ(sink_->ClosedCount(), 0u);
}

TEST_F(ConnectionTest, HandshakeWithoutOptionBytesGivesAPlainConnectionAfterAShortWait) {
  const auto start = SteadyClock::now();
  Connected connected = Connect(HandshakeBytes("0002", kServerId, ""));
  ASSERT_EQ(connected.result, S_OK);
  // This is the 100-ms option-byte wait, less a small margin.
  EXPECT_GE(SteadyClock::now() - start, milliseconds(95));
  ASSERT_TRUE(SendAllBytes(connected.server.get(), FrameBytes(kCallType, "plain")));
  ASSERT_TRUE(sink_->WaitForMessages(1));
  EXPECT_EQ(sink_->Messages()[0].Bytes(), "plain");
}

TEST_F(ConnectionTest, AnnouncedTlsWithoutClientContextGivesAPlainConnection) {
  // TLS flag 1, but no client context is given, so frames are read in clear.
  Connected connected = Connect(HandshakeBytes("0002", kServerId, std::string("\x01\x01", 2)));
  ASSERT_EQ(connected.result, S_OK);
  ASSERT_TRUE(SendAllBytes(connected.server.get(), FrameBytes(kCallType, "clear")));
  ASSERT_TRUE(sink_->WaitForMessages(1));
  EXPECT_EQ(sink_->Messages()[0].Bytes(), "clear");
}

TEST_F(ConnectionTest, ConnectingFailsWhenNoHandshakeComesOrNobodyListens) {
  {
    ScopedLogCapture capture;
    const auto start = SteadyClock::now();
    // The listener accepts but sends nothing, so the readable wait runs out its 300 ms.
    Connected silent = Connect("", 300);
    EXPECT_EQ(silent.result, E_FAILED);
    EXPECT_GE(SteadyClock::now() - start, milliseconds(290));
    EXPECT_TRUE(capture.store().Contains(
        "Unable to connect to remote server (non-blocking socket). Error: "));
  }
  {
    ScopedLogCapture capture;
    // Nothing listens on this port. The refused connect makes the socket readable at once, well
    // inside the 3000-ms limit.
    const uint16_t closedPort = FreeTcpPort();
    RefPtr<Connection> connection(new Connection(&owner_, sink_.get(), true, true));
    UUID unused;
    const auto start = SteadyClock::now();
    EXPECT_EQ(connection->Initialize(0x7f000001, closedPort, unused, 3000, nullptr), E_FAILED);
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(capture.store().Contains(
        "Unable to connect to remote server (non-blocking socket). Error: 111"));
  }
  // Neither failure reports a closed event, because neither connection ever opened.
  EXPECT_EQ(sink_->ClosedCount(), 0u);
}

TEST_F(ConnectionTest, AddressZeroConnectsToThisHost) {
  LoopbackListener listener;
  auto serving = std::async(std::launch::async, [&] {
    ScopedSocket server = listener.Accept();
    // Marker only: the missing TLS flag counts as zero after its wait.
    if (server) SendAllBytes(server.get(), HandshakeBytes("0002", kServerId, "\x01"));
    return server;
  });
  RefPtr<Connection> connection(new Connection(&owner_, sink_.get(), true, true));
  UUID unused;
  const Result result = connection->Initialize(0, listener.port(), unused, 2000, nullptr);
  ScopedSocket server = serving.get();
  // The test is skipped when this host's name does not resolve, which shows as a failure with no
  // accepted socket.
  if (result == E_FAILED && !server) GTEST_SKIP() << "this host's name does not resolve here";
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(connection->ConnectionId(), kServerId);
}

TEST_F(ConnectionTest, AcceptingSideSendsItsHandshakeAndJoinsItsOwner) {
  Accepted accepted = Accept();
  const UUID id = accepted.connection->ConnectionId();
  EXPECT_FALSE(id.IsNil());
  // The accepting side makes a non-nil identifier and, without a TLS context, sends marker 1 and
  // flag 0.
  EXPECT_EQ(accepted.handshake, HandshakeBytes("0002", id, std::string("\x01\x00", 2)));
  ASSERT_EQ(owner_.Added().size(), 1u);
  EXPECT_EQ(owner_.Added()[0], id);
  EXPECT_EQ(accepted.connection->PeerIpv4(), 0x7f000001u);

  // Without the transport header nothing is sent first.
  Accepted quiet = Accept(true, false);
  ASSERT_TRUE(SendAllBytes(quiet.peer.get(), FrameBytes(kCallType, "x")));
  ASSERT_TRUE(sink_->WaitForMessages(1));
  EXPECT_EQ(UnreadBytes(quiet.peer.get()), 0);
}

TEST_F(ConnectionTest, HandshakeThatCannotBeSentClosesAndDeletesTheConnection) {
  ScopedLogCapture capture;
  SocketPair pair = ConnectedLoopbackPair();
  ::shutdown(pair.accepted.get(), SHUT_WR);
  RefPtr<Connection> connection(new Connection(&owner_, sink_.get(), true, true));
  EXPECT_EQ(connection->Initialize(pair.accepted.release(), nullptr, false), E_FAILED);
  EXPECT_TRUE(capture.store().Contains("Socket handshake write failure. Error: 32"));
  EXPECT_FALSE(connection->IsOpen());
  // Unlike a failed connect, a failed accepting-side Initialize deletes the connection from its
  // owner and reports it closed.
  ASSERT_EQ(owner_.Deleted().size(), 1u);
  EXPECT_EQ(owner_.Deleted()[0], connection->ConnectionId());
  const auto events = sink_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, ConnectionClosed);
  EXPECT_EQ(events[0].connectionId, connection->ConnectionId());
}

TEST_F(ConnectionTest, PeerCloseEndsTheConnectionOnce) {
  Accepted accepted = Accept();
  accepted.peer.reset();
  ASSERT_TRUE(sink_->WaitForClosed());
  ASSERT_TRUE(WaitUntil([&] { return owner_.Deleted().size() == 1; }));
  EXPECT_EQ(owner_.Deleted()[0], accepted.connection->ConnectionId());
  EXPECT_FALSE(accepted.connection->IsOpen());
  // Releasing an already closed connection neither reports nor deletes it again.
  accepted.connection.reset();
  EXPECT_EQ(sink_->ClosedCount(), 1u);
  EXPECT_EQ(owner_.Deleted().size(), 1u);
}

TEST_F(ConnectionTest, PeerLeavingInTheMiddleOfABodyDropsTheMessage) {
  Accepted accepted = Accept();
  // The header promises 100 bytes, but only 50 arrive before the close.
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(),
                           FrameHeaderBytes(kCallType, 100) + std::string(50, 'b')));
  accepted.peer.reset();
  ASSERT_TRUE(sink_->WaitForClosed());
  EXPECT_EQ(sink_->MessageCount(), 0u);
  EXPECT_EQ(sink_->ClosedCount(), 1u);
}

TEST_F(ConnectionTest, DestructorClosesAnOpenConnectionAndReportsItOnce) {
  ScopedLogCapture capture(3);
  Accepted accepted = Accept();
  const UUID id = accepted.connection->ConnectionId();
  // Releasing the last reference runs the destructor, which closes the open connection.
  accepted.connection.reset();
  const auto events = sink_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].connectionId, id);
  EXPECT_TRUE(WaitForPeerClose(accepted.peer.get()));
  const char* steps[] = {"Connection Destructor BEGIN", "Connection Destructor ThreadQuit BEGIN",
                         "Connection Destructor ThreadQuit END", "Connection Destructor END"};
  for (const char* step : steps) EXPECT_TRUE(capture.store().Contains(step)) << step;
}

// A peer that stops inside a frame holds neither the stop of the connection's loop nor the
// idle purge.
TEST_F(ConnectionTest, PeerStalledInsideAHeaderDoesNotHoldTheStop) {
  // The partials are the seven magic bytes plus two length bytes, a header cut at 15 bytes, and a
  // whole header with 2 of its 5 body bytes.
  const std::string partials[] = {std::string("QRVMSG\0\x05\x00", 9),
                                  FrameHeaderBytes(kCallType, 5).substr(0, 15),
                                  FrameHeaderBytes(kCallType, 5) + "ab"};
  for (const std::string& partial : partials) {
    Accepted accepted = Accept();
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), partial));
    // Waits until the loop has taken every byte, so the partial frame sits in the connection's
    // state.
    ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(accepted.socket) == 0; }));
    const auto start = SteadyClock::now();
    accepted.connection.reset();
    // Releasing the connection must not wait on the stalled read.
    EXPECT_LT(SteadyClock::now() - start, milliseconds(1000)) << partial.size() << " bytes";
  }
}

// The process's wall clock, moved by hand.
class ManualUtcClock : public IClock {
 public:
  // Only the wall clock is manual; ticks stay real.
  uint64_t NowUtcMs() override { return now_.load(); }
  int64_t NowLocalMs() override { return system_.NowLocalMs(); }
  uint64_t TickCountMs() override { return system_.TickCountMs(); }
  void Advance(uint64_t step) { now_ += step; }

 private:
  SystemClock system_;
  std::atomic<uint64_t> now_{1700000000000ull};
};

TEST_F(ConnectionTest, IdlePurgeRemovesAConnectionWithoutProgressForFiveMinutes) {
  struct Case {
    const char* name;
    std::string sent;
    const char* state;
  };
  // A found header counts as progress; its body never comes.
  const Case cases[] = {
      {"stalled inside a header", std::string("QRVMSG\0\x0a", 8), "State = 0"},
      {"stalled inside a body", FrameHeaderBytes(kCallType, 10) + "abc", "State = 2"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RefPtr<RecordingSink> sink(new RecordingSink());
    sink_ = sink;
    ManualUtcClock clock;
    ScopedClockOverride useClock(clock);
    ScopedLogCapture capture;
    Accepted accepted = Accept();
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), test.sent));
    ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(accepted.socket) == 0; }));
    // At exactly 300000 ms without progress, the connection stays.
    clock.Advance(300000);
    accepted.connection->PurgeIfIdle();
    EXPECT_TRUE(accepted.connection->IsOpen());
    EXPECT_EQ(sink->ClosedCount(), 0u);

    // One more millisecond goes past the limit, and the purge closes, reports and deletes the
    // connection.
    clock.Advance(1);
    accepted.connection->PurgeIfIdle();
    EXPECT_FALSE(accepted.connection->IsOpen());
    EXPECT_TRUE(capture.store().Contains(
        std::string("Safety timout reached. Connection thread removed. ") + test.state));
    EXPECT_EQ(sink->ClosedCount(), 1u);
    EXPECT_EQ(owner_.Deleted().back(), accepted.connection->ConnectionId());
    EXPECT_TRUE(WaitForPeerClose(accepted.peer.get()));
  }
  // One deletion per case.
  EXPECT_EQ(owner_.Deleted().size(), 2u);
}

TEST_F(ConnectionTest, IdlePurgeLeavesConnectionsThatKeepAliveWatches) {
  ManualUtcClock clock;
  ScopedClockOverride useClock(clock);
  Accepted accepted = Accept();
  // Pings every round; expires only after a minute of silence.
  const std::string settings = LittleEndian32(0) + LittleEndian32(60000);
  ASSERT_TRUE(
      SendAllBytes(accepted.peer.get(), FrameBytes(wire::KeepAliveConfigType(), settings)));
  // The first ping back shows that keep-alive runs.
  EXPECT_EQ(ReceiveBytes(accepted.peer.get(), wire::kFrameHeaderSize),
            FrameHeaderBytes(wire::KeepAlivePingType(), 0));
  // An hour passes on the wall clock, yet the purge leaves a connection that keep-alive watches.
  clock.Advance(3600000);
  accepted.connection->PurgeIfIdle();
  EXPECT_TRUE(accepted.connection->IsOpen());
}

TEST_F(ConnectionTest, PartialMagicCostsNoProcessorTimeAndACloseIsNoticedAtOnce) {
  Accepted accepted = Accept();
  // Three bytes: only the start of the magic.
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), "QRV"));
  ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(accepted.socket) == 0; }));

  // User plus system processor time of the whole process.
  const auto processorTime = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const auto before = processorTime();
  // A measuring interval, not a wait for an event: a spinning loop would burn it all.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Less than 200 ms of processor time over a one-second sleep.
  EXPECT_LT(processorTime() - before, milliseconds(200));

  const auto start = SteadyClock::now();
  accepted.peer.reset();
  ASSERT_TRUE(sink_->WaitForClosed());
  // The close must be noticed within a second.
  EXPECT_LT(SteadyClock::now() - start, milliseconds(1000));
  EXPECT_EQ(sink_->ClosedCount(), 1u);
}

}  // namespace
}  // namespace quorvel::test
