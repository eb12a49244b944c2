#include "RpcCallbackThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CapturingLogStore.h"
#include "FunctionStubForTest.h"
#include "IWritableNotice.h"
#include "LoopbackTransportForTest.h"
#include "Rpc.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::FunctionStubForTest;
using test::LoopbackTransportForTest;
using test::ScopedLogCapture;
using test::WaitUntil;

const UUID kClientObject(0xC0FFEE00u, 0x0001u, 0x0002u, 0x0304050607080910ull);

// The callback thread with its passes made visible: how many ran and what the last one
// asked for (false: the thread sleeps until woken).
class ObservedCallbackThread : public RpcCallbackThread {
 public:
  using RpcCallbackThread::RpcCallbackThread;

  uint32_t Passes() const { return passes_.load(); }
  bool LastPassAskedForMore() const { return lastAgain_.load(); }

 protected:
  ~ObservedCallbackThread() override { ThreadStop(); }

  bool ThreadFunc() override {
    const bool again = RpcCallbackThread::ThreadFunc();
    lastAgain_.store(again);
    passes_.fetch_add(1);
    return again;
  }

 private:
  std::atomic<uint32_t> passes_{0};
  std::atomic<bool> lastAgain_{false};
};

// A series of callbacks carrying "<name>1" .. "<name><count>", counting how often it was
// asked; with endEarly it ends after its first callback without one marked last.
class CountingSeries : public RpcCallbackThread::ICallbackSeries, public IRefCountImpl {
 public:
  CountingSeries(const UUID& connectionId, std::string name, int count, bool endEarly = false)
      : connectionId_(connectionId), name_(std::move(name)), count_(count), endEarly_(endEarly) {}

  RefPtr<RpcCallbackThread::CallbackInfo> NextCallback(bool& last) override {
    const int made = ++asked_;
    if (endEarly_ && made > 1) return nullptr;
    RefPtr<IDataStream> arguments;
    RefPtr<IDataStream> reply;
    CreateNetworkDataStream(arguments);
    CreateNetworkDataStream(reply);
    arguments->WriteString(name_ + std::to_string(made));
    last = made == count_;
    return RefPtr<RpcCallbackThread::CallbackInfo>(new RpcCallbackThread::CallbackInfo(
        connectionId_, kClientObject, 0, arguments.get(), reply.get()));
  }
  int Asked() const { return asked_.load(); }

 private:
  ~CountingSeries() override = default;
  const UUID connectionId_;
  const std::string name_;
  const int count_;
  const bool endEarly_;
  std::atomic<int> asked_{0};
};

struct Arrival {
  UUID connectionId;
  uint16_t methodId;
  std::string text;
};

std::pair<uint32_t, uint32_t> Statistics(RpcCallbackThread& thread) {
  uint32_t connections = 0;
  uint32_t pending = 0;
  thread.GetCallbackStatistics(connections, pending);
  return {connections, pending};
}

int32_t ReferenceCount(IRefCount* object) {
  object->AddRef();
  return object->Release();
}

// A server pushing callbacks over two connections A and B to one client, whose stub records
// what arrives in arrival order.
class RpcCallbackThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CreateRpc(serverRpc_));
    ASSERT_EQ(S_OK, serverRpc_->Initialize(serverTransport_.get(), 0));
    ASSERT_EQ(S_OK, CreateRpc(clientRpc_));
    ASSERT_EQ(S_OK, clientRpc_->Initialize(clientTransport_.get(), 0));
    auto recorder = MakeRef<FunctionStubForTest>(
        kClientObject, [this](const UUID& connectionId, uint16_t methodId, IDataStream* request,
                              IDataStream* /*reply*/) {
          std::string text;
          request->ReadString(text);
          std::lock_guard<std::mutex> guard(arrivalsLock_);
          arrivals_.push_back(Arrival{connectionId, methodId, text});
          return S_OK;
        });
    ASSERT_EQ(S_OK, clientRpc_->AddStub(&kClientObject, recorder.get()));
    thread_ = RefPtr<ObservedCallbackThread>(new ObservedCallbackThread(serverRpc_.get()));
  }

  // The thread first, so that nothing is sent any more; then unbinding waits for a delivery
  // in progress, so no delivery thread is left holding the last reference to a remote-call
  // object that holds its own transport.
  void TearDown() override {
    thread_.reset();
    serverRpc_->Finalize();
    clientRpc_->Finalize();
  }

  void StartWith(const std::vector<UUID>& connections) {
    ASSERT_EQ(S_OK, thread_->Initialize());
    for (const UUID& id : connections) ASSERT_EQ(S_OK, thread_->AddConnection(id));
  }

  Result Push(const UUID& connection, const std::string& text, uint32_t methodId = 0) {
    RefPtr<IDataStream> arguments;
    RefPtr<IDataStream> reply;
    CreateNetworkDataStream(arguments);
    CreateNetworkDataStream(reply);
    arguments->WriteString(text);
    return thread_->CallBack(&connection, &kClientObject, methodId, arguments.get(), reply.get());
  }

  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> guard(arrivalsLock_);
    return arrivals_;
  }
  bool WaitForArrivals(size_t count) {
    return WaitUntil([&] { return Arrivals().size() >= count; });
  }
  std::vector<std::string> TextsFrom(const UUID& connection) {
    std::vector<std::string> texts;
    for (const Arrival& arrival : Arrivals()) {
      if (arrival.connectionId == connection) texts.push_back(arrival.text);
    }
    return texts;
  }

  std::mutex arrivalsLock_;
  std::vector<Arrival> arrivals_;
  RefPtr<LoopbackTransportForTest> serverTransport_ = LoopbackTransportForTest::Create();
  RefPtr<LoopbackTransportForTest> clientTransport_ = LoopbackTransportForTest::Create();
  const UUID a_ = LoopbackTransportForTest::Connect(*serverTransport_, *clientTransport_);
  const UUID b_ = LoopbackTransportForTest::Connect(*serverTransport_, *clientTransport_);
  RefPtr<IRpc> serverRpc_;
  RefPtr<IRpc> clientRpc_;
  RefPtr<ObservedCallbackThread> thread_;
};

TEST_F(RpcCallbackThreadTest, OperationsBeforeInitializeFailAndQueueNothing) {
  ScopedLogCapture capture;
  EXPECT_EQ(E_NOTINITIALIZED, thread_->AddConnection(a_));
  EXPECT_EQ(E_NOTINITIALIZED, Push(a_, "early"));
  EXPECT_EQ(E_NOTINITIALIZED, thread_->RemoveConnection(a_));
  EXPECT_EQ(std::make_pair(0u, 0u), Statistics(*thread_));
  const auto lines = capture.store().Matching("RpcCallbackThread not initialized");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("RETURN Result: 0x8000000b - RpcCallbackThread not initialized", lines[1].text);
  EXPECT_EQ(static_cast<uint32_t>(LevelSevere), lines[1].level);
  EXPECT_EQ("quorvel::RpcCallbackThread::CallBack", lines[1].function);
  EXPECT_EQ("Common/Rpc/Src/RpcCallbackThread", lines[1].source);

  EXPECT_EQ(S_OK, thread_->Initialize());
  EXPECT_EQ(E_ALREADYINITIALIZED, thread_->Initialize());
  EXPECT_TRUE(capture.store().Contains(
      "RETURN Result: 0x8000000c - RpcCallbackThread already initialized"));
}

TEST_F(RpcCallbackThreadTest, CallbacksAreSentOneWayToTheClientStub) {
  ScopedLogCapture capture(3);
  StartWith({a_});
  EXPECT_EQ(S_OK, Push(a_, "hello", 0x10007));
  ASSERT_TRUE(WaitForArrivals(1));

  const Arrival arrival = Arrivals()[0];
  EXPECT_EQ(a_, arrival.connectionId);
  EXPECT_EQ(7, arrival.methodId);  // the 32-bit method id goes out as 16 bits
  EXPECT_EQ("hello", arrival.text);
  const auto sent = serverTransport_->Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, sent[0].bytes[0]);  // one-way request
  EXPECT_TRUE(clientTransport_->Sent().empty());
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*thread_) == std::make_pair(1u, 0u); }));

  const auto lines = capture.store().Matching("RETURN Result: 0x0 - ");
  const bool loggedCallBack = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.function == "quorvel::RpcCallbackThread::CallBack" &&
           line.source == "Common/Rpc/Src/RpcCallbackThread";
  });
  EXPECT_TRUE(loggedCallBack);
}

TEST_F(RpcCallbackThreadTest, SendsRotateAcrossConnections) {
  StartWith({a_, b_});
  serverTransport_->SetAllReadyForWrite(false, {a_, b_});
  for (const char* text : {"1", "2", "3"}) {
    ASSERT_EQ(S_OK, Push(a_, std::string("A") + text));
    ASSERT_EQ(S_OK, Push(b_, std::string("B") + text));
  }
  EXPECT_EQ(std::make_pair(2u, 6u), Statistics(*thread_));

  serverTransport_->SetAllReadyForWrite(true, {a_, b_});
  ASSERT_TRUE(WaitForArrivals(6));

  const auto arrivals = Arrivals();
  for (size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_NE(arrivals[i - 1].connectionId, arrivals[i].connectionId) << "send " << i;
  }
  EXPECT_EQ((std::vector<std::string>{"A1", "A2", "A3"}), TextsFrom(a_));
  EXPECT_EQ((std::vector<std::string>{"B1", "B2", "B3"}), TextsFrom(b_));
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*thread_).second == 0; }));
}

TEST_F(RpcCallbackThreadTest, OnlyConnectionsReadyForWritingAreSentTo) {
  StartWith({a_, b_});
  serverTransport_->SetReadyForWrite(a_, false);
  ASSERT_EQ(S_OK, Push(a_, "A1"));
  ASSERT_EQ(S_OK, Push(b_, "B1"));
  ASSERT_EQ(S_OK, Push(b_, "B2"));
  ASSERT_TRUE(WaitForArrivals(2));
  // A's callback is asked about again and again but stays queued.
  const uint32_t queries = serverTransport_->ReadyQueries();
  ASSERT_TRUE(WaitUntil([&] { return serverTransport_->ReadyQueries() > queries + 2; }));
  EXPECT_TRUE(TextsFrom(a_).empty());
  EXPECT_EQ(std::make_pair(2u, 1u), Statistics(*thread_));

  serverTransport_->SetReadyForWrite(a_, true);
  ASSERT_TRUE(WaitForArrivals(3));
  EXPECT_EQ(std::vector<std::string>{"A1"}, TextsFrom(a_));
}

TEST_F(RpcCallbackThreadTest, QueueOfOneConnectionHoldsAtMost101Callbacks) {
  StartWith({a_});
  serverTransport_->SetReadyForWrite(a_, false);
  for (int i = 0; i < 102; ++i) ASSERT_EQ(S_OK, Push(a_, std::to_string(i)));
  EXPECT_EQ(std::make_pair(1u, 101u), Statistics(*thread_));

  serverTransport_->SetReadyForWrite(a_, true);
  ASSERT_TRUE(WaitUntil([&] { return Statistics(*thread_).second == 0; }));
  ASSERT_TRUE(WaitForArrivals(101));
  const auto texts = TextsFrom(a_);
  ASSERT_EQ(101u, texts.size());
  EXPECT_EQ("0", texts.front());
  EXPECT_EQ("100", texts.back());
}

TEST_F(RpcCallbackThreadTest, RemovingAConnectionDropsItsCallbacksAndTheThreadSleepsAtZero) {
  StartWith({a_, b_});
  serverTransport_->SetReadyForWrite(a_, false);
  RefPtr<IDataStream> arguments;
  RefPtr<IDataStream> reply;
  CreateNetworkDataStream(arguments);
  CreateNetworkDataStream(reply);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(S_OK, thread_->CallBack(&a_, &kClientObject, 0, arguments.get(), reply.get()));
  }
  EXPECT_EQ(std::make_pair(2u, 5u), Statistics(*thread_));
  EXPECT_EQ(6, ReferenceCount(arguments.get()));  // ours and one per queued callback
  // While callbacks are pending the thread keeps running passes.
  const uint32_t passes = thread_->Passes();
  ASSERT_TRUE(WaitUntil(
      [&] { return thread_->Passes() > passes + 2 && thread_->LastPassAskedForMore(); }));

  EXPECT_EQ(S_OK, thread_->RemoveConnection(a_));
  EXPECT_EQ(std::make_pair(1u, 0u), Statistics(*thread_));
  EXPECT_TRUE(WaitUntil([&] { return !thread_->LastPassAskedForMore(); }));
  EXPECT_EQ(1, ReferenceCount(arguments.get()));
  EXPECT_TRUE(Arrivals().empty());

  // A callback for a connection that is not (or no longer) known is dropped quietly.
  EXPECT_EQ(S_OK, thread_->CallBack(&a_, &kClientObject, 0, arguments.get(), reply.get()));
  EXPECT_EQ(std::make_pair(1u, 0u), Statistics(*thread_));
  EXPECT_EQ(S_OK, thread_->RemoveConnection(a_));
}

TEST_F(RpcCallbackThreadTest, AddingAConnectionTwiceKeepsItsQueue) {
  StartWith({a_});
  serverTransport_->SetReadyForWrite(a_, false);
  ASSERT_EQ(S_OK, Push(a_, "kept"));
  EXPECT_EQ(S_OK, thread_->AddConnection(a_));
  EXPECT_EQ(std::make_pair(1u, 1u), Statistics(*thread_));
  serverTransport_->SetReadyForWrite(a_, true);
  ASSERT_TRUE(WaitForArrivals(1));
  EXPECT_EQ(std::vector<std::string>{"kept"}, TextsFrom(a_));
}

TEST_F(RpcCallbackThreadTest, CallbackWithoutItsPointersIsRefused) {
  StartWith({a_});
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  EXPECT_EQ(E_INVALIDPOINTER, thread_->CallBack(nullptr, &kClientObject, 0, stream.get(), stream.get()));
  EXPECT_EQ(E_INVALIDPOINTER, thread_->CallBack(&a_, nullptr, 0, stream.get(), stream.get()));
  EXPECT_EQ(E_INVALIDPOINTER, thread_->CallBack(&a_, &kClientObject, 0, nullptr, stream.get()));
  EXPECT_EQ(E_INVALIDPOINTER, thread_->CallBack(&a_, &kClientObject, 0, stream.get(), nullptr));
  EXPECT_EQ(std::make_pair(1u, 0u), Statistics(*thread_));
}

TEST_F(RpcCallbackThreadTest, DestructionStopsTheThreadAndReleasesQueuedCallbacks) {
  StartWith({a_});
  serverTransport_->SetReadyForWrite(a_, false);
  RefPtr<IDataStream> arguments;
  CreateNetworkDataStream(arguments);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(S_OK, thread_->CallBack(&a_, &kClientObject, 0, arguments.get(), arguments.get()));
  }
  EXPECT_EQ(7, ReferenceCount(arguments.get()));
  const int32_t rpcReferences = ReferenceCount(serverRpc_.get());

  thread_.reset();
  EXPECT_EQ(1, ReferenceCount(arguments.get()));
  EXPECT_EQ(rpcReferences - 1, ReferenceCount(serverRpc_.get()));
}

TEST_F(RpcCallbackThreadTest, SeriesIsAskedOnlyWhenItsNextCallbackCanGoAndKeepsItsPlace) {
  StartWith({a_});
  serverTransport_->SetReadyForWrite(a_, false);
  ASSERT_EQ(S_OK, Push(a_, "before"));
  const RefPtr<CountingSeries> series(new CountingSeries(a_, "S", 3));
  ASSERT_EQ(S_OK, thread_->CallBackSeries(&a_, series.get()));
  ASSERT_EQ(S_OK, Push(a_, "after"));
  // A series counts as one pending callback until its last has gone.
  EXPECT_EQ(std::make_pair(1u, 3u), Statistics(*thread_));
  const uint32_t queries = serverTransport_->ReadyQueries();
  ASSERT_TRUE(WaitUntil([&] { return serverTransport_->ReadyQueries() > queries + 2; }));
  EXPECT_EQ(0, series->Asked());

  serverTransport_->SetReadyForWrite(a_, true);
  ASSERT_TRUE(WaitForArrivals(5));
  EXPECT_EQ((std::vector<std::string>{"before", "S1", "S2", "S3", "after"}), TextsFrom(a_));
  EXPECT_EQ(3, series->Asked());
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*thread_) == std::make_pair(1u, 0u); }));
}

TEST_F(RpcCallbackThreadTest, SeriesThatEndsEarlyLeavesTheQueue) {
  StartWith({a_});
  const RefPtr<CountingSeries> series(new CountingSeries(a_, "S", 100, /*endEarly=*/true));
  ASSERT_EQ(S_OK, thread_->CallBackSeries(&a_, series.get()));
  ASSERT_EQ(S_OK, Push(a_, "next"));
  ASSERT_TRUE(WaitForArrivals(2));
  EXPECT_EQ((std::vector<std::string>{"S1", "next"}), TextsFrom(a_));
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*thread_) == std::make_pair(1u, 0u); }));
}

TEST_F(RpcCallbackThreadTest, SeriesOfAConnectionRemovedIsReleased) {
  StartWith({a_});
  serverTransport_->SetReadyForWrite(a_, false);
  const RefPtr<CountingSeries> series(new CountingSeries(a_, "S", 3));
  ASSERT_EQ(S_OK, thread_->CallBackSeries(&a_, series.get()));
  // Ours and the queue's; a pass in progress may hold one more for a moment.
  EXPECT_TRUE(WaitUntil([&] { return ReferenceCount(series.get()) == 2; }));
  EXPECT_EQ(S_OK, thread_->RemoveConnection(a_));
  EXPECT_TRUE(WaitUntil([&] { return ReferenceCount(series.get()) == 1; }));
  EXPECT_EQ(0, series->Asked());
  EXPECT_EQ(std::make_pair(0u, 0u), Statistics(*thread_));
  EXPECT_EQ(E_INVALIDPOINTER, thread_->CallBackSeries(&a_, nullptr));
}

// Without a connection that can take data the thread waits between rotations instead of
// asking again at once, longer each time up to a limit; the test bounds the time from below
// only, so a slow machine cannot fail it.
TEST_F(RpcCallbackThreadTest, RotationWithNoConnectionReadyBacksOff) {
  StartWith({a_});
  serverTransport_->SetReadyForWrite(a_, false);
  ASSERT_EQ(S_OK, Push(a_, "waiting"));
  constexpr uint32_t kRotations = 20;
  const uint32_t queries = serverTransport_->ReadyQueries();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return serverTransport_->ReadyQueries() >= queries + kRotations + 1; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // At least the longest wait for each rotation after the first few.
  EXPECT_GE(elapsed, (kRotations - 8) * RpcCallbackThread::LongestBackOff);

  // A new callback for a connection that can take it still goes.
  EXPECT_EQ(S_OK, thread_->AddConnection(b_));
  ASSERT_EQ(S_OK, Push(b_, "at once"));
  ASSERT_TRUE(WaitForArrivals(1));
  EXPECT_EQ(std::vector<std::string>{"at once"}, TextsFrom(b_));
}

// A loopback transport that keeps the callback thread's writable wake-ups, as the network
// transport does. One connection can be set to drain just after the thread's second look at it
// in a pass (the look made once its wake was kept): the answer is still "full", then the
// connection takes data and its wake fires while that pass is still running.
class WatchableLoopbackTransport : public LoopbackTransportForTest, public IWritableNotice {
 public:
  static RefPtr<WatchableLoopbackTransport> Create() {
    RefPtr<WatchableLoopbackTransport> transport(new WatchableLoopbackTransport());
    transport->ThreadStart();
    return transport;
  }

  void DrainAfterWatchedLook(const UUID& connectionId) {
    std::lock_guard<std::mutex> guard(wakesLock_);
    draining_ = connectionId;
  }
  bool Drained() const { return drained_.load(); }

  Result NotifyWhenWritable(const UUID& connectionId, std::function<void()> wake) override {
    std::lock_guard<std::mutex> guard(wakesLock_);
    wakes_[connectionId] = std::move(wake);
    return S_OK;
  }
  Result ConnectionReadyForWrite(const UUID& connectionId, bool& ready) override {
    const Result result = LoopbackTransportForTest::ConnectionReadyForWrite(connectionId, ready);
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> guard(wakesLock_);
      const auto kept = wakes_.find(connectionId);
      if (draining_ != connectionId || kept == wakes_.end()) return result;
      wake = std::move(kept->second);
      wakes_.erase(kept);
      draining_ = UUID();
    }
    SetReadyForWrite(connectionId, true);
    drained_.store(true);
    wake();
    return result;
  }

 private:
  WatchableLoopbackTransport() = default;
  ~WatchableLoopbackTransport() override = default;

  std::mutex wakesLock_;
  std::map<UUID, std::function<void()>> wakes_;
  UUID draining_;
  std::atomic<bool> drained_{false};
};

// A connection that takes data again while the pass that visited it is still running: its
// wake-up comes before the thread's loop clears the wake event for the next pass. The other
// connection, with nothing queued, then ends the rotation, and the thread sleeps for as long
// as it sleeps when every connection will wake it; here that is longer than the test waits,
// so the callback goes only if the thread kept the wake-up.
TEST(RpcCallbackThreadWakeTest, WakeDuringAPassThatGoesOnEndsTheRotationsSleep) {
  const RefPtr<WatchableLoopbackTransport> server = WatchableLoopbackTransport::Create();
  const RefPtr<LoopbackTransportForTest> client = LoopbackTransportForTest::Create();
  UUID first = LoopbackTransportForTest::Connect(*server, *client);
  UUID second = LoopbackTransportForTest::Connect(*server, *client);
  // A rotation starts at the lowest connection id.
  if (second < first) std::swap(first, second);
  RefPtr<IRpc> rpc;
  ASSERT_EQ(S_OK, CreateRpc(rpc));
  ASSERT_EQ(S_OK, rpc->Initialize(server.get(), 0));
  auto thread = RefPtr<ObservedCallbackThread>(
      new ObservedCallbackThread(rpc.get(), std::chrono::minutes(10)));
  ASSERT_EQ(S_OK, thread->Initialize());
  // The thread's first pass, made with no connection, leaves the rotation at its start.
  ASSERT_TRUE(WaitUntil([&] { return thread->Passes() >= 1; }));
  ASSERT_EQ(S_OK, thread->AddConnection(first));
  ASSERT_EQ(S_OK, thread->AddConnection(second));
  server->SetReadyForWrite(first, false);
  server->DrainAfterWatchedLook(first);

  RefPtr<IDataStream> arguments;
  RefPtr<IDataStream> reply;
  CreateNetworkDataStream(arguments);
  CreateNetworkDataStream(reply);
  arguments->WriteString("late");
  ASSERT_EQ(S_OK, thread->CallBack(&first, &kClientObject, 0, arguments.get(), reply.get()));

  EXPECT_TRUE(WaitUntil([&] { return server->Drained(); }));
  EXPECT_TRUE(WaitUntil([&] { return server->Sent().size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return Statistics(*thread).second == 0; }));
  thread.reset();
  rpc->Finalize();
}

}  // namespace
}  // namespace quorvel
