#include "NetworkTransportImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogStore.h"
#include "NetworkLibraries.h"
#include "TestCertificate.h"
#include "TestSockets.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ScopedSocket;
using test::WaitUntil;

constexpr uint32_t kLoopback = 0x7F000001;
const UUID kPingType(0x11111111, 0x2222, 0x3333, 0x4444555566667777ull);
const UUID kPongType(0x88888888, 0x9999, 0xaaaa, 0xbbbbccccddddeeeeull);

// Records what a transport tells its users.
class RecordingSink : public ITransport::ITransportNotify, public IRefCountImpl {
 public:
  struct Message {
    UUID connectionId;
    UUID type;
    std::string body;
    std::thread::id thread;  // the one that delivered it
  };

  Result OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) override {
    std::string body;
    uint32_t length = 0;
    payload->GetRemaining(body, length);
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back({connectionId, messageType, body, std::this_thread::get_id()});
    journal_.emplace_back(connectionId, "message " + body);
    return S_OK;
  }

  Result OnEvent(const UUID& connectionId, uint32_t event) override {
    std::lock_guard<std::mutex> guard(lock_);
    events_.emplace_back(connectionId, event);
    journal_.emplace_back(connectionId, event == ConnectionOpened ? "opened" : "closed");
    return S_OK;
  }

  // Everything the connection's users were told, in the order they were told it.
  std::vector<std::string> JournalOf(const UUID& connectionId) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> entries;
    for (const auto& [id, entry] : journal_) {
      if (id == connectionId) entries.push_back(entry);
    }
    return entries;
  }

  int EventCount(const UUID& connectionId, uint32_t event) {
    std::lock_guard<std::mutex> guard(lock_);
    int count = 0;
    for (const auto& [id, seen] : events_) count += id == connectionId && seen == event ? 1 : 0;
    return count;
  }

  // The identifier of the first connection opened after `skip` earlier ones.
  bool OpenedConnection(UUID& connectionId, size_t skip = 0) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock_);
      size_t seen = 0;
      for (const auto& [id, event] : events_) {
        if (event == ConnectionOpened && seen++ == skip) {
          connectionId = id;
          return true;
        }
      }
      return false;
    });
  }

  std::vector<Message> MessagesOf(const UUID& connectionId) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Message> found;
    for (const auto& message : messages_) {
      if (message.connectionId == connectionId) found.push_back(message);
    }
    return found;
  }

  bool WaitForEvent(const UUID& connectionId, uint32_t event) {
    return WaitUntil([&] { return EventCount(connectionId, event) > 0; });
  }
  bool WaitForMessages(const UUID& connectionId, size_t count) {
    return WaitUntil([&] { return MessagesOf(connectionId).size() >= count; });
  }

 private:
  ~RecordingSink() override = default;

  std::mutex lock_;
  std::vector<std::pair<UUID, uint32_t>> events_;
  std::vector<Message> messages_;
  std::vector<std::pair<UUID, std::string>> journal_;
};

RefPtr<IDataStream> StreamOf(const std::string& bytes) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

Result WriteFrame(ITransport& transport, const UUID& connectionId, const UUID& type,
                  const std::string& body) {
  RefPtr<IDataStream> stream = StreamOf(body);
  IDataStream* streams[] = {stream.get()};
  return transport.Write(connectionId, type, streams, 1, 0);
}

bool PortIsFree(uint16_t port) {
  ScopedSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TlsSettings ServerTls(const std::string& cipherList = "") {
  const test::TestCertificate& certificate = test::SharedTestCertificate();
  return TlsSettings{true, cipherList, certificate.certificatePem, certificate.privateKeyPem};
}

RefPtr<NetworkTransportImpl> MakeServer(uint16_t port, const TlsSettings* tls = nullptr) {
  return RefPtr<NetworkTransportImpl>(new NetworkTransportImpl(0, port, true, true, tls));
}

// A server transport (two sinks, notifications on its own thread) and a client-only
// transport (one sink, data delivered on the connections' threads), both initialised.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(nullptr); }

  void Start(const TlsSettings* tls) {
    port_ = test::FreeTcpPort();
    server_ = MakeServer(port_, tls);
    ASSERT_EQ(server_->Initialize(true, true), S_OK);
    if (tls != nullptr) {
      ASSERT_EQ(server_->SetEncryptionEnabled(true), S_OK);
    }
    ASSERT_EQ(server_->AddNotify(serverSink_.get()), S_OK);
    ASSERT_EQ(server_->AddNotify(secondServerSink_.get()), S_OK);
    ASSERT_EQ(NetworkTransport::CreateInstance(0, 0, client_), S_OK);
    ASSERT_EQ(client_->Initialize(false, true), S_OK);
    ASSERT_EQ(client_->AddNotify(clientSink_.get()), S_OK);
  }

  // Opens a client connection to the server and waits until the server has announced it.
  UUID Open(size_t openedBefore = 0) {
    UUID connectionId;
    EXPECT_EQ(client_->OpenConnection(kLoopback, server_->Port(), connectionId, 5000), S_OK);
    UUID announced;
    EXPECT_TRUE(serverSink_->OpenedConnection(announced, openedBefore));
    EXPECT_EQ(announced, connectionId);
    return connectionId;
  }

  // Frames both ways: the server's two sinks and the client's sink each get theirs once.
  void Exchange(const UUID& connectionId, const std::string& tag) {
    const size_t serverBefore = serverSink_->MessagesOf(connectionId).size();
    const size_t clientBefore = clientSink_->MessagesOf(connectionId).size();
    ASSERT_EQ(WriteFrame(*client_, connectionId, kPingType, "ping " + tag), S_OK);
    ASSERT_EQ(WriteFrame(*server_, connectionId, kPongType, "pong " + tag), S_OK);
    for (RecordingSink* sink : {serverSink_.get(), secondServerSink_.get()}) {
      ASSERT_TRUE(sink->WaitForMessages(connectionId, serverBefore + 1));
      const auto received = sink->MessagesOf(connectionId);
      ASSERT_EQ(received.size(), serverBefore + 1);
      EXPECT_EQ(received.back().type, kPingType);
      EXPECT_EQ(received.back().body, "ping " + tag);
    }
    ASSERT_TRUE(clientSink_->WaitForMessages(connectionId, clientBefore + 1));
    const auto received = clientSink_->MessagesOf(connectionId);
    ASSERT_EQ(received.size(), clientBefore + 1);
    EXPECT_EQ(received.back().type, kPongType);
    EXPECT_EQ(received.back().body, "pong " + tag);
  }

  static uint32_t Statistics(ITransport& transport) {
    uint32_t count = 0xFFFFFFFF;
    EXPECT_EQ(transport.GetStatistics(count), S_OK);
    return count;
  }

  // Declared before the transports, so that they outlive the notification threads.
  RefPtr<RecordingSink> serverSink_{new RecordingSink()};
  RefPtr<RecordingSink> secondServerSink_{new RecordingSink()};
  RefPtr<RecordingSink> clientSink_{new RecordingSink()};
  uint16_t port_ = 0;
  RefPtr<NetworkTransportImpl> server_;
  RefPtr<ITransport> client_;
};

TEST_F(TransportTest, ExchangesFramesBothWaysAndClosesFromEitherSide) {
  struct Case {
    const char* name;
    bool closeFromServer;
  };
  const Case cases[] = {{"client closes", false}, {"server closes", true}};
  std::vector<UUID> closed;
  size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID connectionId = Open(opened++);
    Exchange(connectionId, "one");
    Exchange(connectionId, "two");
    EXPECT_EQ(Statistics(*server_), 1u);
    EXPECT_EQ(Statistics(*client_), 1u);

    uint32_t peer = 0;
    EXPECT_EQ(server_->GetPeerIpv4(connectionId, peer), S_OK);
    EXPECT_EQ(peer, kLoopback);
    peer = 0;
    EXPECT_EQ(client_->GetPeerIpv4(connectionId, peer), S_OK);
    EXPECT_EQ(peer, kLoopback);
    bool ready = false;
    EXPECT_EQ(server_->ConnectionReadyForWrite(connectionId, ready), S_OK);
    EXPECT_TRUE(ready);
    ready = false;
    EXPECT_EQ(client_->ConnectionReadyForWrite(connectionId, ready), S_OK);
    EXPECT_TRUE(ready);

    ITransport& closer = c.closeFromServer ? static_cast<ITransport&>(*server_) : *client_;
    EXPECT_EQ(closer.CloseConnection(connectionId), S_OK);
    EXPECT_TRUE(serverSink_->WaitForEvent(connectionId, ConnectionClosed));
    EXPECT_TRUE(secondServerSink_->WaitForEvent(connectionId, ConnectionClosed));
    EXPECT_TRUE(clientSink_->WaitForEvent(connectionId, ConnectionClosed));
    EXPECT_TRUE(WaitUntil([&] { return Statistics(*server_) == 0 && Statistics(*client_) == 0; }));
    closed.push_back(connectionId);
  }
  // Each connection was opened once and closed once on each side, however it ended.
  for (const UUID& connectionId : closed) {
    EXPECT_EQ(serverSink_->EventCount(connectionId, ConnectionOpened), 1);
    EXPECT_EQ(serverSink_->EventCount(connectionId, ConnectionClosed), 1);
    EXPECT_EQ(clientSink_->EventCount(connectionId, ConnectionClosed), 1);
  }
}

// Several connections at once, each sending many frames and then closing: every user sees,
// per connection, the opened event, every message in the order sent, then the closed event.
TEST_F(TransportTest, EachConnectionIsOpenedThenDeliversInOrderThenClosed) {
  constexpr size_t kConnections = 4;
  constexpr int kFrames = 40;
  std::vector<UUID> connections;
  for (size_t i = 0; i < kConnections; ++i) connections.push_back(Open(i));
  std::vector<std::thread> senders;
  for (const UUID& connectionId : connections) {
    senders.emplace_back([&, connectionId] {
      for (int n = 0; n < kFrames; ++n) {
        EXPECT_EQ(WriteFrame(*client_, connectionId, kPingType, std::to_string(n)), S_OK);
      }
      EXPECT_EQ(client_->CloseConnection(connectionId), S_OK);
    });
  }
  for (std::thread& sender : senders) sender.join();

  std::vector<std::string> expected{"opened"};
  for (int n = 0; n < kFrames; ++n) expected.push_back("message " + std::to_string(n));
  expected.emplace_back("closed");
  for (RecordingSink* sink : {serverSink_.get(), secondServerSink_.get()}) {
    for (const UUID& connectionId : connections) {
      ASSERT_TRUE(sink->WaitForEvent(connectionId, ConnectionClosed));
      EXPECT_EQ(sink->JournalOf(connectionId), expected);
    }
  }
}

// Frames written to one connection by several threads at once arrive whole: each body is
// one thread's, intact, and each thread's frames keep their order.
TEST_F(TransportTest, FramesWrittenFromManyThreadsNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kFrames = 50;
  const UUID connectionId = Open(0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Bodies of different sizes, up to several sends each, so that a torn frame shows.
      const std::string filler(static_cast<size_t>(20000 * (w + 1)), static_cast<char>('a' + w));
      for (int n = 0; n < kFrames; ++n) {
        const std::string body = std::to_string(w) + ":" + std::to_string(n) + ":" + filler;
        EXPECT_EQ(WriteFrame(*server_, connectionId, kPongType, body), S_OK);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(clientSink_->WaitForMessages(connectionId, kWriters * kFrames));

  std::vector<int> next(kWriters, 0);
  for (const auto& message : clientSink_->MessagesOf(connectionId)) {
    const size_t first = message.body.find(':');
    const size_t second = message.body.find(':', first + 1);
    ASSERT_NE(second, std::string::npos);
    const int writer = std::stoi(message.body.substr(0, first));
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, kWriters);
    EXPECT_EQ(std::stoi(message.body.substr(first + 1, second - first - 1)), next[writer]++);
    const std::string filler = message.body.substr(second + 1);
    EXPECT_EQ(filler.size(), static_cast<size_t>(20000 * (writer + 1)));
    EXPECT_EQ(filler.find_first_not_of(static_cast<char>('a' + writer)), std::string::npos);
  }
  EXPECT_EQ(next, std::vector<int>(kWriters, kFrames));
}

// Connections run on the transports' loops: opening many adds no thread. (A thread per
// connection would add two per connection here, one on each side; the margin leaves room for
// a sanitizer's own threads.)
TEST_F(TransportTest, ThreadCountDoesNotGrowWithTheOpenConnections) {
  Exchange(Open(0), "first");
  const int threads = test::ThreadCount();
  constexpr size_t kMore = 40;
  std::vector<UUID> more;
  for (size_t i = 1; i <= kMore; ++i) more.push_back(Open(i));
  for (const UUID& connectionId : more) Exchange(connectionId, "more");
  EXPECT_LE(test::ThreadCount(), threads + 2);
  EXPECT_EQ(Statistics(*server_), kMore + 1);
}

// Answers every message whose body is "ask" with a large frame, from inside the delivery.
class AnsweringSink : public ITransport::ITransportNotify, public IRefCountImpl {
 public:
  AnsweringSink(ITransport& transport, size_t answerSize)
      : transport_(transport), answer_(answerSize, 'z') {}
  Result OnDataReady(UUID connectionId, UUID /*messageType*/, IDataStream* payload) override {
    std::string body;
    uint32_t length = 0;
    payload->GetRemaining(body, length);
    if (body == "ask") {
      results_.fetch_or(WriteFrame(transport_, connectionId, kPongType, answer_) == S_OK ? 0 : 1);
      // Last: the peer may have the answer, and the test may let this sink go, once counted.
      answered_.fetch_add(1);
    }
    return S_OK;
  }
  Result OnEvent(const UUID& /*connectionId*/, uint32_t /*event*/) override { return S_OK; }
  int Answered() const { return answered_.load(); }
  bool AllSent() const { return results_.load() == 0; }

 private:
  ~AnsweringSink() override = default;
  ITransport& transport_;
  const std::string answer_;
  std::atomic<int> answered_{0};
  std::atomic<int> results_{0};
};

std::string FrameOf(const UUID& type, const std::string& body) {
  RefPtr<IDataStream> header;
  CreateNetworkDataStream(header);
  header->WriteBytes(wire::kFrameMagic, wire::kFrameMagicSize);
  header->WriteUInt32(static_cast<uint32_t>(body.size()));
  type.Serialize(header.get());
  std::string bytes;
  uint32_t length = 0;
  header->GetRemaining(bytes, length);
  return bytes + body;
}

// Answers every message from inside its delivery, after closing the connection first when
// the message says "close", and keeps what each answer's write returned.
class ReplyingSink : public ITransport::ITransportNotify, public IRefCountImpl {
 public:
  explicit ReplyingSink(ITransport& transport) : transport_(transport) {}
  Result OnDataReady(UUID connectionId, UUID /*messageType*/, IDataStream* payload) override {
    std::string body;
    uint32_t length = 0;
    payload->GetRemaining(body, length);
    if (body == "close") transport_.CloseConnection(connectionId);
    const Result written = WriteFrame(transport_, connectionId, kPongType, "answer to " + body);
    std::lock_guard<std::mutex> guard(lock_);
    results_.push_back(written);
    return S_OK;
  }
  Result OnEvent(const UUID& /*connectionId*/, uint32_t event) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (event == ConnectionClosed) ++closed_;
    return S_OK;
  }
  std::vector<Result> Results() {
    std::lock_guard<std::mutex> guard(lock_);
    return results_;
  }
  int Closed() {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
  }

 private:
  ~ReplyingSink() override = default;
  ITransport& transport_;
  std::mutex lock_;
  std::vector<Result> results_;
  int closed_ = 0;
};

// An answer written during its own connection's delivery reaches the peer; once the
// connection has been closed (here by the sink itself, just before) it is refused as for
// any connection the transport no longer knows, and nothing more reaches the peer.
TEST_F(TransportTest, AnAnswerFromInsideADeliveryGoesOutUnlessItsConnectionWasClosed) {
  RefPtr<ReplyingSink> replying(new ReplyingSink(*server_));
  ASSERT_EQ(server_->AddNotify(replying.get()), S_OK);
  const UUID connectionId = Open();
  ASSERT_EQ(WriteFrame(*client_, connectionId, kPingType, "question"), S_OK);
  ASSERT_TRUE(clientSink_->WaitForMessages(connectionId, 1));
  EXPECT_EQ(clientSink_->MessagesOf(connectionId).back().body, "answer to question");

  ASSERT_EQ(WriteFrame(*client_, connectionId, kPingType, "close"), S_OK);
  ASSERT_TRUE(clientSink_->WaitForEvent(connectionId, ConnectionClosed));
  ASSERT_TRUE(WaitUntil([&] { return replying->Results().size() == 2; }));
  EXPECT_EQ(replying->Results(), (std::vector<Result>{S_OK, E_CONNECTIONNOTFOUND}));
  EXPECT_EQ(clientSink_->MessagesOf(connectionId).size(), 1u);
  // The server's notification thread still holds the sink until it has told it of the close.
  ASSERT_TRUE(WaitUntil([&] { return replying->Closed() == 1; }));
  EXPECT_EQ(server_->RemoveNotify(replying.get()), S_OK);
}

// A client that asks and asks but never reads the answers: once a mebibyte of answers waits
// for it, the server stops reading its questions (so that it cannot make the server hold its
// answers without bound), goes on serving every other connection (some of which share that
// loop), and takes the questions up again as the client reads.
TEST_F(TransportTest, APeerThatStopsReadingIsReadAgainOnceItCatchesUpAndHoldsUpNoOther) {
  RefPtr<AnsweringSink> answering(new AnsweringSink(*server_, 64 * 1024));
  ASSERT_EQ(server_->AddNotify(answering.get()), S_OK);
  ScopedSocket stalled = test::ConnectToLoopback(port_);
  ASSERT_TRUE(stalled);
  ASSERT_EQ(test::ReceiveBytes(stalled.get(), wire::kHandshakeSize).size(), wire::kHandshakeSize);
  constexpr int kQuestions = 400;  // 25 MiB of answers, far more than the socket buffers hold
  std::string questions;
  for (int n = 0; n < kQuestions; ++n) questions += FrameOf(kPingType, "ask");
  ASSERT_TRUE(test::SendAllBytes(stalled.get(), questions));
  for (size_t i = 1; i <= 4; ++i) Exchange(Open(i), "served meanwhile");
  // Nothing of the stalled client is read while its answers wait.
  EXPECT_FALSE(WaitUntil([&] { return answering->Answered() == kQuestions; },
                         std::chrono::seconds(2)));
  EXPECT_GE(TransportCounters::Read(server_->Counters()->readsPaused), 1u);

  const std::string answer = FrameOf(kPongType, std::string(64 * 1024, 'z'));
  for (int n = 0; n < kQuestions; ++n) {
    ASSERT_EQ(test::ReceiveBytes(stalled.get(), answer.size()), answer) << n;
  }
  // The last answer can arrive before its delivery has returned.
  EXPECT_TRUE(WaitUntil([&] { return answering->Answered() == kQuestions; }));
  EXPECT_TRUE(answering->AllSent());
  EXPECT_EQ(server_->RemoveNotify(answering.get()), S_OK);
}

// A connection whose peer has stopped reading says when it takes data again (at once when
// it already can); an unknown one refuses to.
TEST_F(TransportTest, AFullConnectionWakesItsWatcherOnceItTakesDataAgain) {
  ScopedSocket stalled = test::ConnectToLoopback(port_);
  ASSERT_TRUE(stalled);
  ASSERT_EQ(test::ReceiveBytes(stalled.get(), wire::kHandshakeSize).size(), wire::kHandshakeSize);
  UUID connectionId;
  ASSERT_TRUE(serverSink_->OpenedConnection(connectionId));
  // Small frames, each written only while the socket has room, so that no write waits.
  const std::string chunk(1024, 'f');
  bool ready = true;
  for (int n = 0; ready && n < 100000; ++n) {
    RefPtr<IDataStream> body = StreamOf(chunk);
    IDataStream* streams[] = {body.get()};
    const Result written = server_->Write(connectionId, kPongType, streams, 1, 1);
    ASSERT_TRUE(written == S_OK || written == E_NOTWRITABLE) << written;
    ASSERT_EQ(server_->ConnectionReadyForWrite(connectionId, ready), S_OK);
  }
  ASSERT_FALSE(ready);

  // Asked twice: the second wake replaces the first, which is never made.
  std::atomic<int> replacedWakes{0};
  std::atomic<int> wakes{0};
  ASSERT_EQ(server_->NotifyWhenWritable(connectionId, [&] { replacedWakes.fetch_add(1); }), S_OK);
  ASSERT_EQ(server_->NotifyWhenWritable(connectionId, [&] { wakes.fetch_add(1); }), S_OK);
  EXPECT_EQ(wakes.load() + replacedWakes.load(), 0);
  // The peer reads again.
  char buffer[65536];
  EXPECT_TRUE(WaitUntil([&] {
    ::recv(stalled.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return wakes.load() == 1;
  }));
  ASSERT_EQ(server_->ConnectionReadyForWrite(connectionId, ready), S_OK);
  EXPECT_TRUE(ready);
  EXPECT_EQ(replacedWakes.load(), 0);

  std::atomic<int> endWakes{0};
  ASSERT_EQ(server_->NotifyWhenWritable(connectionId, [&] { endWakes.fetch_add(1); }), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return endWakes.load() == 1; }));  // it had room already
  EXPECT_EQ(server_->NotifyWhenWritable(UUID::Generate(), [&] { wakes.fetch_add(1); }),
            E_CONNECTIONNOTFOUND);
  EXPECT_EQ(wakes.load(), 1);
}

// Many clients connecting and leaving at the same moment: every connection is announced and
// ends once, and none is left behind on either side.
TEST_F(TransportTest, ManyConnectionsOpenedAndClosedAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::mutex lock;
  std::vector<UUID> opened;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        UUID connectionId;
        ASSERT_EQ(client_->OpenConnection(kLoopback, port_, connectionId, 5000), S_OK);
        {
          std::lock_guard<std::mutex> guard(lock);
          opened.push_back(connectionId);
        }
        if (n % 2 == 0) {
          EXPECT_EQ(WriteFrame(*client_, connectionId, kPingType, "hello"), S_OK);
        }
        EXPECT_EQ(client_->CloseConnection(connectionId), S_OK);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(opened.size(), static_cast<size_t>(kThreads * kEach));
  for (const UUID& connectionId : opened) {
    EXPECT_TRUE(serverSink_->WaitForEvent(connectionId, ConnectionClosed));
    EXPECT_EQ(serverSink_->EventCount(connectionId, ConnectionOpened), 1);
    EXPECT_EQ(serverSink_->EventCount(connectionId, ConnectionClosed), 1);
    const auto journal = serverSink_->JournalOf(connectionId);
    EXPECT_EQ(journal.front(), "opened");
    EXPECT_EQ(journal.back(), "closed");
  }
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*server_) == 0 && Statistics(*client_) == 0; }));
}

TEST_F(TransportTest, UnknownConnectionsAreAnsweredWithoutFailing) {
  const UUID unknown = UUID::Generate();
  uint32_t peer = 0xFFFFFFFF;
  EXPECT_EQ(server_->GetPeerIpv4(unknown, peer), S_OK);
  EXPECT_EQ(peer, 0u);
  bool ready = true;
  EXPECT_EQ(server_->ConnectionReadyForWrite(unknown, ready), S_OK);
  EXPECT_FALSE(ready);
  EXPECT_EQ(WriteFrame(*server_, unknown, kPingType, "lost"), E_CONNECTIONNOTFOUND);
  EXPECT_EQ(server_->CloseConnection(unknown), S_OK);
  EXPECT_EQ(server_->CloseAllConnections(), S_OK);
  EXPECT_EQ(server_->BeginWrite(), S_OK);
  EXPECT_EQ(server_->EndWrite(), S_OK);
  RefPtr<IDataStream> stream;
  EXPECT_EQ(server_->CreateDataStream(stream), S_OK);
  EXPECT_FALSE(stream);
  EXPECT_EQ(Statistics(*server_), 0u);
}

TEST_F(TransportTest, ConnectionSettingsAndTextReachTheConnection) {
  const UUID connectionId = Open(0);
  EXPECT_EQ(server_->SetConnectionSocketDscp(connectionId, 46), S_OK);
  EXPECT_EQ(server_->SetConnectionSocketDscp(UUID::Generate(), 46), E_FAILED);
  EXPECT_EQ(client_->SetKeepAlive(connectionId, 200, 5000), S_OK);
  EXPECT_EQ(server_->SetIdleConnectionPurgeEnabled(true), S_OK);
  // A text frame is noise to a binary receiver, which finds the next frame after it.
  RefPtr<IDataStream> text = StreamOf("hello;");
  EXPECT_EQ(server_->WriteTextSynchronous(connectionId, text.get(), 0), S_OK);
  EXPECT_EQ(server_->WriteText(connectionId, text.get(), 0), S_OK);
  Exchange(connectionId, "after settings");
  EXPECT_EQ(Statistics(*server_), 1u);
}

TEST_F(TransportTest, CloseAllConnectionsEndsEveryConnection) {
  const UUID first = Open(0);
  const UUID second = Open(1);
  EXPECT_EQ(Statistics(*server_), 2u);
  EXPECT_EQ(server_->CloseAllConnections(), S_OK);
  for (const UUID& connectionId : {first, second}) {
    EXPECT_TRUE(clientSink_->WaitForEvent(connectionId, ConnectionClosed));
  }
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*server_) == 0 && Statistics(*client_) == 0; }));
}

TEST_F(TransportTest, ChangeListenerPortMovesToAFreePortAndKeepsTheOldOneWhenBusy) {
  const uint16_t oldPort = server_->Port();
  EXPECT_EQ(server_->ChangeListenerPort(0), S_OK);
  EXPECT_EQ(server_->Port(), oldPort);

  const uint16_t freePort = test::FreeTcpPort();
  ASSERT_EQ(server_->ChangeListenerPort(freePort), S_OK);
  EXPECT_EQ(server_->Port(), freePort);
  EXPECT_FALSE(test::ConnectToLoopback(oldPort));
  Exchange(Open(0), "moved");

  test::LoopbackListener busy;
  test::ScopedLogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->ChangeListenerPort(busy.port()), E_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(2500));
  EXPECT_TRUE(capture.store().Contains("Failed to bind socket. Error "));
  EXPECT_EQ(server_->Port(), freePort);
  Exchange(Open(1), "kept");
}

TEST_F(TransportTest, ReleaseListenerPortStopsListeningUntilThePortChanges) {
  EXPECT_EQ(server_->ReleaseListenerPort(), S_OK);
  EXPECT_TRUE(PortIsFree(port_));
  EXPECT_EQ(client_->ReleaseListenerPort(), S_OK);  // client-only: nothing to close

  const uint16_t newPort = test::FreeTcpPort();
  ASSERT_EQ(server_->ChangeListenerPort(newPort), S_OK);
  Exchange(Open(0), "listening again");
  // A client-only transport has no listener to serve a port.
  EXPECT_EQ(client_->ChangeListenerPort(test::FreeTcpPort()), E_FAILED);
}

TEST_F(TransportTest, DisabledListenerAcceptsNothingAndKeepsItsConnections) {
  const UUID kept = Open(0);
  ASSERT_EQ(server_->SetEnabled(false), S_OK);
  UUID refused;
  EXPECT_EQ(client_->OpenConnection(kLoopback, port_, refused, 1000), E_FAILED);
  Exchange(kept, "still open");
  EXPECT_EQ(Statistics(*server_), 1u);

  ASSERT_EQ(server_->SetEnabled(true), S_OK);
  UUID accepted;
  EXPECT_EQ(client_->OpenConnection(kLoopback, port_, accepted, 5000), S_OK);
  Exchange(accepted, "enabled again");
}

TEST_F(TransportTest, EveryOperationAfterFinalizeAnswersNotInitialized) {
  const UUID connectionId = Open(0);
  ASSERT_EQ(server_->Finalize(), S_OK);
  // The client side notices that the server has gone.
  EXPECT_TRUE(clientSink_->WaitForEvent(connectionId, ConnectionClosed));

  ITransport& t = *server_;
  RefPtr<IDataStream> text = StreamOf("text;");
  IDataStream* streams[] = {text.get()};
  RefPtr<IDataStream> out;
  uint32_t number = 0;
  bool flag = false;
  UUID id;
  const std::vector<std::pair<const char*, std::function<Result()>>> operations = {
      {"SetEnabled", [&] { return t.SetEnabled(true); }},
      {"ReleaseListenerPort", [&] { return t.ReleaseListenerPort(); }},
      {"ChangeListenerPort", [&] { return t.ChangeListenerPort(test::FreeTcpPort()); }},
      {"SetConnectionSocketDscp", [&] { return t.SetConnectionSocketDscp(connectionId, 46); }},
      {"Finalize", [&] { return t.Finalize(); }},
      {"SetEncryptionEnabled", [&] { return t.SetEncryptionEnabled(false); }},
      {"AddNotify", [&] { return t.AddNotify(serverSink_.get()); }},
      {"SetKeepAlive", [&] { return t.SetKeepAlive(connectionId, 1000, 5000); }},
      {"SetIdleConnectionPurgeEnabled", [&] { return t.SetIdleConnectionPurgeEnabled(true); }},
      {"OpenConnection", [&] { return t.OpenConnection(kLoopback, port_, id, 1000); }},
      {"CloseConnection", [&] { return t.CloseConnection(connectionId); }},
      {"CloseAllConnections", [&] { return t.CloseAllConnections(); }},
      {"GetPeerIpv4", [&] { return t.GetPeerIpv4(connectionId, number); }},
      {"BeginWrite", [&] { return t.BeginWrite(); }},
      {"EndWrite", [&] { return t.EndWrite(); }},
      {"ConnectionReadyForWrite", [&] { return t.ConnectionReadyForWrite(connectionId, flag); }},
      {"Write", [&] { return t.Write(connectionId, kPingType, streams, 1, 0); }},
      {"WriteText", [&] { return t.WriteText(connectionId, text.get(), 0); }},
      {"WriteTextSynchronous", [&] { return t.WriteTextSynchronous(connectionId, text.get(), 0); }},
      {"GetStatistics", [&] { return t.GetStatistics(number); }},
      {"CreateDataStream", [&] { return t.CreateDataStream(out); }},
  };
  test::ScopedLogCapture capture;
  for (const auto& [name, operation] : operations) {
    EXPECT_EQ(operation(), E_NOTINITIALIZED) << name;
  }
  EXPECT_TRUE(capture.store().Contains("Transport object is not initialized."));
  // Removing a sink and resolving names need no initialisation.
  EXPECT_EQ(t.RemoveNotify(serverSink_.get()), S_OK);
  uint32_t address = 0;
  EXPECT_EQ(t.GetHostIpv4("localhost", address), S_OK);
  EXPECT_EQ(address, kLoopback);

  // And it starts again.
  ASSERT_EQ(server_->Initialize(true, true), S_OK);
  ASSERT_EQ(server_->AddNotify(serverSink_.get()), S_OK);
  ASSERT_EQ(server_->AddNotify(secondServerSink_.get()), S_OK);
  Exchange(Open(1), "again");
}

TEST(NetworkTransportImplTest, InitializeTwiceAndEncryptionSettingsAreChecked) {
  RefPtr<NetworkTransportImpl> server = MakeServer(test::FreeTcpPort());
  EXPECT_EQ(server->SetEncryptionEnabled(true), E_NOTINITIALIZED);
  EXPECT_EQ(server->Finalize(), E_NOTINITIALIZED);
  ASSERT_EQ(server->Initialize(true, true), S_OK);
  EXPECT_EQ(server->Initialize(true, true), E_ALREADYINITIALIZED);
  EXPECT_EQ(server->SetEncryptionEnabled(true), E_FAILED);  // built without TLS settings
  EXPECT_EQ(server->Finalize(), S_OK);
}

TEST(NetworkTransportImplTest, ClientOnlyTransportNeverListens) {
  // Sanitizer runtimes start threads of their own, so this looks at sockets, not threads.
  const int descriptors = test::OpenDescriptorCount();
  const int listening = test::ListeningTcpSocketCount();
  RefPtr<ITransport> client;
  ASSERT_EQ(NetworkTransport::CreateInstance(0, 0, client), S_OK);
  ASSERT_EQ(client->Initialize(true, true), S_OK);
  // Its event loops' own descriptors, and no socket.
  const int clientDescriptors = test::OpenDescriptorCount() - descriptors;
  EXPECT_EQ(test::ListeningTcpSocketCount(), listening);

  // The same check sees a server's listening socket. The server shares the process's event
  // loops with the client, so all it adds is the socket and the wake-up descriptor of the
  // thread that listens on it.
  RefPtr<NetworkTransportImpl> server = MakeServer(test::FreeTcpPort());
  ASSERT_EQ(server->Initialize(true, true), S_OK);
  EXPECT_EQ(test::ListeningTcpSocketCount(), listening + 1);
  EXPECT_EQ(test::OpenDescriptorCount() - descriptors, clientDescriptors + 2);
}

TEST(NetworkTransportImplTest, FactoryMakesATransportWithoutTls) {
  RefPtr<ITransport> transport;
  ASSERT_EQ(NetworkTransport::CreateInstance(kLoopback, 0, transport), S_OK);
  ASSERT_TRUE(transport);
  ASSERT_EQ(transport->Initialize(true, true), S_OK);
  EXPECT_EQ(transport->SetEncryptionEnabled(true), E_FAILED);
}

TEST(NetworkTransportImplTest, BusyPortFailsInitializeAndLeavesNothingOpen) {
  test::LoopbackListener busy;
  const int descriptors = test::OpenDescriptorCount();
  const int threads = test::ThreadCount();
  RefPtr<NetworkTransportImpl> server = MakeServer(busy.port());
  test::ScopedLogCapture capture;
  EXPECT_EQ(server->Initialize(true, true), E_FAILED);
  const auto lines = capture.store().Matching("Failed to bind socket. Params: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find(FormatMessage(", 2, %d. Socket error %d", htons(busy.port()),
                                             EADDRINUSE)),
            std::string::npos)
      << lines[0].text;
  EXPECT_EQ(lines[0].function, "quorvel::NetworkTransportImpl::Initialize");
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
  // A joined thread can still be listed for a moment while the kernel finishes its exit.
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }))
      << test::ThreadCount() << " threads, " << threads << " before";
  EXPECT_EQ(server->Finalize(), E_NOTINITIALIZED);
}

// A PEM private key of another kind than RSA.
std::string EcPrivateKeyPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(NetworkTransportImplTest, BadTlsSettingsFailBeforeAnySocketExists) {
  const test::TestCertificate& good = test::SharedTestCertificate();
  const test::TestCertificate other = test::GenerateTestCertificate("other");
  struct Case {
    const char* name;
    TlsSettings settings;
    const char* message;
  };
  const Case cases[] = {
      {"empty key", {true, "", good.certificatePem, ""},
       "We must have valid certificate and private key parameters"},
      {"empty certificate", {true, "", "", good.privateKeyPem},
       "We must have valid certificate and private key parameters"},
      {"unknown cipher", {true, "NO-SUCH-CIPHER", good.certificatePem, good.privateKeyPem},
       "Failed to set cipher list"},
      {"certificate not PEM", {true, "", "not a certificate", good.privateKeyPem},
       "Unable to load cert"},
      {"key not PEM", {true, "", good.certificatePem, "not a key"}, "Unable to load pk"},
      {"key not RSA", {true, "", good.certificatePem, EcPrivateKeyPem()}, "Unable to load pk"},
      {"key of another certificate", {true, "", good.certificatePem, other.privateKeyPem},
       "Unable to load cert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = test::FreeTcpPort();
    const int descriptors = test::OpenDescriptorCount();
    const int threads = test::ThreadCount();
    const uint32_t socketUsers = NetworkLibraries::SocketSubsystemUsers();
    RefPtr<NetworkTransportImpl> server = MakeServer(port, &c.settings);
    test::ScopedLogCapture capture;
    EXPECT_EQ(server->Initialize(true, true), E_FAILED);
    const auto lines = capture.store().Matching(c.message);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].function, "quorvel::NetworkTransportImpl::Initialize");
    EXPECT_TRUE(PortIsFree(port));
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
    EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }))
        << test::ThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ(NetworkLibraries::SocketSubsystemUsers(), socketUsers);
  }
  // Without TLS enabled on a server the same settings are never looked at.
  TlsSettings disabled{false, "NO-SUCH-CIPHER", "", ""};
  RefPtr<NetworkTransportImpl> plain = MakeServer(test::FreeTcpPort(), &disabled);
  EXPECT_EQ(plain->Initialize(true, true), S_OK);
}

TEST(NetworkTransportImplTest, InitializeAndFinalizeManyTimesLeaveNoThreadOrDescriptor) {
  const TlsSettings tls = ServerTls();
  RefPtr<RecordingSink> sink(new RecordingSink());
  RefPtr<NetworkTransportImpl> server = MakeServer(test::FreeTcpPort(), &tls);
  RefPtr<ITransport> client;
  ASSERT_EQ(NetworkTransport::CreateInstance(0, 0, client), S_OK);

  // Two rounds first (one with a connection), so that whatever the process sets up once is
  // already there.
  auto round = [&](int index) {
    ASSERT_EQ(server->Initialize(index % 2 == 0, true), S_OK);
    ASSERT_EQ(server->SetEncryptionEnabled(index % 3 != 0), S_OK);
    ASSERT_EQ(server->AddNotify(sink.get()), S_OK);
    ASSERT_EQ(client->Initialize(true, true), S_OK);
    EXPECT_EQ(NetworkLibraries::SocketSubsystemUsers(), 2u);
    if (index % 2 == 1) {
      UUID connectionId;
      ASSERT_EQ(client->OpenConnection(kLoopback, server->Port(), connectionId, 5000), S_OK);
      EXPECT_TRUE(sink->WaitForEvent(connectionId, ConnectionOpened));
    }
    EXPECT_EQ(client->Finalize(), S_OK);
    EXPECT_EQ(server->Finalize(), S_OK);
    EXPECT_EQ(NetworkLibraries::SocketSubsystemUsers(), 0u);
  };
  round(0);
  round(1);
  const int descriptors = test::OpenDescriptorCount();
  const int threads = test::ThreadCount();
  for (int index = 2; index <= 13; ++index) {
    SCOPED_TRACE(index);
    round(index);
    ASSERT_EQ(test::ThreadCount(), threads);
    ASSERT_EQ(test::OpenDescriptorCount(), descriptors);
  }
}

// A thread about to wait for an answer reads the connection itself: what comes while it
// reads is delivered on it, and the loop reads again afterwards.
TEST_F(TransportTest, AThreadThatReadsItsConnectionGetsWhatComesMeanwhileAndTheLoopTheRest) {
  const UUID connectionId = Open();
  const auto gotFirst = [&] { return !clientSink_->MessagesOf(connectionId).empty(); };
  // Taken once the loop watches the connection and is not reading it at that moment.
  ASSERT_TRUE(WaitUntil([&] {
    return client_->ReadOnThisThread(
        connectionId,
        [&] {
          return WriteFrame(*server_, connectionId, kPongType, "first") == S_OK &&
                 WriteFrame(*server_, connectionId, kPongType, "second") == S_OK;
        },
        gotFirst, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }));
  ASSERT_EQ(WriteFrame(*server_, connectionId, kPongType, "third"), S_OK);
  ASSERT_TRUE(clientSink_->WaitForMessages(connectionId, 3));
  const auto received = clientSink_->MessagesOf(connectionId);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].body, "first");
  EXPECT_EQ(received[1].body, "second");
  EXPECT_EQ(received[2].body, "third");
  EXPECT_EQ(received[0].thread, std::this_thread::get_id());
  // "second" came with "first" or after it; "third" only once the loop read again.
  EXPECT_NE(received[2].thread, std::this_thread::get_id());
  Exchange(connectionId, "afterwards");
}

// The peer's end, met while a thread reads, ends the reading at once; the loop then ends the
// connection as it would have.
TEST_F(TransportTest, APeerThatLeavesWhileAThreadReadsEndsTheReadingAndTheConnection) {
  const UUID connectionId = Open();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(WaitUntil([&] {
    return client_->ReadOnThisThread(
        connectionId, [&] { return server_->CloseConnection(connectionId) == S_OK; },
        [] { return false; }, deadline);
  }));
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(clientSink_->WaitForEvent(connectionId, ConnectionClosed));
}

// Where the loop has more to do with the input than hand it up, it keeps the reading: the
// caller then sends and waits as usual.
TEST_F(TransportTest, ReadingOnTheCallersThreadIsRefusedWhereTheLoopMustRead) {
  const UUID connectionId = Open();
  const UUID watched = Open(1);
  ASSERT_EQ(client_->SetKeepAlive(watched, 100, 3000), S_OK);
  // Keep-alive runs at this end once the peer's answer to the settings is in.
  ASSERT_TRUE(WaitUntil([&] {
    return !client_->ReadOnThisThread(
        watched, [] { return false; }, [] { return true; },
        std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }));
  struct Case {
    const char* what;
    ITransport* transport;
    UUID connection;
  };
  const std::vector<Case> cases = {
      {"the accepting end", server_.get(), connectionId},
      {"a connection watched by keep-alive", client_.get(), watched},
      {"an unknown connection", client_.get(), UUID::Generate()},
  };
  for (const Case& c : cases) {
    bool sent = false;
    EXPECT_FALSE(c.transport->ReadOnThisThread(
        c.connection, [&] { return sent = true; }, [] { return true; },
        std::chrono::steady_clock::now() + std::chrono::seconds(10)))
        << c.what;
    EXPECT_FALSE(sent) << c.what;
  }
}

class TlsTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    tls_ = ServerTls("ECDHE-RSA-AES128-GCM-SHA256");
    Start(&tls_);
  }

  TlsSettings tls_;
};

// TLS clients that connect and then say nothing cost the server no thread each, and hold up
// nobody: their handshakes wait on the loops, and a client behind them is set up and answered.
TEST_F(TlsTransportTest, SilentTlsClientsTakeNoThreadsAndHoldUpNoOne) {
  Exchange(Open(0), "first");
  const int threads = test::ThreadCount();
  constexpr int kSilent = 100;
  std::vector<ScopedSocket> silent;
  for (int n = 0; n < kSilent; ++n) {
    silent.push_back(test::ConnectToLoopback(server_->Port()));
    ASSERT_TRUE(silent.back());
    // Past the listener once its handshake bytes arrive; its TLS handshake then waits.
    ASSERT_EQ(test::ReceiveBytes(silent.back().get(), wire::kHandshakeSize).size(),
              wire::kHandshakeSize);
  }
  EXPECT_LE(test::ThreadCount(), threads + 10);
  Exchange(Open(1), "served meanwhile");
}

TEST_F(TlsTransportTest, AnnouncesTlsAndExchangesFramesEndToEnd) {
  ScopedSocket raw = test::ConnectToLoopback(server_->Port());
  ASSERT_TRUE(raw);
  const std::string handshake = test::ReceiveBytes(raw.get(), wire::kHandshakeSize);
  ASSERT_EQ(handshake.size(), wire::kHandshakeSize);
  EXPECT_EQ(handshake.substr(0, 11), "QRVTRPT0002");
  EXPECT_EQ(handshake[47], 1);
  EXPECT_EQ(handshake[48], 1);  // TLS follows
  raw.reset();

  const UUID connectionId = Open(0);
  Exchange(connectionId, "over tls");
  // Encryption switched off affects only connections accepted afterwards.
  ASSERT_EQ(server_->SetEncryptionEnabled(false), S_OK);
  const UUID plain = Open(1);
  Exchange(plain, "in plain text");
  Exchange(connectionId, "still over tls");
}

TEST_F(TlsTransportTest, ATlsConnectionIsReadByItsLoopOnly) {
  const UUID connectionId = Open(0);
  bool sent = false;
  EXPECT_FALSE(client_->ReadOnThisThread(
      connectionId, [&] { return sent = true; }, [] { return true; },
      std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(sent);
  Exchange(connectionId, "read by the loop");
}

// A client that speaks TLS first: sends its hello on a plain connection and gives up.
void SendTlsHello(int socket) {
  test::SslContextPtr context = test::MakeTls12ClientContext();
  SSL* session = SSL_new(context.get());
  SSL_set_fd(session, socket);
  // The socket is blocking: this sends the hello, then waits for an answer that never
  // comes; the receive time-out ends the wait.
  timeval timeout{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  EXPECT_NE(SSL_connect(session), 1);
  SSL_free(session);
  ERR_clear_error();
}

// Each misbehaving client ends its own connection and holds up nobody else: a well-behaved
// client opens a connection and exchanges frames while the bad one is still there.
TEST_F(TlsTransportTest, MisbehavingClientsEndTheirConnectionsWithoutStallingOthers) {
  test::ScopedLogCapture capture;
  struct Case {
    const char* name;
    std::function<void(int)> behave;
  };
  const Case cases[] = {
      {"connects and sends nothing", [](int) {}},
      {"leaves during the handshake",
       [](int socket) {
         test::ReceiveBytes(socket, wire::kHandshakeSize);
         ::shutdown(socket, SHUT_RDWR);
       }},
      {"speaks plain text to a TLS listener",
       [](int socket) {
         test::ReceiveBytes(socket, wire::kHandshakeSize);
         test::SendAllBytes(socket, std::string("QRVMSG\0\0\0\0\0", 11) + std::string(16, 'x'));
       }},
  };
  size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.store().Clear();
    ScopedSocket bad = test::ConnectToLoopback(server_->Port());
    ASSERT_TRUE(bad);
    c.behave(bad.get());
    const auto start = std::chrono::steady_clock::now();
    Exchange(Open(opened++), c.name);
    // Well within the time a handshake is allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    EXPECT_TRUE(test::WaitForPeerClose(bad.get(), seconds(15)));
    EXPECT_TRUE(WaitUntil(
        [&] { return capture.store().Contains("Listener thread failed to initialize connection."); }));
    EXPECT_TRUE(WaitUntil([&] { return Statistics(*server_) == opened; }));
  }
}

TEST_F(TransportTest, MisbehavingClientsOfAPlainListenerEndOnlyTheirOwnConnections) {
  struct Case {
    const char* name;
    std::function<void(int)> behave;
  };
  const Case cases[] = {
      {"connects and sends nothing", [](int) {}},
      {"speaks TLS to a plain listener", [](int socket) { SendTlsHello(socket); }},
  };
  size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSocket bad = test::ConnectToLoopback(server_->Port());
    ASSERT_TRUE(bad);
    const std::string handshake = test::ReceiveBytes(bad.get(), wire::kHandshakeSize);
    ASSERT_EQ(handshake.size(), wire::kHandshakeSize);
    EXPECT_EQ(handshake[48], 0);  // no TLS on this listener
    const UUID badId(handshake.substr(wire::kHandshakeIdOffset, wire::kHandshakeIdSize));
    c.behave(bad.get());
    ++opened;  // the bad connection was announced too
    Exchange(Open(opened++), c.name);
    bad.reset();
    EXPECT_TRUE(serverSink_->WaitForEvent(badId, ConnectionClosed));
    EXPECT_EQ(serverSink_->EventCount(badId, ConnectionOpened), 1);
  }
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*server_) == 2; }));
}

// The listener waits for connections in long passes here: a connection arriving meanwhile is
// taken at once, and Finalize wakes the listener rather than sitting the pass out.
TEST(NetworkTransportImplTest, ListenerTakesConnectionsAtOnceAndStopsWithoutWaitingOutItsPass) {
  RefPtr<NetworkTransportImpl> server = MakeServer(test::FreeTcpPort());
  server->SetListenerWaitForTesting(60000);
  ASSERT_EQ(server->Initialize(true, true), S_OK);
  RefPtr<ITransport> client;
  ASSERT_EQ(NetworkTransport::CreateInstance(0, 0, client), S_OK);
  ASSERT_EQ(client->Initialize(false, true), S_OK);
  UUID connectionId;
  EXPECT_EQ(client->OpenConnection(kLoopback, server->Port(), connectionId, 5000), S_OK);
  auto finalized = std::async(std::launch::async, [&] { return server->Finalize(); });
  ASSERT_EQ(finalized.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(finalized.get(), S_OK);
  EXPECT_EQ(client->Finalize(), S_OK);
}

TEST(NetworkTransportImplTest, ConnectionTimerSummarisesEveryThousandAdmissions) {
  RefPtr<NetworkTransportImpl> server = MakeServer(test::FreeTcpPort());
  ASSERT_EQ(server->Initialize(true, true), S_OK);
  test::ScopedLogCapture capture;
  for (int visit = 0; visit < 1000; ++visit) {
    ScopedSocket client = test::ConnectToLoopback(server->Port());
    ASSERT_EQ(test::ReceiveBytes(client.get(), wire::kHandshakeSize).size(),
              wire::kHandshakeSize);
  }
  // The timer is shared by the whole process, so earlier admissions may have counted too:
  // any 1000 admissions in a row bring one summary.
  ASSERT_TRUE(WaitUntil([&] { return capture.store().Contains("Connection TImer "); }));
  const auto lines = capture.store().Matching("Connection TImer ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LevelInformation);
  EXPECT_NE(lines[0].text.find(" AVG - "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" MIN - "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" MAX"), std::string::npos) << lines[0].text;
}

TEST(NetworkTransportImplTest, HostNamesResolveWithoutInitialization) {
  RefPtr<ITransport> transport;
  ASSERT_EQ(NetworkTransport::CreateInstance(0, 0, transport), S_OK);
  uint32_t address = 0;
  EXPECT_EQ(transport->GetHostIpv4("localhost", address), S_OK);
  EXPECT_EQ(address, kLoopback);
}

}  // namespace
}  // namespace quorvel
