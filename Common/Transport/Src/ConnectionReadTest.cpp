#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "ConnectionTestFixture.h"

namespace quorvel::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

const UUID kOtherType(0x01020304, 0x0506, 0x0708, 0x090a0b0c0d0e0f10ull);

std::string Repeated(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// The kernel's TCP state of the socket (TCP_CLOSE_WAIT once the peer's shutdown is in).
int TcpState(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return info.tcpi_state;
}

std::string TextPayload(const std::string& text) {
  return LittleEndian32(static_cast<uint32_t>(text.size())) + text;
}

struct FrameCase {
  const char* name;
  std::string sent;
  std::vector<std::pair<UUID, std::string>> expected;
};

TEST_F(ConnectionTest, DeliversBinaryFramesWithTheirTypes) {
  const std::string big = Repeated(10000);
  const FrameCase cases[] = {
      {"empty body of an unknown type", FrameBytes(kOtherType, ""), {{kOtherType, ""}}},
      {"10000-byte body", FrameBytes(kCallType, big), {{kCallType, big}}},
      {"noise before the magic", "garbage QRVMSG QRV\x01" + FrameBytes(kCallType, "after"),
       {{kCallType, "after"}}},
      {"two frames in one segment", FrameBytes(kCallType, "one") + FrameBytes(kOtherType, "two"),
       {{kCallType, "one"}, {kOtherType, "two"}}},
      {"announced length above 100 MiB is skipped",
       FrameHeaderBytes(kCallType, wire::kMaxMessageSize + 1) + Repeated(5000) +
           FrameBytes(kOtherType, "found"),
       {{kOtherType, "found"}}},
  };
  for (const FrameCase& test : cases) {
    SCOPED_TRACE(test.name);
    RefPtr<RecordingSink> sink(new RecordingSink());
    sink_ = sink;
    Accepted accepted = Accept();
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), test.sent));
    ASSERT_TRUE(sink->WaitForMessages(test.expected.size()));
    // A frame more shows that nothing else was pending.
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), FrameBytes(kCallType, "end")));
    ASSERT_TRUE(sink->WaitForMessages(test.expected.size() + 1));
    const auto messages = sink->Messages();
    ASSERT_EQ(messages.size(), test.expected.size() + 1);
    for (size_t i = 0; i < test.expected.size(); ++i) {
      EXPECT_EQ(messages[i].connectionId, accepted.connection->ConnectionId());
      EXPECT_EQ(messages[i].type, test.expected[i].first);
      EXPECT_EQ(messages[i].Bytes(), test.expected[i].second);
    }
  }
}

TEST_F(ConnectionTest, MagicSplitOverTwoSegmentsIsFoundOnceComplete) {
  Accepted accepted = Accept();
  const std::string frame = FrameBytes(kCallType, "split");
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), frame.substr(0, 4)));
  // The loop has taken the first part before the rest is sent.
  ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(accepted.socket) == 0; }));
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), frame.substr(4)));
  ASSERT_TRUE(sink_->WaitForMessages(1));
  EXPECT_EQ(sink_->Messages()[0].Bytes(), "split");
}

TEST_F(ConnectionTest, TextFramesAreFoundInAnyLetterCase) {
  Accepted accepted = Accept(false, true);
  const std::string hundred(100, 't');
  const std::string sent = "qrvmsg:hello;QrVmSg:" + hundred + ";" + "QRVMSG:" + hundred +
                           "xx;" + "QRVMSG:end;";
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), sent));
  ASSERT_TRUE(sink_->WaitForMessages(3));
  const auto messages = sink_->Messages();
  const std::string expected[] = {"hello;", hundred + ";", "end;"};
  ASSERT_EQ(messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(messages[i].type.IsNil());
    EXPECT_EQ(messages[i].Bytes(), TextPayload(expected[i]));
  }
}

// The loop hears of a socket once per arrival. When the last bytes and the peer's shutdown
// come in together, one report brings both: the message is delivered and the connection
// still ends, in every receive mode.
TEST_F(ConnectionTest, ShutdownArrivingWithTheLastBytesEndsTheConnection) {
  struct ModeCase {
    const char* name;
    bool framing;
    bool header;
    std::string message;
  };
  const ModeCase cases[] = {
      {"binary", true, true, FrameBytes(kCallType, "last")},
      {"text", false, true, "QRVMSG:last;"},
      {"raw", false, false, "last"},
  };
  for (const ModeCase& test : cases) {
    SCOPED_TRACE(test.name);
    RefPtr<RecordingSink> sink(new RecordingSink());
    sink_ = sink;
    Accepted accepted = Accept(test.framing, test.header);
    // The first message's delivery holds the loop while the rest arrives.
    sink->SetGate(false);
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), test.message));
    ASSERT_TRUE(sink->WaitForMessages(1));
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), test.message));
    ASSERT_EQ(::shutdown(accepted.peer.get(), SHUT_WR), 0);
    ASSERT_TRUE(WaitUntil([&] { return TcpState(accepted.socket) == TCP_CLOSE_WAIT; }));
    sink->SetGate(true);
    ASSERT_TRUE(sink->WaitForMessages(2));
    EXPECT_TRUE(sink->WaitForClosed());
    EXPECT_EQ(sink->Messages()[1].Bytes(), sink->Messages()[0].Bytes());
  }
}

TEST_F(ConnectionTest, RawUnitsCarryThePeerAddressAndTheirCount) {
  Accepted accepted = Accept(false, false);
  const std::string sent = Repeated(30000);
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), sent));
  std::string joined;
  ASSERT_TRUE(WaitUntil([&] {
    joined.clear();
    for (const auto& message : sink_->Messages()) joined += message.Bytes().substr(8);
    return joined.size() >= sent.size();
  }));
  EXPECT_EQ(joined, sent);
  for (const auto& message : sink_->Messages()) {
    const std::string unit = message.Bytes();
    ASSERT_GT(unit.size(), 8u);
    EXPECT_LE(unit.size() - 8, wire::kRawUnitSize);
    EXPECT_EQ(unit.substr(0, 4), LittleEndian32(0x7f000001));
    EXPECT_EQ(unit.substr(4, 4), LittleEndian32(static_cast<uint32_t>(unit.size() - 8)));
    EXPECT_TRUE(message.type.IsNil());
  }
}

// The 27 bytes of a keep-alive ping.
const std::string kPingBytes(
    "\x51\x52\x56\x4D\x53\x47\x00\x00\x00\x00\x00\xD1\xFF\x83\x27\xC7\x7E\xE2\x11\x9E\x96\x08\x00"
    "\x20\x0C\x9A\x66",
    27);

TEST_F(ConnectionTest, PingIsAnsweredByPingsAndNeverHandedUp) {
  Accepted accepted = Accept();
  ASSERT_EQ(FrameBytes(wire::KeepAlivePingType(), ""), kPingBytes);
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), kPingBytes + FrameBytes(kCallType, "data")));
  ASSERT_TRUE(sink_->WaitForMessages(1));
  // The ping interval is still 0, so a ping leaves every other round.
  for (int ping = 0; ping < 3; ++ping) {
    EXPECT_EQ(ReceiveBytes(accepted.peer.get(), kPingBytes.size()), kPingBytes);
  }
  const auto messages = sink_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Bytes(), "data");
}

TEST_F(ConnectionTest, SetKeepAliveSendsTheSettingsToThePeer) {
  Accepted accepted = Accept();
  EXPECT_EQ(accepted.connection->SetKeepAlive(5000, 15000), S_OK);
  EXPECT_EQ(ReceiveBytes(accepted.peer.get(), wire::kFrameHeaderSize + 8),
            FrameBytes(wire::KeepAliveConfigType(), LittleEndian32(5000) + LittleEndian32(15000)));
}

// Expiry counts silent read waits; the test shortens the waits, not their number.
TEST_F(ConnectionTest, KeepAliveExpiresAfterTimeoutOverOneHundredSilentWaits) {
  struct Case {
    uint32_t timeoutMs;
    bool warned;
  };
  const Case cases[] = {{15000, false}, {20000, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.timeoutMs);
    RefPtr<RecordingSink> sink(new RecordingSink());
    sink_ = sink;
    ScopedLogCapture capture;
    Accepted accepted = Accept(true, true, 2);
    const std::string settings = LittleEndian32(600000) + LittleEndian32(test.timeoutMs);
    // The start of a frame that never completes does not keep the check from running.
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(),
                             FrameBytes(wire::KeepAliveConfigType(), settings) + "QRV"));
    ASSERT_TRUE(sink->WaitForClosed());
    const std::string id = accepted.connection->ConnectionId().ToString();
    const auto expired =
        capture.store().Matching("Keep Alive on connection expired - Connection ID " + id +
                                 ". Error: 0. Keepalive: " + std::to_string(test.timeoutMs));
    ASSERT_EQ(expired.size(), 1u);
    const auto warned = capture.store().Matching(
        "Keep Alive on connection REACHED 15 SEC TIMEOUT, would have disconnected. Connection ID " +
        id + ". New keepalive: " + std::to_string(test.timeoutMs));
    EXPECT_EQ(warned.size(), test.warned ? 1u : 0u);
    EXPECT_TRUE(WaitForPeerClose(accepted.peer.get()));
    EXPECT_EQ(sink->ClosedCount(), 1u);
  }
  EXPECT_EQ(owner_.Deleted().size(), 2u);
}

TEST_F(ConnectionTest, KeepAliveWithoutTimeoutNeverExpires) {
  Accepted accepted = Accept(true, true, 2);
  const std::string settings = LittleEndian32(0) + LittleEndian32(0);
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), FrameBytes(wire::KeepAliveConfigType(), settings)));
  // Twenty pings take about a second: hundreds of silent waits.
  for (int ping = 0; ping < 20; ++ping) {
    ASSERT_EQ(ReceiveBytes(accepted.peer.get(), kPingBytes.size()), kPingBytes);
  }
  EXPECT_TRUE(accepted.connection->IsOpen());
  EXPECT_EQ(sink_->ClosedCount(), 0u);
}

TEST_F(ConnectionTest, PingsFromThePeerKeepTheConnectionOpen) {
  Accepted accepted = Accept(true, true, 2);
  // Expires after 300 silent waits (about 600 ms here) unless pinged; pings come about every
  // 50 ms.
  const std::string settings = LittleEndian32(0) + LittleEndian32(30000);
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), FrameBytes(wire::KeepAliveConfigType(), settings)));
  for (int ping = 0; ping < 20; ++ping) {
    ASSERT_EQ(ReceiveBytes(accepted.peer.get(), kPingBytes.size()), kPingBytes);
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), kPingBytes));
  }
  // Answering stops: the connection ends.
  EXPECT_TRUE(sink_->WaitForClosed());
}

// Traffic other than pings keeps the silent periods from running out but never clears their
// count: a peer that calls every 400 ms and never pings adds three or four counted periods per
// gap, so with a time-out of 1000 ms its connection ends after about three gaps.
TEST_F(ConnectionTest, CallsWithoutPingsDoNotClearTheSilence) {
  using std::chrono::milliseconds;
  Accepted accepted = Accept();
  const std::string settings = LittleEndian32(200) + LittleEndian32(1000);
  const auto start = SteadyClock::now();
  ASSERT_TRUE(SendAllBytes(accepted.peer.get(), FrameBytes(wire::KeepAliveConfigType(), settings)));
  // The peer keeps calling for 5 s: a connection that ends only once the calls stop has
  // treated them as pings.
  while (sink_->ClosedCount() == 0 && SteadyClock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(milliseconds(400));  // the peer's pace, not a wait for an event
    SendAllBytes(accepted.peer.get(), FrameBytes(kCallType, "call"));
  }
  ASSERT_TRUE(sink_->WaitForClosed());
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(4000));
  EXPECT_GE(sink_->MessageCount(), 1u);
}

// A new configuration, from the peer or from this end, takes effect at once: expiry does not
// wait for the timer set under the old one, a minute away.
TEST_F(ConnectionTest, ANewKeepAliveConfigurationTakesEffectAtOnce) {
  const std::string longSettings = LittleEndian32(60000) + LittleEndian32(60000);
  const std::string shortSettings = LittleEndian32(60000) + LittleEndian32(300);
  const struct {
    const char* name;
    bool fromPeer;
  } cases[] = {{"from the peer", true}, {"from this end", false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RefPtr<RecordingSink> sink(new RecordingSink());
    sink_ = sink;
    Accepted accepted = Accept();
    // Keep-alive runs under the long settings once the call after them is delivered.
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(),
                             FrameBytes(wire::KeepAliveConfigType(), longSettings) +
                                 FrameBytes(kCallType, "after")));
    ASSERT_TRUE(sink->WaitForMessages(1));
    if (test.fromPeer) {
      ASSERT_TRUE(SendAllBytes(accepted.peer.get(),
                               FrameBytes(wire::KeepAliveConfigType(), shortSettings)));
    } else {
      ASSERT_EQ(accepted.connection->SetKeepAlive(60000, 300), S_OK);
    }
    EXPECT_TRUE(sink->WaitForClosed());
  }
}

// The loop meets the peer's end as a look for its next byte would: the failure is reported
// with the texts of that look, for one byte, before the connection's own line.
TEST_F(ConnectionTest, APeersResetIsReportedAsTheLookForTheNextByte) {
  ScopedLogCapture capture;
  Accepted accepted = Accept();
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(accepted.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  accepted.peer.reset();
  ASSERT_TRUE(sink_->WaitForClosed());
  const std::string id = accepted.connection->ConnectionId().ToString();
  EXPECT_TRUE(capture.store().Contains("Socket recv error attempting to peek 1 bytes. Error: 104"));
  EXPECT_TRUE(capture.store().Contains("Socket error - Connection ID - " + id +
                                       " retval = -1 socket error = 104"));
  EXPECT_FALSE(capture.store().Contains("attempting to receive"));
}

}  // namespace
}  // namespace quorvel::test
