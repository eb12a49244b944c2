#include "ConnectionManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CapturingLogStore.h"
#include "Clock.h"
#include "StreamPointer.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace quorvel {
namespace {

constexpr char kSource[] = "Common/Transport/Src/NetworkTransportImpl";
constexpr char kClassName[] = "quorvel::NetworkTransportImpl::ConnectionManager::";

std::string MethodName(const char* method) { return std::string(kClassName) + method; }

RefPtr<IDataStream> NewStream(const std::string& bytes = {}) {
  RefPtr<IDataStream> stream;
  EXPECT_EQ(S_OK, CreateNetworkDataStream(stream));
  if (!bytes.empty()) stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

// The object's reference count, read without changing it.
int32_t CountOf(IRefCount* object) {
  object->AddRef();
  return object->Release();
}

// The log lines written by the manager.
std::vector<test::CapturingLogStore::Line> ManagerLines(test::CapturingLogStore& store) {
  std::vector<test::CapturingLogStore::Line> lines;
  for (const auto& line : store.Lines()) {
    if (line.function.rfind(kClassName, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The far end of a connection under test: a plain socket that the test reads and closes.
class RawPeer {
 public:
  explicit RawPeer(int socket = -1) : socket_(socket) {}
  RawPeer(RawPeer&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}
  RawPeer& operator=(RawPeer&& other) noexcept {
    std::swap(socket_, other.socket_);
    return *this;
  }
  ~RawPeer() { Close(); }

  void Close() {
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
  }
  int socket() const { return socket_; }

  // count bytes, or fewer when the deadline passes or the other end closes first.
  std::string Read(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (bytes.size() < count && WaitReadable(end)) {
      char buffer[4096];
      const ssize_t got = ::recv(socket_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
  }

  // True once the other end has closed the connection (bytes still in flight are skipped).
  bool WaitForClose(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (WaitReadable(end)) {
      char buffer[4096];
      const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
    return false;
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point end) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{socket_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(left.count())) == 1;
  }

  int socket_;
};

// A listening socket on loopback, on a port the kernel picks.
class LoopbackListener {
 public:
  LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length));
    EXPECT_EQ(0, ::listen(socket_, 4));
    EXPECT_EQ(0, ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(socket_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  int Accept() const { return ::accept(socket_, nullptr, nullptr); }

  RawPeer Connect() const {
    RawPeer peer(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    EXPECT_EQ(0, ::connect(peer.socket(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    return peer;
  }

 private:
  int socket_;
  uint16_t port_ = 0;
};

// A real accepted connection (binary frames, transport header, no TLS) and its raw peer,
// which has already read the handshake.
struct LiveConnection {
  RefPtr<Connection> connection;
  RawPeer peer;
  UUID id;
};

// owner: the manager the connection adds itself to and reports its end to (may be null).
LiveConnection Accept(IConnectionOwner* owner) {
  LoopbackListener listener;
  LiveConnection live;
  live.peer = listener.Connect();
  live.connection.reset(new Connection(owner, nullptr, true, true));
  EXPECT_EQ(S_OK, live.connection->Initialize(listener.Accept(), nullptr, false));
  live.id = live.connection->ConnectionId();
  EXPECT_EQ(wire::kHandshakeSize, live.peer.Read(wire::kHandshakeSize).size());
  return live;
}

struct Frame {
  UUID type;
  std::string body;
};

// One binary frame as the peer receives it.
Frame ReadFrame(RawPeer& peer) {
  Frame frame;
  const std::string header = peer.Read(wire::kFrameHeaderSize);
  if (header.size() != wire::kFrameHeaderSize) {
    ADD_FAILURE() << "frame header not received";
    return frame;
  }
  EXPECT_EQ(0, std::memcmp(header.data(), wire::kFrameMagic, wire::kFrameMagicSize));
  RefPtr<IDataStream> fields = NewStream(header.substr(wire::kFrameLengthOffset));
  uint32_t length = 0;
  fields->ReadUInt32(length);
  frame.type.Deserialize(fields.get());
  frame.body = peer.Read(length);
  EXPECT_EQ(length, frame.body.size());
  return frame;
}

std::string RemainingOf(IDataStream* stream) {
  std::string bytes;
  uint32_t length = 0;
  stream->GetRemaining(bytes, length);
  return bytes;
}

class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, manager_->Initialize()); }

  // Every call runs in arrival order, so once a waiting call returns, the calls queued
  // before it have run.
  // The barrier call itself logs nothing.
  void Drain() { ASSERT_EQ(E_FAILED, manager_->SetConnectionSocketDscp(UUID::Generate(), 0)); }

  RefPtr<ConnectionManager> manager_{new ConnectionManager()};
};

// What each operation answers for an identifier that is not in the table, and what it logs.
TEST_F(ConnectionManagerTest, UnknownConnectionIsAnsweredByEveryOperation) {
  struct Case {
    const char* operation;
    std::function<Result(ConnectionManager&, const UUID&)> call;
    Result expected;
    const char* loggedBy;  // null: the operation logs nothing
    uint32_t level;
    const char* text;
  };
  RefPtr<IDataStream> payload = NewStream("payload");
  IDataStream* const streams[] = {payload.get()};
  const Case cases[] = {
      {"SetKeepAlive", [](ConnectionManager& m, const UUID& id) { return m.SetKeepAlive(id, 5000, 15000); },
       S_OK, "_InternalSetKeepAlive", LevelSpew, "Connection not found"},
      {"DeleteConnection", [](ConnectionManager& m, const UUID& id) { return m.DeleteConnection(id); },
       S_OK, nullptr, 0, nullptr},
      {"ConnectionReadyForWrite",
       [](ConnectionManager& m, const UUID& id) -> Result { return m.ConnectionReadyForWrite(id) ? 1 : 0; },
       0, "_InternalConnectionReadyForWrite", LevelSpew, "Connection not found"},
      {"Write",
       [&](ConnectionManager& m, const UUID& id) { return m.Write(id, UUID::Generate(), streams, 1, 0); },
       E_CONNECTIONNOTFOUND, "_InternalWrite", LevelSevere,
       "RETURN Result: 0x80000039 - Connection not found"},
      {"DeleteAllConnections", [](ConnectionManager& m, const UUID&) { return m.DeleteAllConnections(); },
       S_OK, nullptr, 0, nullptr},
      {"WriteText", [&](ConnectionManager& m, const UUID& id) { return m.WriteText(id, payload.get(), 0); },
       S_OK, "_InternalWriteText", LevelSpew, "Connection not found"},
      {"WriteTextSynchronous",
       [&](ConnectionManager& m, const UUID& id) { return m.WriteTextSynchronous(id, payload.get(), 0); },
       E_CONNECTIONNOTFOUND, "_InternalWriteText", LevelSpew, "Connection not found"},
      {"GetPeerIpv4",
       [](ConnectionManager& m, const UUID& id) -> Result {
         uint32_t address = 0xFFFFFFFFu;
         const Result result = m.GetPeerIpv4(id, address);
         return address == 0 ? result : E_FAILED;
       },
       S_OK, "_InternalGetPeerIpv4", LevelSevere, "RETURN Result: 0x80000000 - Connection not found"},
      {"SetConnectionSocketDscp",
       [](ConnectionManager& m, const UUID& id) { return m.SetConnectionSocketDscp(id, 46); }, E_FAILED,
       nullptr, 0, nullptr},
  };

  test::ScopedLogCapture capture(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    capture.store().Clear();
    EXPECT_EQ(c.expected, c.call(*manager_, UUID::Generate()));
    // Some operations answer before they run.
    Drain();
    const auto lines = ManagerLines(capture.store());
    if (c.loggedBy == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
      const auto found = capture.store().Matching(c.text);
      ASSERT_EQ(1u, found.size());
      EXPECT_EQ(MethodName(c.loggedBy), found[0].function);
      EXPECT_EQ(kSource, found[0].source);
      EXPECT_EQ(c.level, found[0].level);
    }
    EXPECT_EQ(0u, manager_->GetConnectionCount());
  }
  Drain();
  // The references the writes carried through the queue were given back.
  EXPECT_EQ(1, CountOf(payload.get()));
}

TEST_F(ConnectionManagerTest, TextStreamCarriedThroughTheQueueIsReleasedOnceWritten) {
  RefPtr<IDataStream> text = NewStream("text;");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S_OK, manager_->WriteText(UUID::Generate(), text.get(), 0));
  Drain();
  EXPECT_EQ(1, CountOf(text.get()));
}

TEST_F(ConnectionManagerTest, MissingStreamsAreRefusedBeforeAnythingIsQueued) {
  RefPtr<IDataStream> payload = NewStream("x");
  IDataStream* const withHole[] = {payload.get(), nullptr};
  const UUID id = UUID::Generate();
  EXPECT_EQ(E_INVALIDPOINTER, manager_->Write(id, UUID::Generate(), withHole, 2, 0));
  EXPECT_EQ(E_INVALIDPOINTER, manager_->Write(id, UUID::Generate(), nullptr, 1, 0));
  EXPECT_EQ(E_INVALIDPOINTER, manager_->WriteText(id, nullptr, 0));
  EXPECT_EQ(E_INVALIDPOINTER, manager_->WriteTextSynchronous(id, nullptr, 0));
  EXPECT_EQ(E_INVALIDPOINTER, manager_->AddConnection(nullptr));
  EXPECT_EQ(1, CountOf(payload.get()));
}

TEST_F(ConnectionManagerTest, DeleteAllConnectionsOnAnEmptyTableLeavesCountZero) {
  EXPECT_EQ(S_OK, manager_->DeleteAllConnections());
  Drain();
  EXPECT_EQ(0u, manager_->GetConnectionCount());
}

// A queued call with a method id the manager does not know, through the real queue.
TEST_F(ConnectionManagerTest, QueuedCallWithUnknownMethodIdFailsAndIsLogged) {
  test::ScopedLogCapture capture(1);
  RefPtr<IDataStream> request = NewStream();
  RefPtr<IDataStream> reply = NewStream();
  Event done;
  ASSERT_EQ(S_OK, manager_->Execute(UUID(), 10, request.get(), reply.get(), 0, &done));
  manager_->ThreadSignal();
  ASSERT_TRUE(done.Wait(10000));
  const auto invalid = capture.store().Matching("RETURN Result: 0x80000000 - Invalid method Id");
  ASSERT_EQ(1u, invalid.size());
  EXPECT_EQ(MethodName("ExecuteStub"), invalid[0].function);
  EXPECT_EQ(kSource, invalid[0].source);
  EXPECT_EQ(LevelSevere, invalid[0].level);
  EXPECT_TRUE(capture.store().Contains(
      "Execution failed object: 00000000-0000-0000-0000-000000000000 method: 10"));
}

// The stub on its own, for requests the public operations never produce.
class ConnectionManagerStubTest : public ::testing::Test {
 protected:
  RefPtr<ConnectionManager> manager_{new ConnectionManager()};
};

TEST_F(ConnectionManagerStubTest, MethodIdsOutsideOneToNineAreInvalid) {
  // The id is compared as a 16-bit number: 0x1000A is 10.
  for (const uint32_t methodId : {0u, 10u, 0xFFFFu, 0x1000Au}) {
    SCOPED_TRACE(methodId);
    test::ScopedLogCapture capture;
    RefPtr<IDataStream> request = NewStream();
    RefPtr<IDataStream> reply = NewStream();
    EXPECT_EQ(E_FAILED, manager_->ExecuteStub(UUID(), methodId, request.get(), reply.get()));
    const auto lines = capture.store().Matching("RETURN Result: 0x80000000 - Invalid method Id");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(MethodName("ExecuteStub"), lines[0].function);
    uint32_t replySize = 1;
    reply->GetSize(replySize);
    EXPECT_EQ(0u, replySize);
  }
}

TEST_F(ConnectionManagerStubTest, RequestsWhosePointersCannotBeReadFail) {
  // One stream with the reference a queued write carries; the stub must give it back even
  // though the request is cut short behind it.
  RefPtr<IDataStream> carried = NewStream("body");
  const auto writeWithOneOfTwoPointers = [&](IDataStream& request) {
    UUID::Generate().Serialize(&request);
    UUID::Generate().Serialize(&request);
    request.WriteUInt32(2);
    request.WriteUInt32(0);
    carried->AddRef();
    WritePointer(request, carried.get());
  };
  struct Case {
    const char* name;
    uint32_t methodId;
    std::function<void(IDataStream&)> write;
    const char* message;
  };
  const Case cases[] = {
      {"AddConnection, short pointer", 1, [](IDataStream& r) { r.WriteUInt32(7); },
       "Unable to read connection pointer from stream."},
      {"AddConnection, 16-bit id", 0x10001, [](IDataStream&) {},
       "Unable to read connection pointer from stream."},
      {"Write, second pointer missing", 5, writeWithOneOfTwoPointers,
       "Unable to marshal stream pointer from stream."},
      {"WriteText, pointer missing", 7,
       [](IDataStream& r) {
         UUID::Generate().Serialize(&r);
         r.WriteUInt32(0);
       },
       "Unable to marshal stream pointer from stream."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedLogCapture capture;
    RefPtr<IDataStream> request = NewStream();
    RefPtr<IDataStream> reply = NewStream();
    c.write(*request);
    EXPECT_EQ(E_FAILED, manager_->ExecuteStub(UUID(), c.methodId, request.get(), reply.get()));
    const auto lines = capture.store().Matching(std::string("RETURN Result: 0x80000000 - ") + c.message);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(MethodName("ExecuteStub"), lines[0].function);
    EXPECT_EQ(kSource, lines[0].source);
    uint32_t replySize = 1;
    reply->GetSize(replySize);
    EXPECT_EQ(0u, replySize);
  }
  EXPECT_EQ(1, CountOf(carried.get()));
}

// A manager that never ran: waiting calls do not hang, and the references of the writes left
// in its queue are given back when it goes.
TEST(ConnectionManagerLifetimeTest, QueuedWritesOfAManagerThatNeverRanAreReleased) {
  RefPtr<IDataStream> text = NewStream("text;");
  RefPtr<IDataStream> body = NewStream("body");
  {
    RefPtr<ConnectionManager> manager(new ConnectionManager());
    const UUID id = UUID::Generate();
    EXPECT_EQ(S_OK, manager->WriteText(id, text.get(), 0));
    EXPECT_EQ(S_OK, manager->WriteText(id, text.get(), 0));
    EXPECT_EQ(3, CountOf(text.get()));
    EXPECT_EQ(E_NOTINITIALIZED, manager->SetKeepAlive(id, 1, 1));
    IDataStream* const streams[] = {body.get()};
    EXPECT_EQ(E_NOTINITIALIZED, manager->Write(id, UUID::Generate(), streams, 1, 0));
    EXPECT_EQ(1, CountOf(body.get()));
  }
  EXPECT_EQ(1, CountOf(text.get()));
}

TEST(ConnectionManagerLifetimeTest, DestructorLogsItsBeginAndEnd) {
  test::ScopedLogCapture capture(3);
  {
    RefPtr<ConnectionManager> manager(new ConnectionManager());
    ASSERT_EQ(S_OK, manager->Initialize());
  }
  const auto lines = capture.store().Lines();
  std::vector<std::string> destructorLines;
  for (const auto& line : lines) {
    if (line.function == MethodName("~ConnectionManager")) {
      EXPECT_EQ(kSource, line.source);
      EXPECT_EQ(LevelSpew, line.level);
      destructorLines.push_back(line.text);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"ConnectionManager - Destructor - BEGIN",
                                      "ConnectionManager - Destructor - END"}),
            destructorLines);
}

// ---------------------------------------------------------------------------------------
// With real connections over loopback.

TEST_F(ConnectionManagerTest, OperationsReachTheConnectionAddedUnderItsIdentifier) {
  LiveConnection live = Accept(manager_.get());
  EXPECT_EQ(1u, manager_->GetConnectionCount());

  uint32_t address = 0;
  EXPECT_EQ(S_OK, manager_->GetPeerIpv4(live.id, address));
  EXPECT_EQ(INADDR_LOOPBACK, address);
  EXPECT_TRUE(manager_->ConnectionReadyForWrite(live.id));

  // A binary frame from two streams, which keep their read positions and references.
  RefPtr<IDataStream> head = NewStream("abc");
  RefPtr<IDataStream> tail = NewStream("defg");
  IDataStream* const streams[] = {head.get(), tail.get()};
  const UUID messageType = UUID::Generate();
  EXPECT_EQ(S_OK, manager_->Write(live.id, messageType, streams, 2, 0));
  const Frame frame = ReadFrame(live.peer);
  EXPECT_EQ(messageType, frame.type);
  EXPECT_EQ("abcdefg", frame.body);
  EXPECT_EQ("abc", RemainingOf(head.get()));
  EXPECT_EQ(1, CountOf(head.get()));
  EXPECT_EQ(1, CountOf(tail.get()));

  RefPtr<IDataStream> text = NewStream("hello;");
  EXPECT_EQ(S_OK, manager_->WriteTextSynchronous(live.id, text.get(), 0));
  EXPECT_EQ("QRVMSG:hello;", live.peer.Read(13));
  EXPECT_EQ(S_OK, manager_->WriteText(live.id, text.get(), 0));
  EXPECT_EQ("QRVMSG:hello;", live.peer.Read(13));

  EXPECT_EQ(S_OK, manager_->SetKeepAlive(live.id, 5000, 0));
  const Frame config = ReadFrame(live.peer);
  EXPECT_EQ(wire::KeepAliveConfigType(), config.type);
  EXPECT_EQ(8u, config.body.size());

  EXPECT_EQ(live.connection->SetConnectionSocketDscp(46),
            manager_->SetConnectionSocketDscp(live.id, 46));
  Drain();
  EXPECT_EQ(1, CountOf(text.get()));
}

TEST_F(ConnectionManagerTest, ConnectionThatEndsRemovesItself) {
  LiveConnection live = Accept(manager_.get());
  live.connection.reset();  // the table holds the only reference now
  EXPECT_EQ(1u, manager_->GetConnectionCount());
  live.peer.Close();
  EXPECT_TRUE(test::WaitUntil([&] { return manager_->GetConnectionCount() == 0; }));
  EXPECT_EQ(E_CONNECTIONNOTFOUND, manager_->Write(live.id, UUID::Generate(), nullptr, 0, 0));
}

TEST_F(ConnectionManagerTest, DeleteConnectionClosesOnlyThatConnection) {
  LiveConnection kept = Accept(manager_.get());
  LiveConnection deleted = Accept(manager_.get());
  deleted.connection.reset();
  EXPECT_EQ(2u, manager_->GetConnectionCount());
  EXPECT_EQ(S_OK, manager_->DeleteConnection(deleted.id));
  Drain();
  EXPECT_EQ(1u, manager_->GetConnectionCount());
  EXPECT_TRUE(deleted.peer.WaitForClose());
  EXPECT_EQ(S_OK, manager_->Write(kept.id, UUID::Generate(), nullptr, 0, 0));
  EXPECT_EQ(wire::kFrameHeaderSize, kept.peer.Read(wire::kFrameHeaderSize).size());
}

TEST_F(ConnectionManagerTest, DeleteAllConnectionsClosesEveryConnectionAndLeavesCountZero) {
  std::vector<LiveConnection> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(Accept(manager_.get()));
    live.back().connection.reset();
  }
  EXPECT_EQ(3u, manager_->GetConnectionCount());
  EXPECT_EQ(S_OK, manager_->DeleteAllConnections());
  Drain();
  EXPECT_EQ(0u, manager_->GetConnectionCount());
  for (LiveConnection& each : live) {
    EXPECT_TRUE(each.peer.WaitForClose());
    EXPECT_FALSE(manager_->ConnectionReadyForWrite(each.id));
  }
}

TEST_F(ConnectionManagerTest, IdentifierTakenByAnotherConnectionIsRefused) {
  LiveConnection first = Accept(manager_.get());
  // A connecting-side connection whose peer hands out the first one's identifier. It reports
  // to no owner: its end must not touch the first connection's entry.
  LoopbackListener listener;
  RawPeer server;
  std::thread accepting([&] {
    server = RawPeer(listener.Accept());
    std::string handshake = std::string(wire::kHandshakeMagic) + wire::kTransportProtocolVersion +
                            first.id.ToString();
    handshake += '\x01';
    handshake += '\x00';
    ::send(server.socket(), handshake.data(), handshake.size(), MSG_NOSIGNAL);
  });
  RefPtr<Connection> impostor(new Connection(nullptr, nullptr, true, true));
  UUID unused;
  const Result opened = impostor->Initialize(INADDR_LOOPBACK, listener.port(), unused, 5000, nullptr);
  accepting.join();
  ASSERT_EQ(S_OK, opened);
  ASSERT_EQ(first.id, impostor->ConnectionId());

  test::ScopedLogCapture capture;
  EXPECT_EQ(E_FAILED, manager_->AddConnection(impostor.get()));
  const auto refused = capture.store().Matching("Connection ID already in use");
  ASSERT_EQ(1u, refused.size());
  EXPECT_EQ(MethodName("_InternalAddConnection"), refused[0].function);
  EXPECT_EQ(1u, manager_->GetConnectionCount());
  // Adding the connection that holds the identifier again changes nothing.
  EXPECT_EQ(S_OK, manager_->AddConnection(first.connection.get()));
  EXPECT_EQ(1u, manager_->GetConnectionCount());

  // Traffic for the identifier still goes to the first connection.
  const UUID messageType = UUID::Generate();
  EXPECT_EQ(S_OK, manager_->Write(first.id, messageType, nullptr, 0, 0));
  EXPECT_EQ(messageType, ReadFrame(first.peer).type);
}

TEST_F(ConnectionManagerTest, FailedTextWritePoisonsTextWritesUntilTheConnectionIsAddedAgain) {
  // The connection reports to no owner, so its end leaves it in the table.
  LiveConnection live = Accept(nullptr);
  ASSERT_EQ(S_OK, manager_->AddConnection(live.connection.get()));
  RefPtr<IDataStream> text = NewStream("hello;");
  live.peer.Close();
  ASSERT_TRUE(test::WaitUntil([&] { return !live.connection->IsOpen(); }));

  test::ScopedLogCapture capture;
  const std::string failure = "Socket write failure - Connection ID - " + live.id.ToString();
  const auto failedWrites = [&] { return capture.store().Matching(failure).size(); };
  EXPECT_EQ(E_WRITEFAILED, manager_->WriteTextSynchronous(live.id, text.get(), 0));
  EXPECT_EQ(1u, failedWrites());

  // Poisoned: answered at once; nothing reaches the connection.
  EXPECT_EQ(E_WRITEFAILED, manager_->WriteText(live.id, text.get(), 0));
  EXPECT_EQ(E_WRITEFAILED, manager_->WriteTextSynchronous(live.id, text.get(), 0));
  Drain();
  EXPECT_EQ(1u, failedWrites());

  // Removed and added again: text writes are tried again, and poison it again.
  EXPECT_EQ(S_OK, manager_->DeleteConnection(live.id));
  EXPECT_EQ(S_OK, manager_->AddConnection(live.connection.get()));
  EXPECT_EQ(S_OK, manager_->WriteText(live.id, text.get(), 0));
  Drain();
  EXPECT_EQ(2u, failedWrites());
  EXPECT_EQ(E_WRITEFAILED, manager_->WriteText(live.id, text.get(), 0));
  EXPECT_EQ(1, CountOf(text.get()));
}

// Writers on other threads look connections up while they are being removed: each write
// either reaches its connection or finds it gone, and every removed connection is torn down
// (its peer sees the close) even when a writer held the last reference.
TEST_F(ConnectionManagerTest, WritesRacingRemovalsFindTheConnectionOrNothing) {
  constexpr int kConnections = 6;
  constexpr int kWriters = 3;
  std::vector<LiveConnection> live;
  std::vector<UUID> ids;
  for (int i = 0; i < kConnections; ++i) {
    live.push_back(Accept(manager_.get()));
    live.back().connection.reset();
    ids.push_back(live.back().id);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> notFound{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (size_t n = static_cast<size_t>(w); !stop.load(); ++n) {
        const Result written = manager_->Write(ids[n % ids.size()], UUID::Generate(), nullptr, 0, 0);
        if (written == E_CONNECTIONNOTFOUND) {
          notFound.fetch_add(1);
        } else if (written != S_OK && written != E_WRITEFAILED) {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  for (const UUID& id : ids) {
    EXPECT_EQ(S_OK, manager_->DeleteConnection(id));
    EXPECT_FALSE(manager_->ConnectionReadyForWrite(id));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return notFound.load() > kWriters; }));
  stop.store(true);
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(0u, manager_->GetConnectionCount());
  for (LiveConnection& each : live) EXPECT_TRUE(each.peer.WaitForClose());
}

TEST(ConnectionManagerLifetimeTest, DestroyingTheManagerClosesItsConnections) {
  RefPtr<ConnectionManager> manager(new ConnectionManager());
  ASSERT_EQ(S_OK, manager->Initialize());
  LiveConnection live = Accept(manager.get());
  live.connection.reset();
  manager.reset();
  EXPECT_TRUE(live.peer.WaitForClose());
}

// A connection whose peer leaves ends on its loop and takes itself out of the table, holding
// no reference of its own meanwhile. A manager destroyed at that moment must still wait for
// that loop to be done with it.
TEST(ConnectionManagerLifetimeTest, AManagerDestroyedWhileAConnectionEndsWaitsForItsLoop) {
  RefPtr<ConnectionManager> manager(new ConnectionManager());
  std::atomic<bool> destroying{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> deleting{false};
  std::atomic<bool> destroyedMeanwhile{false};
  std::atomic<bool> deleted{false};
  manager->SetDeletedHookForTesting([&] {
    deleting.store(true);
    test::WaitUntil([&] { return destroying.load(); });
    // A sound destructor cannot end while this call runs: the bound gives a faulty one the
    // time to.
    test::WaitUntil([&] { return destroyed.load(); }, std::chrono::milliseconds(500));
    destroyedMeanwhile.store(destroyed.load());
    deleted.store(true);
  });
  ASSERT_EQ(S_OK, manager->Initialize());
  LiveConnection live = Accept(manager.get());
  live.connection.reset();  // the table holds the only reference now
  live.peer.Close();
  ASSERT_TRUE(test::WaitUntil([&] { return deleting.load(); }));
  destroying.store(true);
  manager.reset();
  destroyed.store(true);
  ASSERT_TRUE(test::WaitUntil([&] { return deleted.load(); }));
  EXPECT_FALSE(destroyedMeanwhile.load());
}

// ---------------------------------------------------------------------------------------
// Idle purge, with the clock driven by the test.

// Milliseconds since 1970 that the test sets; the other clocks are the machine's.
class DrivenClock : public IClock {
 public:
  explicit DrivenClock(uint64_t utcMs) : utcMs_(utcMs) {}
  void Set(uint64_t utcMs) { utcMs_.store(utcMs); }
  uint64_t NowUtcMs() override { return utcMs_.load(); }
  int64_t NowLocalMs() override { return system_.NowLocalMs(); }
  uint64_t TickCountMs() override { return system_.TickCountMs(); }

 private:
  std::atomic<uint64_t> utcMs_;
  SystemClock system_;
};

// The manager, plus a way to wait until the pass in progress on its thread (its queue, then
// the purge check) has ended, so that the test moves the clock only between passes.
class PassAwareManager : public ConnectionManager {
 public:
  using ConnectionManager::ConnectionManager;

  // Runs one call through the manager and returns once the pass that ran it has ended.
  void RunPass() {
    EXPECT_EQ(E_FAILED, SetConnectionSocketDscp(UUID::Generate(), 0));
    std::lock_guard<std::recursive_mutex> passEnded(RunMutex());
  }
};

class ConnectionManagerPurgeTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 1700000000000;

  bool Purged() { return capture_.store().Contains("Safety timout reached"); }

  DrivenClock clock_{kStart};
  ScopedClockOverride clockOverride_{clock_};
  test::ScopedLogCapture capture_;
  RefPtr<PassAwareManager> manager_{new PassAwareManager()};
};

TEST_F(ConnectionManagerPurgeTest, IdleConnectionsArePurgedAtMostOncePerInterval) {
  // The default interval, then one set through the constructor.
  for (const uint64_t interval : {ConnectionManager::kDefaultPurgeIntervalMs, uint64_t{60000}}) {
    SCOPED_TRACE(interval);
    clock_.Set(kStart);
    capture_.store().Clear();
    manager_.reset(new PassAwareManager(interval));
    ASSERT_EQ(S_OK, manager_->Initialize());
    manager_->SetIdleConnectionPurgeEnabled(true);
    LiveConnection live = Accept(manager_.get());  // idle from kStart on
    live.connection.reset();

    // A connection counts as idle after more than 300 s without a frame.
    const uint64_t firstPass = 290000;
    const struct {
      uint64_t elapsedMs;
      bool purged;
      const char* why;
    } steps[] = {
        {firstPass, false, "a pass runs, but the connection is not idle yet"},
        {firstPass + interval - 10000, false, "idle now, but the last pass is too recent"},
        {firstPass + interval, false, "exactly one interval since the last pass is not enough"},
        {firstPass + interval + 1, true, "more than one interval since the last pass"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.why);
      clock_.Set(kStart + step.elapsedMs);
      manager_->RunPass();
      EXPECT_EQ(step.purged, Purged());
    }
    // The purged connection queued its own removal.
    EXPECT_TRUE(test::WaitUntil([&] { return manager_->GetConnectionCount() == 0; }));
    EXPECT_TRUE(live.peer.WaitForClose());
  }
}

TEST_F(ConnectionManagerPurgeTest, NothingIsPurgedWhilePurgingIsDisabled) {
  ASSERT_EQ(S_OK, manager_->Initialize());
  LiveConnection live = Accept(manager_.get());
  live.connection.reset();
  clock_.Set(kStart + 600000);
  manager_->RunPass();
  EXPECT_FALSE(Purged());
  EXPECT_EQ(1u, manager_->GetConnectionCount());

  manager_->SetIdleConnectionPurgeEnabled(true);
  manager_->RunPass();
  EXPECT_TRUE(Purged());
  EXPECT_TRUE(test::WaitUntil([&] { return manager_->GetConnectionCount() == 0; }));
}

}  // namespace
}  // namespace quorvel
