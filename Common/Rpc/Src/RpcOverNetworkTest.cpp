// Remote calls in both directions over the real network transport on loopback: a client
// calling stubs in a server, and a server pushing callbacks to a client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CompletionThread.h"
#include "Event.h"
#include "FunctionStubForTest.h"
#include "ITransport.h"
#include "Rpc.h"
#include "RpcCallbackThread.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::FunctionStubForTest;
using test::WaitUntil;

constexpr uint32_t kLoopback = 0x7F000001;
const UUID kServerObject(0x5E5E0001u, 0x0001u, 0x0002u, 0x0102030405060708ull);
const UUID kClientObject(0xC1C10001u, 0x0001u, 0x0002u, 0x0102030405060708ull);

RefPtr<IDataStream> StringStream(const std::string& text) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteString(text);
  return stream;
}

std::string ReadString(IDataStream* stream) {
  std::string text;
  stream->ReadString(text);
  return text;
}

// Answers its string argument with the string and "!"; result 7.
Result Echo(const UUID&, uint16_t, IDataStream* request, IDataStream* reply) {
  reply->WriteString(ReadString(request) + "!");
  return 7;
}

// A server transport (notifications on its own thread, as the directory runs it) and a
// client-only transport (responses handled on the connection's loop), each with its
// remote-call object, joined by one connection.
class RpcOverNetworkTest : public ::testing::Test {
 protected:
  // The server transport is created on a port chosen by FreeTcpPort and set up before the client
  // transport. Each remote-call object is bound to its transport before Open connects. That way
  // the server is listening, and both sides have a sink, before the shared connection_ exists.
  void SetUp() override {
    port_ = test::FreeTcpPort();
    ASSERT_EQ(S_OK, NetworkTransport::CreateInstance(0, port_, serverTransport_));
    ASSERT_EQ(S_OK, serverTransport_->Initialize(true, true));
    // Port 0 gives the client transport no listening port of its own. It only makes outgoing
    // connections, like the one Open opens to port_.
    ASSERT_EQ(S_OK, NetworkTransport::CreateInstance(0, 0, clientTransport_));
    ASSERT_EQ(S_OK, clientTransport_->Initialize(false, true));
    ASSERT_EQ(S_OK, CreateRpc(serverRpc_));
    ASSERT_EQ(S_OK, serverRpc_->Initialize(serverTransport_.get(), 0));
    ASSERT_EQ(S_OK, CreateRpc(clientRpc_));
    ASSERT_EQ(S_OK, clientRpc_->Initialize(clientTransport_.get(), 0));
    connection_ = Open();
  }

  // The transports first: the sink sets hold no references, so the remote-call objects
  // must stay alive until nothing can deliver to them any more.
  void TearDown() override {
    // An ASSERT that fails in SetUp returns early and leaves the later pointers null, so each
    // transport is checked before it is finalised.
    if (clientTransport_) clientTransport_->Finalize();
    if (serverTransport_) serverTransport_->Finalize();
  }

  // This uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a
  // function that returns a value. If the connection fails, the UUID comes back unfilled and the
  // calls made on it fail too.
  UUID Open() {
    UUID connection;
    EXPECT_EQ(S_OK, clientTransport_->OpenConnection(kLoopback, port_, connection, 5000));
    return connection;
  }

  // Every call goes to method 1. A timeout of 0 makes the call one-way:
  // ClientCallsStubsInTheServer gets S_OK back without waiting for the stub. The reply is read
  // whatever the result, so after E_NOSTUB it must come back empty.
  Result Call(const UUID& connection, const UUID& object, const std::string& argument,
              std::string& reply, uint32_t timeoutMs = 10000) {
    auto arguments = StringStream(argument);
    RefPtr<IDataStream> replyStream;
    CreateNetworkDataStream(replyStream);
    const Result result = clientRpc_->Execute(&connection, object, 1, arguments.get(),
                                              replyStream.get(), timeoutMs);
    reply = ReadString(replyStream.get());
    return result;
  }

  uint16_t port_ = 0;
  RefPtr<ITransport> serverTransport_;
  RefPtr<ITransport> clientTransport_;
  RefPtr<IRpc> serverRpc_;
  RefPtr<IRpc> clientRpc_;
  // This is the one connection SetUp opens. Most tests use only this one, and the concurrency test
  // adds three more.
  UUID connection_;
};

TEST_F(RpcOverNetworkTest, ClientCallsStubsInTheServer) {
  auto stub = MakeRef<FunctionStubForTest>(kServerObject, Echo);
  ASSERT_EQ(S_OK, serverRpc_->AddStub(&kServerObject, stub.get()));

  std::string reply;
  EXPECT_EQ(7, Call(connection_, kServerObject, "over the wire", reply));
  EXPECT_EQ("over the wire!", reply);

  // kClientObject is registered only on the client side, so the server has no stub for it. The
  // call never reaches Echo.
  EXPECT_EQ(E_NOSTUB, Call(connection_, kClientObject, "nobody", reply));
  EXPECT_EQ("", reply);

  // A one-way call returns before the stub runs, so the stub's count is polled. The echo call and
  // this one make 2, and the E_NOSTUB call does not count.
  EXPECT_EQ(S_OK, Call(connection_, kServerObject, "one way", reply, 0));
  EXPECT_TRUE(WaitUntil([&] { return stub->Calls() == 2; }));
}

// Thread t uses connection t % 4, so each connection carries the calls of two threads. For
// example, thread 5 uses connections[1] and sends "5/0" through "5/24". Every argument is unique,
// so a reply handed to the wrong caller shows up as a mismatch.
TEST_F(RpcOverNetworkTest, ConcurrentCallersOverSeveralConnectionsEachGetTheirOwnReply) {
  auto stub = MakeRef<FunctionStubForTest>(kServerObject, Echo);
  ASSERT_EQ(S_OK, serverRpc_->AddStub(&kServerObject, stub.get()));
  std::vector<UUID> connections{connection_, Open(), Open(), Open()};
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;

  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      const UUID& connection = connections[static_cast<size_t>(t) % connections.size()];
      for (int k = 0; k < kCallsPerThread; ++k) {
        const std::string argument = std::to_string(t) + "/" + std::to_string(k);
        std::string reply;
        if (Call(connection, kServerObject, argument, reply) != 7 || reply != argument + "!") {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(0, mismatches.load());
  // 8 threads times 25 calls gives 200 calls, all of them counted by the one stub.
  EXPECT_EQ(kThreads * kCallsPerThread, stub->Calls());
}

TEST_F(RpcOverNetworkTest, ServerPushesCallbacksToTheClient) {
  std::mutex lock;
  std::vector<std::pair<UUID, std::string>> arrivals;
  // The recorder runs on the client side. It stores the connection id it is given together with
  // the string it received, under the lock, because the test thread reads arrivals at the same
  // time.
  auto recorder = MakeRef<FunctionStubForTest>(
      kClientObject, [&](const UUID& connection, uint16_t, IDataStream* request, IDataStream*) {
        std::lock_guard<std::mutex> guard(lock);
        arrivals.emplace_back(connection, ReadString(request));
        return S_OK;
      });
  ASSERT_EQ(S_OK, clientRpc_->AddStub(&kClientObject, recorder.get()));
  ASSERT_EQ(S_OK, serverRpc_->SetWriteOption(5));
  // RpcCallbackThread pushes calls out through serverRpc_. A connection is added to it before any
  // CallBack names that connection.
  RefPtr<RpcCallbackThread> callbacks(new RpcCallbackThread(serverRpc_.get()));
  ASSERT_EQ(S_OK, callbacks->Initialize());
  ASSERT_EQ(S_OK, callbacks->AddConnection(connection_));

  // Three callbacks go out on one connection. They are expected to arrive in the order they were
  // sent, each tagged with the client's connection_.
  for (const char* text : {"first", "second", "third"}) {
    auto arguments = StringStream(text);
    RefPtr<IDataStream> reply;
    CreateNetworkDataStream(reply);
    ASSERT_EQ(S_OK, callbacks->CallBack(&connection_, &kClientObject, 0, arguments.get(),
                                        reply.get()));
  }
  // Success from CallBack is not taken as delivery: the arrivals are polled until all three are
  // there.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return arrivals.size() == 3;
  }));
  const std::vector<std::pair<UUID, std::string>> expected{
      {connection_, "first"}, {connection_, "second"}, {connection_, "third"}};
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(expected, arrivals);
  }
  // After sending, the callback thread should still list the one connection, with nothing pending
  // on it.
  EXPECT_TRUE(WaitUntil([&] {
    uint32_t connections = 0;
    uint32_t pending = 0;
    callbacks->GetCallbackStatistics(connections, pending);
    return connections == 1 && pending == 0;
  }));
}

// The stub blocks for up to 10 s, so no answer comes before the client closes the connection. The
// call has a 2000 ms timeout, and the test checks it ends with E_TIMEOUT only after that full
// wait, not earlier when the connection closes.
TEST_F(RpcOverNetworkTest, CallWhoseConnectionClosesEndsByItsTimeout) {
  Event release;
  std::atomic<bool> released{false};
  auto stub = MakeRef<FunctionStubForTest>(
      kServerObject, [&](const UUID&, uint16_t, IDataStream*, IDataStream*) {
        release.Wait(10000);
        released.store(true);
        return S_OK;
      });
  ASSERT_EQ(S_OK, serverRpc_->AddStub(&kServerObject, stub.get()));

  auto waiting = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    const Result result = Call(connection_, kServerObject, "", reply, 2000);
    return std::make_pair(result, std::chrono::steady_clock::now() - start);
  });
  // The connection is closed only once the request has reached the stub.
  ASSERT_TRUE(WaitUntil([&] { return stub->Calls() == 1; }));
  EXPECT_EQ(S_OK, clientTransport_->CloseConnection(connection_));

  const auto [result, elapsed] = waiting.get();
  // release is set only after the call has returned, so the stub stays blocked for the whole wait.
  release.Set();
  EXPECT_EQ(E_TIMEOUT, result);
  EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
  EXPECT_TRUE(WaitUntil([&] { return released.load(); }));  // the stub is done with `release`
}

// An asynchronous call is answered on the loop with the stub's result and reply; once the
// remote-call object is finalised and let go, nothing of it keeps the completion thread.
TEST_F(RpcOverNetworkTest, AnAsynchronousCallIsAnsweredAndLeavesNoTimerBehind) {
  auto stub = MakeRef<FunctionStubForTest>(kServerObject, Echo);
  ASSERT_EQ(S_OK, serverRpc_->AddStub(&kServerObject, stub.get()));
  std::promise<std::pair<Result, std::string>> answered;
  auto arguments = StringStream("later");
  // The call is given 30 s to be answered. The callback accepts a null reply, but a null reply
  // would then fail the comparison below.
  ASSERT_EQ(S_OK, clientRpc_->ExecuteAsync(
                      connection_, kServerObject, 1, arguments.get(), std::chrono::seconds(30),
                      [&](IRpc::CallEnd end, Result result, IDataStream* reply) {
                        EXPECT_EQ(end, IRpc::CallEnd::Answered);
                        answered.set_value({result, reply ? ReadString(reply) : ""});
                      }));
  std::future<std::pair<Result, std::string>> answer = answered.get_future();
  // The wait is bounded, so a lost answer fails the test instead of hanging it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::make_pair(Result{7}, std::string("later!")));
  // The one the call's time-out is set on, held by the remote-call object.
  const std::weak_ptr<CompletionThread> completions = CompletionThread::Acquire();
  // The shared pointer Acquire returns is a temporary and is gone by this line. So a live weak
  // pointer means something else still holds the thread.
  EXPECT_FALSE(completions.expired());

  // The transport is finalised first so nothing more can be delivered. Then the remote-call object
  // is finalised and released. Only after that must its hold on the completion thread be gone.
  clientTransport_->Finalize();
  clientRpc_->Finalize();
  clientRpc_.reset();
  EXPECT_TRUE(completions.expired()) << "the call's expiry timer outlived its remote-call object";
}

}  // namespace
}  // namespace quorvel
