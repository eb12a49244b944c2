/*
 * Tests the remote-call layer end to end over in-memory loopback transports: a client and a server
 * IRpc are bound to two linked transports, and a third silent peer answers only with bytes the
 * test injects. Expected bytes are built by hand with little-endian helpers, so tests compare
 * exact layouts. A request is a kind byte, object id, method id, call id and arguments. A response
 * is kind 2, call id, result, declared reply length and reply bytes. The tests cover results,
 * timeouts, matching of concurrent calls by call id, dropped malformed or duplicate responses,
 * stub registration and the binding lifecycle.
 */
#include "Rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "CapturingLogStore.h"
#include "Event.h"
#include "FunctionStubForTest.h"
#include "LoopbackTransportForTest.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::FunctionStubForTest;
using test::LoopbackTransportForTest;
using test::ScopedLogCapture;
using test::WaitUntil;

// Object identity under which stubs are registered and calls are addressed; built from its fields
// so its wire form follows directly from Data1 to Data4.
const UUID kObject(0x11111111u, 0x2222u, 0x3333u, 0x4455667788990011ull);
// Message type expected on every request and response, and the type given to injected responses so
// the client treats them as remote-call traffic.
const UUID kRpcType("7a49fb65-09ab-11de-8c30-0800200c9a66");

// Wire encodings written out by hand, independent of the stream under test.
std::string U8(uint8_t value) { return std::string(1, static_cast<char>(value)); }
// Low byte first, so 0x0102 becomes the bytes 02 01.
std::string U16(uint16_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}
// Emits the four bytes from lowest to highest, so 5 becomes 05 00 00 00.
std::string U32(uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  return bytes;
}
// Sixteen bytes: Data1 as four little-endian bytes, Data2 and Data3 as two each, then Data4's
// eight bytes as stored; CallIdIn's offsets rely on this length.
std::string Wire(const UUID& id) {
  return U32(id.Data1()) + U16(id.Data2()) + U16(id.Data3()) +
         std::string(id.Data4().begin(), id.Data4().end());
}
// The declared length is passed apart from the reply bytes so tests can make the two disagree.
std::string Response(const UUID& callId, Result result, uint32_t declaredLength,
                     const std::string& replyBytes) {
  return U8(2) + Wire(callId) + U32(static_cast<uint32_t>(result)) + U32(declaredLength) +
         replyBytes;
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return a value from a non-void
// function.
RefPtr<IDataStream> StreamOf(const std::string& bytes) {
  RefPtr<IDataStream> stream;
  EXPECT_EQ(S_OK, CreateNetworkDataStream(stream));
  stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

// Reads everything left in the stream, so a reply stream's prior contents and the appended reply
// are compared as one string.
std::string Contents(IDataStream* stream) {
  std::string bytes;
  uint32_t length = 0;
  stream->GetRemaining(bytes, length);
  return bytes;
}

// The call identifier of a request: after kind (1), object (16) and method (2).
UUID CallIdIn(const std::string& request) {
  UUID id;
  // The slice runs from byte 19 to byte 35, so the request must carry at least the full header.
  id.Deserialize(StreamOf(request.substr(19, 16)).get());
  return id;
}

// A stub that answers its string argument with the string and "!", then the method id.
Result Echo(const UUID& /*connection*/, uint16_t methodId, IDataStream* request,
            IDataStream* reply) {
  // Strings travel with a four-byte length prefix, so "hello" arrives as U32(5) + "hello" and goes
  // back as U32(6) + "hello!" followed by the method id; the result 7 is distinct from S_OK so
  // tests can see the remote result passed through.
  std::string text;
  request->ReadString(text);
  reply->WriteString(text + "!");
  reply->WriteUInt16(methodId);
  return 7;
}

// A stub that leaves the default ExecuteStub in place.
class DefaultStub : public IRpc::IStub, public IRefCountImpl {
 public:
  // Only the object id is supplied, so a call reaching this stub runs the interface's default
  // ExecuteStub, which the failure test expects to yield E_NOTIMPLEMENTED.
  Result GetObjectId(UUID& objectId) override {
    objectId = kObject;
    return S_OK;
  }

 private:
  // Private destructor: instances end only through reference counting.
  ~DefaultStub() override = default;
};

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each IRpc is bound to its own end of the loopback pair created by the field initializers.
    client_ = Bind(clientTransport_.get());
    server_ = Bind(serverTransport_.get());
  }

  // Unbinding waits for a delivery in progress, so no delivery thread is left holding the
  // last reference to an object that holds its own transport.
  void TearDown() override {
    // Null when a test has already released the reference, as the last test does with client_.
    if (client_) client_->Finalize();
    if (server_) server_->Finalize();
  }

  static RefPtr<IRpc> Bind(ITransport* transport) {
    RefPtr<IRpc> rpc;
    EXPECT_EQ(S_OK, CreateRpc(rpc));
    EXPECT_EQ(S_OK, rpc->Initialize(transport, 0));
    return rpc;
  }

  // The shared counter lets tests check how many stubs were destroyed; the returned reference
  // keeps the stub alive alongside the server's registration.
  RefPtr<FunctionStubForTest> Serve(FunctionStubForTest::Body body) {
    auto stub = MakeRef<FunctionStubForTest>(kObject, std::move(body), &stubsDestroyed_);
    EXPECT_EQ(S_OK, server_->AddStub(&kObject, stub.get()));
    return stub;
  }

  // Runs a call on another thread, so the test can answer it by hand.
  std::future<std::pair<Result, std::string>> CallAsync(const UUID& connection,
                                                         const std::string& arguments,
                                                         uint32_t timeoutMs) {
    // Captures copies of the connection and arguments so the thread does not depend on the
    // caller's locals; every such call uses method id 3.
    return std::async(std::launch::async, [this, connection, arguments, timeoutMs] {
      auto args = StreamOf(arguments);
      auto reply = StreamOf("");
      const Result result =
          client_->Execute(&connection, kObject, 3, args.get(), reply.get(), timeoutMs);
      return std::make_pair(result, Contents(reply.get()));
    });
  }

  // A recorded write is the sign that a request is outstanding, so tests wait for it before
  // injecting a response for its call id.
  bool WaitForSent(size_t count) {
    return WaitUntil([&] { return clientTransport_->Sent().size() >= count; });
  }

  std::atomic<int> stubsDestroyed_{0};
  RefPtr<LoopbackTransportForTest> clientTransport_ = LoopbackTransportForTest::Create();
  RefPtr<LoopbackTransportForTest> serverTransport_ = LoopbackTransportForTest::Create();
  // A peer without sinks: what is sent there is never answered unless the test answers.
  RefPtr<LoopbackTransportForTest> silentPeer_ = LoopbackTransportForTest::Create();
  // Depends on the two transports declared above being constructed first; member initialization
  // follows declaration order.
  const UUID connection_ = LoopbackTransportForTest::Connect(*clientTransport_, *serverTransport_);
  // Requests on this connection reach a peer with no sink, so each call on it waits until the test
  // injects a response or the timeout ends it.
  const UUID silentConnection_ = LoopbackTransportForTest::Connect(*clientTransport_, *silentPeer_);
  RefPtr<IRpc> client_;
  RefPtr<IRpc> server_;
};

TEST_F(RpcTest, CallCarriesItsLayoutAndReturnsTheRemoteResultAndReply) {
  // The raised detail threshold lets the Spew-level completion line reach the store.
  ScopedLogCapture capture(3);
  auto stub = Serve(Echo);
  // The write option travels as the request's transport option; the server's response below
  // carries option 0.
  ASSERT_EQ(S_OK, client_->SetWriteOption(5));
  auto arguments = StreamOf(U32(5) + "hello");
  auto reply = StreamOf("prior");

  EXPECT_EQ(7, client_->Execute(&connection_, kObject, 4, arguments.get(), reply.get(), 5000));
  // The reply stream is appended to, not replaced: "prior" stays in front of the echoed string and
  // method id 4.
  EXPECT_EQ("prior" + U32(6) + "hello!" + U16(4), Contents(reply.get()));
  EXPECT_EQ(1, stub->Calls());

  const auto requests = clientTransport_->Sent();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(kRpcType, requests[0].messageType);
  EXPECT_EQ(5u, requests[0].option);
  const UUID callId = CallIdIn(requests[0].bytes);
  EXPECT_FALSE(callId.IsNil());
  // Kind 0 marks a request that expects a response.
  EXPECT_EQ(U8(0) + Wire(kObject) + U16(4) + Wire(callId) + U32(5) + "hello", requests[0].bytes);

  const auto responses = serverTransport_->Sent();
  ASSERT_EQ(1u, responses.size());
  EXPECT_EQ(connection_, responses[0].connectionId);
  EXPECT_EQ(kRpcType, responses[0].messageType);
  EXPECT_EQ(0u, responses[0].option);
  // Declared length 12 = 4 (length prefix) + 6 ("hello!") + 2 (method id).
  EXPECT_EQ(Response(callId, 7, 12, U32(6) + "hello!" + U16(4)), responses[0].bytes);

  const auto lines = capture.store().Matching("Response Complete");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("RETURN Result: 0x7 - Response Complete", lines[0].text);
  EXPECT_EQ(static_cast<uint32_t>(LevelSpew), lines[0].level);
  EXPECT_EQ("quorvel::RpcImpl::Execute", lines[0].function);
  EXPECT_EQ("Common/Rpc/Src/Rpc", lines[0].source);
}

TEST_F(RpcTest, OneWayCallSendsKindOneAndNothingComesBack) {
  ScopedLogCapture capture(3);
  auto stub = Serve(Echo);
  auto arguments = StreamOf(U32(2) + "hi");
  auto reply = StreamOf("");

  // A timeout of 0 makes the call one-way: Execute returns S_OK at once without waiting for the
  // stub.
  EXPECT_EQ(S_OK, client_->Execute(&connection_, kObject, 9, arguments.get(), reply.get(), 0));
  // Execute has already returned, so the test waits for the server's delivery before counting stub
  // calls.
  ASSERT_TRUE(WaitUntil([&] { return serverTransport_->DataResults().size() == 1; }));

  EXPECT_EQ(1, stub->Calls());
  EXPECT_TRUE(serverTransport_->Sent().empty());
  const auto requests = clientTransport_->Sent();
  ASSERT_EQ(1u, requests.size());
  // Only the header is checked: kind 1, object, method 9.
  EXPECT_EQ(U8(1) + Wire(kObject) + U16(9), requests[0].bytes.substr(0, 19));
  EXPECT_EQ("", Contents(reply.get()));
  EXPECT_TRUE(capture.store().Contains("RETURN Result: 0x0 - No Response Required"));
}

TEST_F(RpcTest, RemoteFailuresComeBackWithTheirCodeAndAnEmptyReply) {
  struct Case {
    const char* name;
    std::function<RefPtr<IRpc::IStub>()> makeStub;  // null: nothing registered
    Result expected;
  };
  // Writes into the reply before failing; the expected response below shows none of it reaches the
  // client.
  const auto failAfterPartialReply = [](const UUID&, uint16_t, IDataStream*, IDataStream* reply) {
    reply->WriteString("partial");
    return static_cast<Result>(0x80001234u);
  };
  const std::vector<Case> cases = {
      {"no stub for the object", nullptr, E_NOSTUB},
      {"stub fails after a partial reply",
       [&] { return RefPtr<IRpc::IStub>(MakeRef<FunctionStubForTest>(kObject, failAfterPartialReply)); },
       static_cast<Result>(0x80001234u)},
      {"stub without an implementation",
       [] { return RefPtr<IRpc::IStub>(MakeRef<DefaultStub>()); }, E_NOTIMPLEMENTED},
  };
  // Each registered stub is removed at the end of its case, so the next case starts with no stub
  // for kObject.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.makeStub) {
      ASSERT_EQ(S_OK, server_->AddStub(&kObject, c.makeStub().get()));
    }
    auto arguments = StreamOf("");
    auto reply = StreamOf("prior");

    EXPECT_EQ(c.expected,
              client_->Execute(&connection_, kObject, 1, arguments.get(), reply.get(), 5000));
    // A failed call leaves the client's reply stream exactly as it was.
    EXPECT_EQ("prior", Contents(reply.get()));
    const UUID callId = CallIdIn(clientTransport_->Sent().back().bytes);
    // A failure response declares length 0 and carries no reply bytes.
    EXPECT_EQ(Response(callId, c.expected, 0, ""), serverTransport_->Sent().back().bytes);
    if (c.makeStub) {
      ASSERT_EQ(S_OK, server_->RemoveStub(&kObject));
    }
  }
}

TEST_F(RpcTest, ResponseAfterTheTimeoutIsDropped) {
  ScopedLogCapture capture;
  Event release;
  auto stub = Serve([&](const UUID&, uint16_t, IDataStream*, IDataStream* reply) {
    // Blocks the server's delivery until the test releases it, well past the client's 200 ms
    // timeout.
    release.Wait(10000);
    reply->WriteString("late");
    return S_OK;
  });
  auto arguments = StreamOf("");
  auto reply = StreamOf("");

  EXPECT_EQ(E_TIMEOUT,
            client_->Execute(&connection_, kObject, 1, arguments.get(), reply.get(), 200));
  // Released only after Execute has returned, so the stub's response arrives for a call that is no
  // longer waiting.
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return clientTransport_->DataResults().size() == 1; }));

  // The client's delivery of the late response returns E_FAILED, and nothing is written to the
  // abandoned reply.
  EXPECT_EQ(E_FAILED, clientTransport_->DataResults()[0]);
  EXPECT_EQ("", Contents(reply.get()));
  const auto lines = capture.store().Matching("Timeout Connection ID");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("RETURN Result: 0x80000007 - Timeout Connection ID: " + connection_.ToString() +
                " (200 ms)",
            lines[0].text);
  // Timeouts are logged at Severe level, so this line is captured without raising the detail
  // threshold.
  EXPECT_EQ(static_cast<uint32_t>(LevelSevere), lines[0].level);
}

TEST_F(RpcTest, TimeOutFinerThanAMillisecondAbandonsTheCallAndZeroIsOneWay) {
  ScopedLogCapture capture;
  // The cast reaches ExecuteWithin, which takes a chrono duration instead of whole milliseconds.
  RpcImpl& client = *static_cast<RpcImpl*>(client_.get());
  auto arguments = StreamOf("");
  auto reply = StreamOf("");

  EXPECT_EQ(E_TIMEOUT, client.ExecuteWithin(&silentConnection_, kObject, 1, arguments.get(),
                                            reply.get(), std::chrono::microseconds(1)));
  ASSERT_EQ(1u, clientTransport_->Sent().size());
  const std::string request = clientTransport_->Sent()[0].bytes;
  // One microsecond is still nonzero, so the request is sent as kind 0 and the call waits for a
  // response.
  EXPECT_EQ(U8(0), request.substr(0, 1));
  clientTransport_->Inject(silentConnection_, kRpcType, Response(CallIdIn(request), 0, 4, "late"));
  ASSERT_TRUE(WaitUntil([&] { return clientTransport_->DataResults().size() == 1; }));
  EXPECT_EQ(E_FAILED, clientTransport_->DataResults()[0]);
  EXPECT_EQ("", Contents(reply.get()));
  const auto lines = capture.store().Matching("Timeout Connection ID");
  ASSERT_EQ(1u, lines.size());
  // The timeout is logged in whole milliseconds, so one microsecond prints as 0 ms.
  EXPECT_EQ("RETURN Result: 0x80000007 - Timeout Connection ID: " + silentConnection_.ToString() +
                " (0 ms)",
            lines[0].text);

  // A zero duration makes the call one-way (kind 1), just as 0 ms does in Execute.
  EXPECT_EQ(S_OK, client.ExecuteWithin(&silentConnection_, kObject, 1, arguments.get(),
                                       reply.get(), std::chrono::microseconds(0)));
  ASSERT_EQ(2u, clientTransport_->Sent().size());
  EXPECT_EQ(U8(1), clientTransport_->Sent()[1].bytes.substr(0, 1));
}

TEST_F(RpcTest, ConcurrentCallsAreMatchedByCallIdWhateverTheOrderOfResponses) {
  auto first = CallAsync(silentConnection_, "A", 10000);
  // Waiting for the first request before starting the second fixes their order in Sent().
  ASSERT_TRUE(WaitForSent(1));
  auto second = CallAsync(silentConnection_, "B", 10000);
  ASSERT_TRUE(WaitForSent(2));
  const auto requests = clientTransport_->Sent();
  const UUID firstId = CallIdIn(requests[0].bytes);
  const UUID secondId = CallIdIn(requests[1].bytes);
  ASSERT_NE(firstId, secondId);
  // Arguments begin at byte 35 = 1 (kind) + 16 (object) + 2 (method) + 16 (call id).
  EXPECT_EQ("A", requests[0].bytes.substr(35));
  EXPECT_EQ("B", requests[1].bytes.substr(35));

  // Answering the second call first shows responses are matched by call id, not by arrival order.
  clientTransport_->Inject(silentConnection_, kRpcType, Response(secondId, 22, 3, "bee"));
  EXPECT_EQ(std::make_pair(Result{22}, std::string("bee")), second.get());
  // The first call is still pending after the second completed.
  EXPECT_EQ(std::future_status::timeout, first.wait_for(std::chrono::seconds(0)));
  clientTransport_->Inject(silentConnection_, kRpcType, Response(firstId, 11, 2, "ay"));
  EXPECT_EQ(std::make_pair(Result{11}, std::string("ay")), first.get());
}

// The reply gets the smaller of the declared length and the bytes present: 1000 declared with
// "abc" present yields "abc", 2 declared with "abcdef" yields "ab", 0 yields nothing.
TEST_F(RpcTest, ReplyTakesOnlyTheBytesThatAreDeclaredAndPresent) {
  struct Case {
    const char* name;
    uint32_t declared;
    std::string present;
    std::string expectedReply;
  };
  const std::vector<Case> cases = {
      {"declared length beyond the message", 1000, "abc", "abc"},
      {"declared length shorter than the bytes", 2, "abcdef", "ab"},
      {"declared length 0", 0, "xyz", ""},
  };
  // Sent() accumulates over all cases, so the expected count grows by one per case.
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = CallAsync(silentConnection_, "", 10000);
    ASSERT_TRUE(WaitForSent(++calls));
    const UUID callId = CallIdIn(clientTransport_->Sent().back().bytes);
    clientTransport_->Inject(silentConnection_, kRpcType, Response(callId, 5, c.declared, c.present));
    EXPECT_EQ(std::make_pair(Result{5}, c.expectedReply), call.get());
  }
}

TEST_F(RpcTest, MalformedOrUnmatchedResponsesAreDroppedAndTheCallTimesOut) {
  struct Case {
    const char* name;
    std::function<std::string(const UUID& callId)> bytes;
  };
  // The truncated cases stop after 17 bytes (kind and call id) and after 2 of the 4 reply-length
  // bytes.
  const std::vector<Case> cases = {
      {"unknown call id", [](const UUID&) { return Response(UUID::Generate(), 0, 0, ""); }},
      {"ends after the call id", [](const UUID& id) { return U8(2) + Wire(id); }},
      {"ends inside the reply length",
       [](const UUID& id) { return U8(2) + Wire(id) + U32(0) + U16(0); }},
      {"empty message", [](const UUID&) { return std::string(); }},
  };
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = CallAsync(silentConnection_, "", 300);
    ASSERT_TRUE(WaitForSent(++calls));
    // Taken before the injection, so the wait below detects this case's delivery and not an
    // earlier one.
    const size_t delivered = clientTransport_->DataResults().size();
    clientTransport_->Inject(silentConnection_, kRpcType,
                             c.bytes(CallIdIn(clientTransport_->Sent().back().bytes)));
    // A dropped response leaves the call to end by its 300 ms timeout, with nothing written to the
    // reply.
    EXPECT_EQ(std::make_pair(E_TIMEOUT, std::string()), call.get());
    ASSERT_TRUE(WaitUntil([&] { return clientTransport_->DataResults().size() > delivered; }));
    EXPECT_EQ(E_FAILED, clientTransport_->DataResults().back());
  }
}

TEST_F(RpcTest, SecondResponseToOneCallIsDropped) {
  auto call = CallAsync(silentConnection_, "", 10000);
  ASSERT_TRUE(WaitForSent(1));
  const UUID callId = CallIdIn(clientTransport_->Sent()[0].bytes);
  clientTransport_->Inject(silentConnection_, kRpcType, Response(callId, 1, 3, "one"));
  // Both responses carry the same call id; only the first reaches the caller.
  clientTransport_->Inject(silentConnection_, kRpcType, Response(callId, 2, 3, "two"));

  EXPECT_EQ(std::make_pair(Result{1}, std::string("one")), call.get());
  ASSERT_TRUE(WaitUntil([&] { return clientTransport_->DataResults().size() == 2; }));
  // The first delivery succeeds and the duplicate's delivery returns E_FAILED.
  EXPECT_EQ(S_OK, clientTransport_->DataResults()[0]);
  EXPECT_EQ(E_FAILED, clientTransport_->DataResults()[1]);
}

TEST_F(RpcTest, MessagesThatAreNotRequestsOrResponsesAreIgnored) {
  auto stub = Serve(Echo);
  // Object, method 1 and a fresh call id, so the cases differ only in message type and kind byte.
  const std::string header = Wire(kObject) + U16(1) + Wire(UUID::Generate());
  struct Case {
    const char* name;
    UUID type;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"another message type", UUID("00000001-0000-0000-0000-000000000000"),
       U8(0) + header + U32(0)},
      {"kind 3", kRpcType, U8(3) + header + U32(0)},
      {"kind 255", kRpcType, U8(255) + header + U32(0)},
      {"request header cut short", kRpcType, U8(0) + Wire(kObject) + U16(1) + "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t delivered = serverTransport_->DataResults().size();
    serverTransport_->Inject(connection_, c.type, c.bytes);
    ASSERT_TRUE(WaitUntil([&] { return serverTransport_->DataResults().size() > delivered; }));
    // The server's delivery reports S_OK even for messages it ignores.
    EXPECT_EQ(S_OK, serverTransport_->DataResults().back());
  }
  // None of the cases reached the stub or produced a response.
  EXPECT_EQ(0, stub->Calls());
  EXPECT_TRUE(serverTransport_->Sent().empty());
}

TEST_F(RpcTest, CallThatCannotBeSentFailsAtOnce) {
  ScopedLogCapture capture(1);
  auto arguments = StreamOf("");
  auto reply = StreamOf("");
  // Null arguments, a null reply and a null connection are each rejected with E_INVALIDPOINTER and
  // a Severe log line.
  EXPECT_EQ(E_INVALIDPOINTER, client_->Execute(&connection_, kObject, 1, nullptr, reply.get(), 100));
  EXPECT_EQ(E_INVALIDPOINTER,
            client_->Execute(&connection_, kObject, 1, arguments.get(), nullptr, 100));
  EXPECT_EQ(E_INVALIDPOINTER, client_->Execute(nullptr, kObject, 1, arguments.get(), reply.get(), 100));
  const auto invalid = capture.store().Matching("RETURN Result: 0x80000001 - Invalid Pointer");
  ASSERT_EQ(3u, invalid.size());
  EXPECT_EQ(static_cast<uint32_t>(LevelSevere), invalid[0].level);

  // The transport write error is returned to the caller unchanged.
  clientTransport_->FailWrites(E_WRITEFAILED);
  EXPECT_EQ(E_WRITEFAILED,
            client_->Execute(&connection_, kObject, 1, arguments.get(), reply.get(), 5000));
  const auto failedWrite = capture.store().Matching("Failed Transport Write, 8000003d");
  ASSERT_EQ(1u, failedWrite.size());
  EXPECT_EQ(static_cast<uint32_t>(LevelSpew), failedWrite[0].level);
  // Restoring writes lets the next call reach the connection lookup.
  clientTransport_->FailWrites(S_OK);

  const UUID unknown = UUID::Generate();
  EXPECT_EQ(E_CONNECTIONNOTFOUND,
            client_->Execute(&unknown, kObject, 1, arguments.get(), reply.get(), 5000));
  // None of the failed attempts leaves a recorded write.
  EXPECT_TRUE(clientTransport_->Sent().empty());
}

TEST_F(RpcTest, CallOnAClosedConnectionEndsByItsTimeoutWithoutHoldingUpOtherCalls) {
  auto stub = Serve(Echo);
  auto waiting = std::async(std::launch::async, [this] {
    auto arguments = StreamOf("");
    auto reply = StreamOf("");
    const auto start = std::chrono::steady_clock::now();
    const Result result =
        client_->Execute(&silentConnection_, kObject, 1, arguments.get(), reply.get(), 4000);
    return std::make_pair(result, std::chrono::steady_clock::now() - start);
  });
  ASSERT_TRUE(WaitForSent(1));
  // The connection is closed only after the request has gone out.
  clientTransport_->Disconnect(silentConnection_);

  auto arguments = StreamOf(U32(1) + "x");
  auto reply = StreamOf("");
  // A call on another connection completes while the first is still waiting.
  EXPECT_EQ(7, client_->Execute(&connection_, kObject, 1, arguments.get(), reply.get(), 5000));
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::seconds(0)));

  const auto [result, elapsed] = waiting.get();
  EXPECT_EQ(E_TIMEOUT, result);
  // Closing the connection does not end the pending call; it runs for its full 4000 ms timeout.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4000));
}

TEST_F(RpcTest, StubRegistrationRejectsDuplicatesAndMissingEntries) {
  auto stub = MakeRef<FunctionStubForTest>(kObject, Echo, &stubsDestroyed_);
  auto other = MakeRef<FunctionStubForTest>(kObject, Echo, &stubsDestroyed_);
  EXPECT_EQ(S_OK, server_->AddStub(&kObject, stub.get()));
  // A second registration under the same object id fails, whether it is the same stub or another
  // one.
  EXPECT_EQ(E_FAILED, server_->AddStub(&kObject, stub.get()));
  EXPECT_EQ(E_FAILED, server_->AddStub(&kObject, other.get()));
  EXPECT_EQ(E_INVALIDPOINTER, server_->AddStub(&kObject, nullptr));
  EXPECT_EQ(S_OK, server_->RemoveStub(&kObject));
  EXPECT_EQ(E_FAILED, server_->RemoveStub(&kObject));

  auto arguments = StreamOf("");
  auto reply = StreamOf("");
  // After removal, calls for the object get E_NOSTUB.
  EXPECT_EQ(E_NOSTUB, client_->Execute(&connection_, kObject, 1, arguments.get(), reply.get(), 5000));
  EXPECT_EQ(0, stub->Calls());
  stub.reset();
  other.reset();
  // Both stubs are destroyed once the test drops its references, so the server holds none after
  // the failed adds and the removal.
  EXPECT_EQ(2, stubsDestroyed_.load());
}

TEST_F(RpcTest, BindingFollowsInitializeAndFinalize) {
  RefPtr<IRpc> rpc;
  ASSERT_EQ(S_OK, CreateRpc(rpc));
  auto arguments = StreamOf("");
  auto reply = StreamOf("");
  RefPtr<ITransport> held;
  // Before Initialize, Execute, GetTransport and Finalize all report E_NOTINITIALIZED.
  EXPECT_EQ(E_NOTINITIALIZED, rpc->Execute(&connection_, kObject, 1, arguments.get(), reply.get(), 0));
  EXPECT_EQ(E_NOTINITIALIZED, rpc->GetTransport(held));
  EXPECT_EQ(E_NOTINITIALIZED, rpc->Finalize());
  EXPECT_EQ(E_INVALIDPOINTER, rpc->Initialize(nullptr, 0));

  auto first = LoopbackTransportForTest::Create();
  auto second = LoopbackTransportForTest::Create();
  ASSERT_EQ(S_OK, rpc->Initialize(first.get(), 0));
  // Initialize registers exactly one sink on the transport.
  EXPECT_EQ(1u, first->SinkCount());
  ASSERT_EQ(S_OK, rpc->GetTransport(held));
  EXPECT_EQ(static_cast<ITransport*>(first.get()), held.get());

  // Initializing again moves the sink from the first transport to the second.
  ASSERT_EQ(S_OK, rpc->Initialize(second.get(), 0));
  EXPECT_EQ(0u, first->SinkCount());
  EXPECT_EQ(1u, second->SinkCount());

  EXPECT_EQ(S_OK, rpc->Finalize());
  EXPECT_EQ(0u, second->SinkCount());
  EXPECT_EQ(E_NOTINITIALIZED, rpc->Finalize());
  EXPECT_EQ(E_NOTINITIALIZED, rpc->GetTransport(held));
  // A failed GetTransport clears its out parameter as well.
  EXPECT_EQ(nullptr, held);

  ASSERT_EQ(S_OK, rpc->Initialize(first.get(), 0));
  // Releasing the last reference without Finalize still removes the sink.
  rpc.reset();
  EXPECT_EQ(0u, first->SinkCount());
}

TEST_F(RpcTest, ReleasingTheLastReferenceDuringACallWaitsForTheCallAndFreesOnce) {
  // The temporary RefPtr is released at the end of this statement, so the client is the stub's
  // only owner and the count checked below proves it was freed with the client.
  ASSERT_EQ(S_OK, client_->AddStub(&kObject, MakeRef<FunctionStubForTest>(kObject, Echo,
                                                                          &stubsDestroyed_).get()));
  // Raw pointer kept because client_ is reset while the call is still running on the other thread.
  IRpc* const rpc = client_.get();
  auto arguments = StreamOf("");
  auto reply = StreamOf("");
  auto waiting = std::async(std::launch::async, [&] {
    return rpc->Execute(&silentConnection_, kObject, 1, arguments.get(), reply.get(), 3000);
  });
  ASSERT_TRUE(WaitForSent(1));

  client_.reset();
  EXPECT_EQ(1u, clientTransport_->SinkCount());  // still bound: the call holds it
  // The call keeps the object alive until its 3000 ms timeout ends it.
  EXPECT_EQ(E_TIMEOUT, waiting.get());

  EXPECT_EQ(0u, clientTransport_->SinkCount());
  // Exactly one stub was destroyed, and the reply stream was never written.
  EXPECT_EQ(1, stubsDestroyed_.load());
  EXPECT_EQ("", Contents(reply.get()));
  // A response for the abandoned call now finds nobody to deliver to.
  const size_t delivered = clientTransport_->DataResults().size();
  // Processed counts every injected message, including those with no sink to deliver to, so it
  // shows the injection was handled even though DataResults does not grow.
  const size_t processed = clientTransport_->Processed();
  clientTransport_->Inject(silentConnection_, kRpcType,
                           Response(CallIdIn(clientTransport_->Sent()[0].bytes), 0, 0, ""));
  ASSERT_TRUE(WaitUntil([&] { return clientTransport_->Processed() > processed; }));
  EXPECT_EQ(delivered, clientTransport_->DataResults().size());
}

}  // namespace
}  // namespace quorvel
