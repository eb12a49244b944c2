#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "ConnectionTestFixture.h"
#include "Event.h"

namespace quorvel::test {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

uint32_t PositionOf(IDataStream& stream) {
  uint32_t position = 0;
  stream.GetPosition(position);
  return position;
}

// Fills the connection's send buffer (and the peer's receive buffer) to the brim.
void FillSendBuffer(int socket) {
  const std::string block(64 * 1024, 'f');
  while (::send(socket, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

// Answers every message from within its delivery, on the loop, with a frame of the same
// bytes: to the delivering connection, or to another one when given.
class AnsweringSink : public INotificationSink, public IRefCountImpl {
 public:
  explicit AnsweringSink(uint32_t timeoutMs) : timeoutMs_(timeoutMs) {}
  // Before the first message.
  void AnswerTo(Connection* answered) { answered_ = answered; }

  Result OnDataReady(const UUID& /*connectionId*/, const UUID& /*messageType*/,
                     IDataStream* payload) override {
    Connection* const to = answered_ != nullptr ? answered_ : Connection::Dispatching();
    IDataStream* const streams[] = {payload};
    const Result result = to->WriteInLoop(to->ConnectionId(), kCallType, streams, 1, timeoutMs_);
    std::lock_guard<std::mutex> guard(lock_);
    results_.push_back(result);
    return S_OK;
  }
  Result OnEvent(const UUID& /*connectionId*/, uint32_t /*event*/) override { return S_OK; }

  std::vector<Result> Results() const {
    std::lock_guard<std::mutex> guard(lock_);
    return results_;
  }

 private:
  ~AnsweringSink() override = default;

  const uint32_t timeoutMs_;
  Connection* answered_ = nullptr;
  mutable std::mutex lock_;
  std::vector<Result> results_;
};

// Frames that arrive together are answered in one turn of the loop, whose answers wait for
// the turn's end; a write with a time limit must not take them for a full socket.
TEST_F(ConnectionTest, AnswersToFramesReadTogetherAllLeaveInOrder) {
  for (const uint32_t timeoutMs : {0u, 1000u}) {
    SCOPED_TRACE(timeoutMs);
    RefPtr<AnsweringSink> answering(new AnsweringSink(timeoutMs));
    Accepted accepted = Accept(true, true, 0, answering.get());
    const std::string frames =
        FrameBytes(kCallType, "one") + FrameBytes(kCallType, "two") + FrameBytes(kCallType, "six");
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), frames));
    EXPECT_EQ(ReceiveBytes(accepted.peer.get(), frames.size()), frames);
    EXPECT_EQ(answering->Results(), (std::vector<Result>{S_OK, S_OK, S_OK}));
  }
}

// The loop writes to one connection while delivering another's message, and the first
// connection's peer has closed its side in the same turn: the frame leaves before the end.
TEST_F(ConnectionTest, AFrameWaitingForTheTurnsEndLeavesBeforeAnEndInThatTurn) {
  // Built in this order, so that the loop watches the asking connection before the answered
  // one also when it starts watching them only after the holder's delivery below.
  Accepted holder = Accept();
  RefPtr<AnsweringSink> answering(new AnsweringSink(0));
  Accepted asking = Accept(true, true, 0, answering.get());
  Accepted answered = Accept();
  answering->AnswerTo(answered.connection.get());
  // The holder's delivery keeps the loop busy while the other two become ready, the asking
  // one first: they come out of the loop's next wait together, in that order.
  sink_->SetGate(false);
  ASSERT_TRUE(SendAllBytes(holder.peer.get(), FrameBytes(kCallType, "hold")));
  ASSERT_TRUE(sink_->WaitForMessages(1));
  ASSERT_TRUE(SendAllBytes(asking.peer.get(), FrameBytes(kCallType, "ask")));
  ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(asking.socket) > 0; }));
  ASSERT_EQ(::shutdown(answered.peer.get(), SHUT_WR), 0);
  ASSERT_TRUE(WaitUntil([&] {
    pollfd closed{answered.socket, POLLRDHUP, 0};
    return ::poll(&closed, 1, 0) == 1 && (closed.revents & POLLRDHUP) != 0;
  }));
  sink_->SetGate(true);

  EXPECT_EQ(ReceiveBytes(answered.peer.get(), wire::kFrameHeaderSize + 3),
            FrameBytes(kCallType, "ask"));
  EXPECT_TRUE(WaitForPeerClose(answered.peer.get()));
  EXPECT_EQ(answering->Results(), (std::vector<Result>{S_OK}));
}

// Bytes written straight onto the socket until it takes no more; answers how many.
size_t FillSendBufferCounting(int socket) {
  const std::string block(64 * 1024, 'f');
  size_t written = 0;
  for (;;) {
    const ssize_t sent = ::send(socket, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return written;
    written += static_cast<size_t>(sent);
  }
}

// Answers a message, from within its delivery, with three frames held for the turn's end, then
// looks at the connection's state the way a caller would in the same turn.
class HoldingThenLookingSink : public INotificationSink, public IRefCountImpl {
 public:
  enum class Look { ReadinessCheck, WriteWithATimeLimit };
  explicit HoldingThenLookingSink(Look look) : look_(look) {}

  Result OnDataReady(const UUID& /*connectionId*/, const UUID& /*messageType*/,
                     IDataStream* /*payload*/) override {
    Connection* const to = Connection::Dispatching();
    for (char fill : {'a', 'b', 'c'}) {
      RefPtr<IDataStream> reply = StreamOf(std::string(kReplySize, fill));
      IDataStream* const streams[] = {reply.get()};
      to->WriteInLoop(to->ConnectionId(), kCallType, streams, 1, 0);
    }
    if (look_ == Look::ReadinessCheck) {
      to->ReadyForWrite();
    } else {
      RefPtr<IDataStream> more = StreamOf("more");
      IDataStream* const streams[] = {more.get()};
      to->WriteInLoop(to->ConnectionId(), kCallType, streams, 1, 1000);
    }
    answered_.store(true);
    return S_OK;
  }
  Result OnEvent(const UUID& /*connectionId*/, uint32_t /*event*/) override { return S_OK; }
  bool Answered() const { return answered_.load(); }

  static constexpr size_t kReplySize = 16 * 1024;

 private:
  ~HoldingThenLookingSink() override = default;
  const Look look_;
  std::atomic<bool> answered_{false};
};

// Frames held for the turn's end are sent early, and only partly, when the same turn looks at
// the full socket; what is left still leaves as soon as the peer reads, without waiting for
// some later write.
TEST_F(ConnectionTest, HeldFramesSentEarlyIntoAFullSocketStillLeaveWhole) {
  const struct {
    const char* name;
    HoldingThenLookingSink::Look look;
  } cases[] = {{"readiness check", HoldingThenLookingSink::Look::ReadinessCheck},
               {"write with a time limit", HoldingThenLookingSink::Look::WriteWithATimeLimit}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RefPtr<HoldingThenLookingSink> holding(new HoldingThenLookingSink(test.look));
    Accepted accepted = Accept(true, true, 0, holding.get());
    const size_t filled = FillSendBufferCounting(accepted.socket);
    ASSERT_TRUE(SendAllBytes(accepted.peer.get(), FrameBytes(kCallType, "ask")));
    ASSERT_TRUE(WaitUntil([&] { return holding->Answered(); }));

    std::string expected;
    for (char fill : {'a', 'b', 'c'}) {
      expected += FrameBytes(kCallType, std::string(HoldingThenLookingSink::kReplySize, fill));
    }
    ASSERT_EQ(ReceiveBytes(accepted.peer.get(), filled).size(), filled);
    EXPECT_EQ(ReceiveBytes(accepted.peer.get(), expected.size(), std::chrono::seconds(1)),
              expected);
    // Closed from here, where the test wrote onto its socket, before the peer goes.
    accepted.connection.reset();
  }
}

TEST_F(ConnectionTest, WriteSendsTheHeaderThenTheStreamsFromTheirReadPositions) {
  Accepted accepted = Accept();
  const UUID& id = accepted.connection->ConnectionId();
  EXPECT_EQ(accepted.connection->WriteAndWait(id, wire::KeepAlivePingType(), nullptr, 0, 0), S_OK);
  EXPECT_EQ(ReceiveBytes(accepted.peer.get(), wire::kFrameHeaderSize),
            FrameBytes(wire::KeepAlivePingType(), ""));

  RefPtr<IDataStream> first = StreamOf("xx0123456789");
  uint32_t skipped = 0;
  char skip[2];
  first->ReadBytes(skip, 2, skipped);
  RefPtr<IDataStream> empty = StreamOf("");
  RefPtr<IDataStream> last = StreamOf("abcde");
  IDataStream* const streams[] = {first.get(), empty.get(), last.get()};
  EXPECT_EQ(accepted.connection->WriteAndWait(id, kCallType, streams, 3, 1000), S_OK);
  EXPECT_EQ(ReceiveBytes(accepted.peer.get(), wire::kFrameHeaderSize + 15),
            FrameBytes(kCallType, "0123456789abcde"));
  EXPECT_EQ(PositionOf(*first), 2u);
  EXPECT_EQ(PositionOf(*last), 0u);
}

TEST_F(ConnectionTest, WriteRefusesABodyAboveOneHundredMebibytes) {
  ScopedLogCapture capture;
  Accepted accepted = Accept();
  RefPtr<IDataStream> large = StreamOf(std::string(wire::kMaxMessageSize, 'l'));
  RefPtr<IDataStream> one = StreamOf("1");
  IDataStream* const streams[] = {large.get(), one.get()};
  const UUID& id = accepted.connection->ConnectionId();
  EXPECT_EQ(accepted.connection->WriteAndWait(id, kCallType, streams, 2, 0), E_FAILED);
  EXPECT_TRUE(capture.store().Contains("Message exceeded max message size."));
  // Nothing of the refused frame went out: the next frame is the first thing the peer sees.
  IDataStream* const small[] = {one.get()};
  EXPECT_EQ(accepted.connection->WriteAndWait(id, kCallType, small, 1, 0), S_OK);
  EXPECT_EQ(ReceiveBytes(accepted.peer.get(), wire::kFrameHeaderSize + 1),
            FrameBytes(kCallType, "1"));
}

TEST_F(ConnectionTest, LargestFrameTravelsBetweenTwoConnections) {
  Joined joined = Join();
  std::string body(wire::kMaxMessageSize, 'b');
  body.replace(body.size() - 3, 3, "end");
  RefPtr<IDataStream> stream = StreamOf(body);
  IDataStream* const streams[] = {stream.get()};
  EXPECT_EQ(
      joined.connecting->WriteAndWait(joined.connecting->ConnectionId(), kCallType, streams, 1, 0),
      S_OK);
  ASSERT_TRUE(sink_->WaitForMessages(1));
  EXPECT_TRUE(sink_->Messages()[0].Bytes() == body);
}

TEST_F(ConnectionTest, WriteTextPrefixesTheTextOnlyWithTheTransportHeader) {
  struct Case {
    bool header;
    std::string expected;
  };
  const Case cases[] = {{true, "QRVMSG:hi;"}, {false, "hi;"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.header);
    Accepted accepted = Accept(false, test.header);
    RefPtr<IDataStream> text = StreamOf("hi;");
    EXPECT_EQ(accepted.connection->WriteText(accepted.connection->ConnectionId(), text.get(), 100),
              S_OK);
    EXPECT_EQ(ReceiveBytes(accepted.peer.get(), test.expected.size()), test.expected);
  }
}

TEST_F(ConnectionTest, FullSendBufferIsNotReadyAndTimesOutWrites) {
  ScopedLogCapture capture;
  Accepted accepted = Accept();
  EXPECT_TRUE(accepted.connection->ReadyForWrite());
  FillSendBuffer(accepted.socket);
  const auto start = SteadyClock::now();
  EXPECT_FALSE(accepted.connection->ReadyForWrite());
  EXPECT_LT(SteadyClock::now() - start, milliseconds(500));

  const UUID& id = accepted.connection->ConnectionId();
  EXPECT_EQ(accepted.connection->WriteAndWait(id, kCallType, nullptr, 0, 50), E_NOTWRITABLE);
  RefPtr<IDataStream> text = StreamOf("t;");
  EXPECT_EQ(accepted.connection->WriteText(id, text.get(), 50), E_NOTWRITABLE);
  // A plain time-out is no failure worth a line.
  EXPECT_FALSE(capture.store().Contains("Socket error:"));
  EXPECT_FALSE(capture.store().Contains("Socket write failure"));
}

TEST_F(ConnectionTest, WriteToAClosedConnectionFails) {
  ScopedLogCapture capture;
  Accepted accepted = Accept();
  accepted.peer.reset();
  ASSERT_TRUE(sink_->WaitForClosed());
  const UUID& id = accepted.connection->ConnectionId();
  EXPECT_EQ(accepted.connection->WriteAndWait(id, kCallType, nullptr, 0, 0), E_WRITEFAILED);
  // Nothing of the header went out: both lines are written.
  EXPECT_TRUE(capture.store().Contains(
      "Socket write failure while sending header - Connection ID - " + id.ToString()));
  EXPECT_TRUE(capture.store().Contains("Socket write failure - Connection ID - " + id.ToString()));
  RefPtr<IDataStream> text = StreamOf("t;");
  EXPECT_EQ(accepted.connection->WriteText(id, text.get(), 0), E_WRITEFAILED);
}

TEST_F(ConnectionTest, DscpMarksTheConnectionSocket) {
  Accepted accepted = Accept();
  EXPECT_EQ(accepted.connection->SetConnectionSocketDscp(46), S_OK);
  int typeOfService = 0;
  socklen_t length = sizeof typeOfService;
  ASSERT_EQ(::getsockopt(accepted.socket, IPPROTO_IP, IP_TOS, &typeOfService, &length), 0);
  EXPECT_EQ(typeOfService, 46 << 2);
  EXPECT_EQ(accepted.connection->SetConnectionSocketDscp(64), E_FAILED);
  accepted.peer.reset();
  ASSERT_TRUE(sink_->WaitForClosed());
  EXPECT_EQ(accepted.connection->SetConnectionSocketDscp(46), E_WRITEFAILED);
}

// Frames written by several threads at once arrive whole, each body intact, even when the
// socket takes only part of a frame at a time.
TEST_F(ConnectionTest, ConcurrentWritersNeverInterleaveFrames) {
  Joined joined = Join();
  const int small = 8192;
  ::setsockopt(joined.acceptingSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr int kWriters = 3;
  constexpr int kFrames = 10;
  std::vector<std::future<bool>> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.push_back(std::async(std::launch::async, [&, writer] {
      bool allSent = true;
      for (int frame = 0; frame < kFrames; ++frame) {
        // Large frames go out as a header and a body; small ones in one piece.
        const size_t size = frame % 2 == 0 ? 200 * 1024 : 1000;
        RefPtr<IDataStream> body = StreamOf(std::string(size, static_cast<char>('A' + writer)));
        IDataStream* const streams[] = {body.get()};
        allSent &= joined.accepting->WriteAndWait(joined.accepting->ConnectionId(), kCallType,
                                                  streams, 1, 0) == S_OK;
      }
      return allSent;
    }));
  }
  for (auto& writer : writers) EXPECT_TRUE(writer.get());
  ASSERT_TRUE(peerSink_->WaitForMessages(kWriters * kFrames));
  int perWriter[kWriters] = {};
  for (const auto& message : peerSink_->Messages()) {
    const std::string body = message.Bytes();
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
    ++perWriter[body[0] - 'A'];
  }
  for (int count : perWriter) EXPECT_EQ(count, kFrames);
}

class ConnectionTlsTest : public ConnectionTest {
 protected:
  SslContextPtr serverTls_ = MakeTls12ServerContext();
  SslContextPtr clientTls_ = MakeTls12ClientContext();
};

TEST_F(ConnectionTlsTest, FramesTravelBothWays) {
  Joined joined = Join(serverTls_.get(), clientTls_.get());
  EXPECT_EQ(joined.connecting->ConnectionId(), joined.accepting->ConnectionId());
  RefPtr<IDataStream> request = StreamOf("request");
  IDataStream* const up[] = {request.get()};
  EXPECT_EQ(joined.connecting->WriteAndWait(joined.connecting->ConnectionId(), kCallType, up, 1, 0),
            S_OK);
  RefPtr<IDataStream> reply = StreamOf(std::string(100000, 'r'));
  IDataStream* const down[] = {reply.get()};
  EXPECT_EQ(joined.accepting->WriteAndWait(joined.accepting->ConnectionId(), kCallType, down, 1, 0),
            S_OK);
  ASSERT_TRUE(sink_->WaitForMessages(1));
  ASSERT_TRUE(peerSink_->WaitForMessages(1));
  EXPECT_EQ(sink_->Messages()[0].Bytes(), "request");
  EXPECT_EQ(peerSink_->Messages()[0].Bytes(), std::string(100000, 'r'));
  // Both ends keep pinging each other over TLS once keep-alive is on.
  EXPECT_EQ(joined.connecting->SetKeepAlive(100, 10000), S_OK);
  joined.accepting.reset();
  EXPECT_TRUE(peerSink_->WaitForClosed());
}

// Each small frame travels as a TLS record of its own and is read one record per receive: a
// burst of them takes more receives than the loop gives one socket per report, and what is
// left is read on the following turns.
TEST_F(ConnectionTlsTest, BurstLongerThanOneTurnOfReceivesIsReadToTheEnd) {
  Joined joined = Join(serverTls_.get(), clientTls_.get());
  const auto writeFrame = [&](const std::string& text) {
    RefPtr<IDataStream> body = StreamOf(text);
    IDataStream* const streams[] = {body.get()};
    return joined.connecting->WriteAndWait(joined.connecting->ConnectionId(), kCallType, streams, 1,
                                           0);
  };
  // The first frame's delivery holds the loop while the burst arrives.
  sink_->SetGate(false);
  ASSERT_EQ(writeFrame("hold"), S_OK);
  ASSERT_TRUE(sink_->WaitForMessages(1));
  constexpr int kBurst = 100;
  for (int frame = 0; frame < kBurst; ++frame) {
    ASSERT_EQ(writeFrame("burst " + std::to_string(frame)), S_OK);
  }
  ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(joined.acceptingSocket) > 0; }));
  sink_->SetGate(true);
  ASSERT_TRUE(sink_->WaitForMessages(1 + kBurst));
  const auto messages = sink_->Messages();
  for (int frame = 0; frame < kBurst; ++frame) {
    EXPECT_EQ(messages[1 + frame].Bytes(), "burst " + std::to_string(frame));
  }
}

// The loop gives one socket at most 16 receives per report. A TLS record that the last of them
// cannot take whole leaves decrypted bytes in the session, which the socket will not report
// again: they are read at the turn's end. A connection let go during that turn leaves its loop
// before it is closed and freed, and from then on nothing reads or delivers for it.
TEST_F(ConnectionTlsTest, DecryptedBytesLeftAtTheTurnsEndAreNotReadOnceTheConnectionIsLetGo) {
  // A loop of its own: the connection's leave is the only task that can be queued on it.
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  SocketPair pair = ConnectedLoopbackPair();
  const int acceptingSocket = pair.accepted.get();
  RefPtr<Connection> connection(new Connection(&owner_, sink_.get(), true, true));
  connection->SetEventLoop(&loop);
  auto accepting = std::async(std::launch::async, [&] {
    return connection->Initialize(pair.accepted.release(), serverTls_.get(), true);
  });
  ASSERT_EQ(ReceiveBytes(pair.connecting.get(), wire::kHandshakeSize).size(), wire::kHandshakeSize);
  const std::unique_ptr<SSL, decltype(&SSL_free)> peer(SSL_new(clientTls_.get()), &SSL_free);
  ASSERT_NE(peer, nullptr);
  SSL_set_fd(peer.get(), pair.connecting.get());
  ASSERT_EQ(SSL_connect(peer.get()), 1);
  ASSERT_EQ(accepting.get(), S_OK);
  // From here the peer seals its records into memory, so that their size is known.
  BIO* const sealed = BIO_new(BIO_s_mem());
  ASSERT_NE(sealed, nullptr);
  SSL_set0_wbio(peer.get(), sealed);
  const auto seal = [&](const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies) {
      // One record per frame.
      const std::string frame = FrameBytes(kCallType, body);
      EXPECT_EQ(SSL_write(peer.get(), frame.data(), static_cast<int>(frame.size())),
                static_cast<int>(frame.size()));
    }
    std::string records(static_cast<size_t>(BIO_pending(sealed)), '\0');
    EXPECT_EQ(BIO_read(sealed, records.data(), static_cast<int>(records.size())),
              static_cast<int>(records.size()));
    return records;
  };

  // The first record's delivery, the first receive of a report, holds the loop while fifteen
  // more records arrive: fourteen small ones, then one larger than a new connection's 4-KiB
  // receive buffer, whose last bytes the 16th receive leaves in the session.
  std::vector<std::string> delivered{"first"};
  for (int message = 2; message <= 15; ++message) {
    delivered.push_back("message " + std::to_string(message));
  }
  std::vector<std::string> burst(delivered.begin() + 1, delivered.end());
  burst.push_back(std::string(5000, 'x'));
  sink_->SetGate(false);
  EXPECT_TRUE(SendAllBytes(pair.connecting.get(), seal({delivered[0]})));
  EXPECT_TRUE(sink_->WaitForMessages(1));
  const std::string burstRecords = seal(burst);
  EXPECT_TRUE(SendAllBytes(pair.connecting.get(), burstRecords));
  EXPECT_TRUE(WaitUntil(
      [&] { return UnreadBytes(acceptingSocket) >= static_cast<int>(burstRecords.size()); }));
  // The releasing thread lets the loop run what it still holds once the connection has left
  // it, before the connection closes: anything run then for the connection finds it open.
  connection->SetLeftLoopHookForTesting([&loop] {
    const auto ran = std::make_shared<Event>(true);
    if (loop.Post([ran] { ran->Set(); })) ran->Wait(10000);
  });
  // Let go on another thread while the loop is still in that report: the leave is queued
  // behind the report and runs in the same turn, before the turn's end.
  auto letGo = std::async(std::launch::async, [&] { connection.reset(); });
  EXPECT_TRUE(WaitUntil([&] { return loop.HasQueuedTasksForTesting(); }));
  sink_->SetGate(true);
  ASSERT_EQ(letGo.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The report delivered the fifteen whole records; the half-read one was never read on.
  const auto messages = sink_->Messages();
  ASSERT_EQ(messages.size(), delivered.size())
      << "a message was delivered after the connection left its loop";
  for (size_t message = 0; message < delivered.size(); ++message) {
    EXPECT_EQ(messages[message].Bytes(), delivered[message]);
  }
  EXPECT_EQ(sink_->ClosedCount(), 1u);
}

// A writer stuck on a peer that reads slowly does not hold the reader of the same TLS
// connection, and the reader waiting for data does not hold the writer.
TEST_F(ConnectionTlsTest, SlowReaderAndWriterMakeProgressTogether) {
  Joined joined = Join(serverTls_.get(), clientTls_.get());
  // The accepting side's deliveries stall, so its loop is a slow reader; a fixed
  // receive buffer keeps the kernel from soaking up what the writer sends.
  const int small = 64 * 1024;
  ::setsockopt(joined.acceptingSocket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sink_->SetGate(false);
  std::atomic<bool> writerDone{false};
  auto writer = std::async(std::launch::async, [&] {
    RefPtr<IDataStream> body = StreamOf(std::string(1024 * 1024, 'w'));
    IDataStream* const streams[] = {body.get()};
    bool allSent = true;
    for (int frame = 0; frame < 16; ++frame) {
      allSent &= joined.connecting->WriteAndWait(joined.connecting->ConnectionId(), kCallType,
                                                 streams, 1, 0) == S_OK;
    }
    writerDone = true;
    return allSent;
  });
  // While the writer waits for room, the stalled side still writes and the writer's side
  // still reads, on the same TLS session.
  for (int message = 0; message < 5; ++message) {
    RefPtr<IDataStream> body = StreamOf("small " + std::to_string(message));
    IDataStream* const streams[] = {body.get()};
    EXPECT_EQ(
        joined.accepting->WriteAndWait(joined.accepting->ConnectionId(), kCallType, streams, 1, 0),
        S_OK);
  }
  ASSERT_TRUE(peerSink_->WaitForMessages(5));
  EXPECT_FALSE(writerDone.load());
  sink_->SetGate(true);
  EXPECT_TRUE(writer.get());
  ASSERT_TRUE(sink_->WaitForMessages(16));
}

TEST_F(ConnectionTlsTest, ConnectingSideGivesUpOnASilentTlsPeer) {
  ScopedLogCapture capture;
  const auto start = SteadyClock::now();
  Connected connected =
      Connect(HandshakeBytes("0002", UUID::Generate(), std::string("\x01\x01", 2)), 500,
              clientTls_.get());
  EXPECT_EQ(connected.result, E_FAILED);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(capture.store().Contains(
      "Unable to complete SSL handshake, closing socket. Error: 2."));
  EXPECT_FALSE(connected.connection->IsOpen());
  EXPECT_EQ(sink_->ClosedCount(), 0u);
}

TEST_F(ConnectionTlsTest, AcceptingSideFailsAHandshakeThatGoesWrongOrSilent) {
  struct Case {
    const char* name;
    std::string sent;
    const char* logged;
  };
  const Case cases[] = {
      {"not TLS", std::string(64, 'x'), "error:"},
      {"silent peer", "", "SSL_accept failed. Error: 2"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RefPtr<RecordingSink> sink(new RecordingSink());
    sink_ = sink;
    ScopedLogCapture capture;
    SocketPair pair = ConnectedLoopbackPair();
    ASSERT_TRUE(SendAllBytes(pair.connecting.get(), test.sent));
    RefPtr<Connection> connection(new Connection(&owner_, sink_.get(), true, true));
    const auto start = SteadyClock::now();
    EXPECT_EQ(connection->Initialize(pair.accepted.release(), serverTls_.get(), true), E_FAILED);
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(8));
    const auto lines = capture.store().Matching(test.logged);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().text.find("RETURN Result: 0x80000000"), std::string::npos);
    EXPECT_EQ(sink->ClosedCount(), 1u);
    EXPECT_EQ(owner_.Deleted().back(), connection->ConnectionId());
    EXPECT_TRUE(WaitForPeerClose(pair.connecting.get()));
  }
}

// A peer that ends its TLS session cleanly is met as a look for the next byte meets it.
TEST_F(ConnectionTlsTest, APeersCleanTlsShutdownIsReportedAsTheLookForTheNextByte) {
  ScopedLogCapture capture;
  SocketPair pair = ConnectedLoopbackPair();
  RefPtr<Connection> connection(new Connection(&owner_, sink_.get(), true, true));
  auto accepting = std::async(std::launch::async, [&] {
    return connection->Initialize(pair.accepted.release(), serverTls_.get(), true);
  });
  ASSERT_EQ(ReceiveBytes(pair.connecting.get(), wire::kHandshakeSize).size(), wire::kHandshakeSize);
  SSL* const peer = SSL_new(clientTls_.get());
  ASSERT_NE(peer, nullptr);
  SSL_set_fd(peer, pair.connecting.get());
  ASSERT_EQ(SSL_connect(peer), 1);
  ASSERT_EQ(accepting.get(), S_OK);
  SSL_shutdown(peer);
  EXPECT_TRUE(sink_->WaitForClosed());
  EXPECT_TRUE(capture.store().Contains(
      "SSL_peek failed attempting to peek 1 bytes, connection was shutdown cleanly. Error: 6"));
  SSL_free(peer);
}

}  // namespace
}  // namespace quorvel::test
