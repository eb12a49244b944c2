/*
 * Tests the execution queue through a recording stub that the fixture registers for kObjectA.
 * Calls are queued with Execute, and nothing runs until ProcessQueue. The stub's recorded calls
 * and the reference counts of Probe arguments then show what ran, in what order, and which
 * references the queue still holds. Further tests cover the queue limit, calls without a stub,
 * completion events and the failure log line, stub registration, queuing from inside a stub, the
 * locks across threads, destruction with calls still queued, and several producers against one
 * draining thread.
 */
#include "ExecutionQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "CapturingLogStore.h"
#include "Logger.h"

namespace quorvel {
namespace {

using ::testing::ElementsAre;

// Two fixed identifiers: the fixture registers a stub for kObjectA only, so kObjectB calls have no
// stub unless a test adds one.
const UUID kObjectA("a0a14dd0-daad-11e3-9c1a-0800200c9a66");
const UUID kObjectB("7a49fb65-09ab-11de-8c30-0800200c9a66");

// The current count of a counted object.
int32_t CountOf(IRefCount* object) {
  // The AddRef lifts the count so that the Release which follows reports the count as it stood,
  // without ever taking it to zero.
  object->AddRef();
  return object->Release();
}

// A counted argument whose references the tests watch.
class Probe : public IRefCountImpl {};

// One call as the stub saw it; the argument pointers are kept raw, only to compare with, since the
// queue drops its references after the call.
struct StubCall {
  UUID objectId;
  uint32_t methodId;
  IRefCount* first;
  IRefCount* second;
};

// Records every call it receives and answers with a chosen result; an optional hook runs
// inside the call.
class RecordingStub : public ExecutionQueue::IStub {
 public:
  explicit RecordingStub(Result result = S_OK) : result_(result) {}

  // The call is recorded before the hook runs, so a hook that queues or blocks still leaves this
  // call recorded first.
  Result ExecuteStub(const UUID& objectId, uint32_t methodId, IRefCount* first,
                     IRefCount* second) override {
    calls.push_back({objectId, methodId, first, second});
    if (hook) hook(methodId);
    return result_;
  }

  std::vector<uint32_t> Methods() const {
    std::vector<uint32_t> methods;
    for (const StubCall& call : calls) methods.push_back(call.methodId);
    return methods;
  }

  std::vector<StubCall> calls;
  std::function<void(uint32_t methodId)> hook;

 private:
  Result result_;
};

class ExecutionQueueTest : public ::testing::Test {
 protected:
  // Every fixture test starts with kObjectA served by stub_; stub_ is declared before queue_, so
  // the queue is destroyed first and the stub outlives it as AddStub requires.
  void SetUp() override { ASSERT_EQ(queue_.AddStub(kObjectA, &stub_), S_OK); }

  // Queues a call with no arguments; limit 0 means no limit.
  Result Queue(const UUID& objectId, uint16_t methodId, uint32_t limit = 0,
               Event* completion = nullptr) {
    return queue_.Execute(objectId, methodId, nullptr, nullptr, limit, completion);
  }

  RecordingStub stub_;
  ExecutionQueue queue_;
};

TEST_F(ExecutionQueueTest, RunsCallsInQueuedOrderAndHoldsArgumentsOnlyWhileQueued) {
  RefPtr<Probe> first(new Probe);
  RefPtr<Probe> second(new Probe);
  ASSERT_EQ(queue_.Execute(kObjectA, 1, first.get(), second.get(), 0, nullptr), S_OK);
  ASSERT_EQ(queue_.Execute(kObjectA, 2, nullptr, second.get(), 0, nullptr), S_OK);
  ASSERT_EQ(Queue(kObjectA, 3), S_OK);
  // first: the test's own reference plus call 1's gives 2; second: the test's plus calls 1 and 2
  // gives 3.
  EXPECT_EQ(CountOf(first.get()), 2);
  EXPECT_EQ(CountOf(second.get()), 3);
  EXPECT_TRUE(stub_.calls.empty()) << "queuing must not run anything";

  EXPECT_EQ(queue_.ProcessQueue(), S_OK);

  EXPECT_THAT(stub_.Methods(), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(stub_.calls[0].objectId, kObjectA);
  EXPECT_EQ(stub_.calls[0].first, first.get());
  EXPECT_EQ(stub_.calls[0].second, second.get());
  EXPECT_EQ(stub_.calls[1].first, nullptr);
  EXPECT_EQ(stub_.calls[1].second, second.get());
  // After the pass every queued reference is released, leaving only the test's own.
  EXPECT_EQ(CountOf(first.get()), 1);
  EXPECT_EQ(CountOf(second.get()), 1);
}

TEST_F(ExecutionQueueTest, QueueLimitRefusesACallOnlyWhenTheQueueIsFull) {
  struct Case {
    uint32_t limit;
    int alreadyQueued;
    Result expected;
  };
  const Case cases[] = {
      {3, 3, E_FAILED},  // full: refused
      {3, 2, S_OK},      // one place left
      {0, 3, S_OK},      // 0 means no limit
      {1, 0, S_OK},
      {1, 1, E_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", queued " << c.alreadyQueued);
    // The pass at the end of each case empties the queue, so only the recorded calls need clearing
    // between cases.
    stub_.calls.clear();
    for (int i = 0; i < c.alreadyQueued; ++i) ASSERT_EQ(Queue(kObjectA, 1), S_OK);
    RefPtr<Probe> argument(new Probe);
    EXPECT_EQ(queue_.Execute(kObjectA, 2, argument.get(), nullptr, c.limit, nullptr), c.expected);
    // A refused call takes no reference: count 1, the test's own, against 2 when queued.
    EXPECT_EQ(CountOf(argument.get()), c.expected == S_OK ? 2 : 1);

    queue_.ProcessQueue();
    // The already queued method 1 calls, then method 2 if accepted; for example, limit 3 with 2
    // queued gives {1, 1, 2}.
    std::vector<uint32_t> expected(static_cast<size_t>(c.alreadyQueued), 1u);
    if (c.expected == S_OK) expected.push_back(2u);
    EXPECT_EQ(stub_.Methods(), expected);
  }
}

TEST_F(ExecutionQueueTest, CallWithoutStubIsDroppedAndEndsThePass) {
  RefPtr<Probe> dropped(new Probe);
  RefPtr<Probe> waiting(new Probe);
  Event droppedDone;
  // kObjectB has no stub here, so this front call is dropped and ends the pass before call 8 can
  // run.
  ASSERT_EQ(queue_.Execute(kObjectB, 7, dropped.get(), nullptr, 0, &droppedDone), S_OK);
  ASSERT_EQ(queue_.Execute(kObjectA, 8, waiting.get(), nullptr, 0, nullptr), S_OK);

  queue_.ProcessQueue();
  EXPECT_TRUE(stub_.calls.empty());
  EXPECT_EQ(CountOf(dropped.get()), 1) << "the dropped call's argument is released";
  EXPECT_EQ(CountOf(waiting.get()), 2) << "the call behind it stays queued";
  EXPECT_TRUE(droppedDone.IsSet()) << "a waiter on a dropped call is let go";

  // The second pass finds call 8 at the front and runs it.
  queue_.ProcessQueue();
  EXPECT_THAT(stub_.Methods(), ElementsAre(8u));
  EXPECT_EQ(CountOf(waiting.get()), 1);
}

TEST_F(ExecutionQueueTest, CompletionEventIsSignalledWhateverTheResultAndFailuresAreLogged) {
  // A mix of results; whether the log line is expected is decided by Failed(result) below, so each
  // case checks against whichever way Failed sorts it.
  const Result results[] = {S_OK, 1, E_FAILED, E_NOSTUB};
  for (Result result : results) {
    SCOPED_TRACE(testing::Message() << "result 0x" << std::hex << result);
    // Captures at detail level 1, the level of the failure line; the next test shows that level 0
    // misses it.
    test::ScopedLogCapture capture(1);
    RecordingStub stub(result);
    // A fresh queue and stub for each result, so no earlier case leaves calls or lines behind.
    ExecutionQueue queue;
    ASSERT_EQ(queue.AddStub(kObjectB, &stub), S_OK);
    Event done;
    ASSERT_EQ(queue.Execute(kObjectB, 42, nullptr, nullptr, 0, &done), S_OK);
    EXPECT_FALSE(done.IsSet());

    queue.ProcessQueue();
    EXPECT_TRUE(done.IsSet());
    const auto lines = capture.store().Matching("Execution failed");
    if (Failed(result)) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text,
                "Execution failed object: 7a49fb65-09ab-11de-8c30-0800200c9a66 method: 42");
      EXPECT_EQ(lines[0].level, LevelSpew);
      // The function is ProcessQueue's name, because Dispatch logs under that name.
      EXPECT_EQ(lines[0].function, "quorvel::ExecutionQueue::ProcessQueue");
      EXPECT_EQ(lines[0].source, "Common/ExecutionQueue/Src/ExecutionQueue");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(ExecutionQueueTest, FailureLineNeedsDetailLevelOne) {
  test::ScopedLogCapture capture(0);
  RecordingStub failing(E_FAILED);
  ASSERT_EQ(queue_.AddStub(kObjectB, &failing), S_OK);
  ASSERT_EQ(Queue(kObjectB, 1), S_OK);
  queue_.ProcessQueue();
  // The stub still runs; only the line is left out at level 0.
  ASSERT_EQ(failing.calls.size(), 1u);
  EXPECT_FALSE(capture.store().Contains("Execution failed"));
}

TEST_F(ExecutionQueueTest, StubRegistrationRules) {
  RecordingStub other;
  EXPECT_EQ(queue_.AddStub(kObjectB, nullptr), E_INVALIDPOINTER);
  EXPECT_EQ(queue_.AddStub(kObjectA, &other), E_FAILED) << "identifier already registered";
  ASSERT_EQ(Queue(kObjectA, 1), S_OK);
  queue_.ProcessQueue();
  EXPECT_EQ(stub_.calls.size(), 1u) << "the first stub stays";
  EXPECT_TRUE(other.calls.empty());

  EXPECT_EQ(queue_.RemoveStub(kObjectB), E_FAILED) << "never registered";
  EXPECT_EQ(queue_.RemoveStub(kObjectA), S_OK);
  EXPECT_EQ(queue_.RemoveStub(kObjectA), E_FAILED) << "already removed";
  // With the stub removed, this call is dropped during the pass, so stub_ keeps its single earlier
  // call.
  ASSERT_EQ(Queue(kObjectA, 2), S_OK);
  queue_.ProcessQueue();
  EXPECT_EQ(stub_.calls.size(), 1u) << "a removed stub is not called";

  EXPECT_EQ(queue_.AddStub(kObjectA, &other), S_OK) << "the identifier is free again";
  ASSERT_EQ(Queue(kObjectA, 3), S_OK);
  queue_.ProcessQueue();
  EXPECT_THAT(other.Methods(), ElementsAre(3u));
}

TEST_F(ExecutionQueueTest, CallQueuedByAStubRunsInTheSamePass) {
  // The hook runs inside call 1 and queues call 2; ProcessQueue keeps taking calls until the queue
  // is empty, so call 2 runs in the same pass.
  stub_.hook = [this](uint32_t methodId) {
    if (methodId == 1) {
      EXPECT_EQ(Queue(kObjectA, 2), S_OK);
    }
  };
  ASSERT_EQ(Queue(kObjectA, 1), S_OK);
  queue_.ProcessQueue();
  EXPECT_THAT(stub_.Methods(), ElementsAre(1u, 2u));
}

// While a stub runs, other threads can still queue calls, but removing a stub waits for the
// call in progress to end.
TEST_F(ExecutionQueueTest, StubLockIsHeldAcrossTheCallButTheQueueLockIsNot) {
  std::future<Result> removal;
  bool removalWaited = false;
  stub_.hook = [&](uint32_t methodId) {
    if (methodId != 1) return;
    // Queuing from another thread completes while the stub runs, because only the stub lock is
    // held across a stub call, not the queue lock.
    auto queued = std::async(std::launch::async, [this] { return Queue(kObjectB, 2); });
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(queued.get(), S_OK);

    removal = std::async(std::launch::async, [this] { return queue_.RemoveStub(kObjectA); });
    // Only proves the wait when the remover would otherwise have finished in this time,
    // which it does at once; it cannot fail on a slow machine.
    removalWaited =
        removal.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  };
  ASSERT_EQ(Queue(kObjectA, 1), S_OK);
  // The kObjectB call queued by the hook has no stub, so it is dropped after call 1 and never
  // recorded.
  queue_.ProcessQueue();

  EXPECT_TRUE(removalWaited) << "RemoveStub returned while the stub was running";
  ASSERT_TRUE(removal.valid());
  // get waits until the remover, freed once call 1 ended and the stub lock was let go, has removed
  // the stub.
  EXPECT_EQ(removal.get(), S_OK);
  EXPECT_THAT(stub_.Methods(), ElementsAre(1u));
}

TEST(ExecutionQueueLifetimeTest, DestructionDropsQueuedCallsAndLetsWaitersGo) {
  RecordingStub stub;
  RefPtr<Probe> argument(new Probe);
  Event first;
  Event second;
  {
    ExecutionQueue queue;
    ASSERT_EQ(queue.AddStub(kObjectA, &stub), S_OK);
    ASSERT_EQ(queue.Execute(kObjectA, 1, argument.get(), argument.get(), 0, &first), S_OK);
    ASSERT_EQ(queue.Execute(kObjectA, 2, argument.get(), nullptr, 0, &second), S_OK);
    // 4 = the test's reference, two from call 1 (the same argument twice) and one from call 2.
    EXPECT_EQ(CountOf(argument.get()), 4);
  }
  EXPECT_TRUE(stub.calls.empty()) << "queued calls are not executed at destruction";
  EXPECT_EQ(CountOf(argument.get()), 1);
  EXPECT_TRUE(first.IsSet());
  EXPECT_TRUE(second.IsSet());
}

// The owning thread drains while others queue: every call runs once, each producer's calls
// in the order that producer queued them.
TEST(ExecutionQueueThreadTest, ConcurrentProducersAndOneDrainingThread) {
  // Method identifiers carry producer * 1000 + sequence, so producer 2's call 5 is 2005; with 300
  // calls each the sequence stays below 1000.
  constexpr int kProducers = 3;
  constexpr int kCallsEach = 300;
  // next and inOrder are touched only by the draining thread's stub calls; the main thread reads
  // them after joining it.
  struct OrderStub : ExecutionQueue::IStub {
    Result ExecuteStub(const UUID&, uint32_t methodId, IRefCount*, IRefCount*) override {
      const uint32_t producer = methodId / 1000;
      const uint32_t sequence = methodId % 1000;
      if (sequence != next[producer]) inOrder = false;
      next[producer] = sequence + 1;
      total.fetch_add(1);
      return S_OK;
    }
    uint32_t next[kProducers] = {};
    bool inOrder = true;
    std::atomic<int> total{0};
  } stub;
  ExecutionQueue queue;
  ASSERT_EQ(queue.AddStub(kObjectA, &stub), S_OK);

  std::atomic<bool> producing{true};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Drains until the producers are done and every call has run, or the deadline passes, so a lost
  // call fails the count instead of hanging the test.
  std::thread drainer([&] {
    while ((producing.load() || stub.total.load() < kProducers * kCallsEach) &&
           std::chrono::steady_clock::now() < deadline) {
      queue.ProcessQueue();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      RefPtr<Probe> argument(new Probe);
      for (int i = 0; i < kCallsEach; ++i) {
        // Limit 0, so no call is refused; each call holds a reference to this producer's argument
        // until it has run.
        queue.Execute(kObjectA, static_cast<uint16_t>(p * 1000 + i), argument.get(), nullptr, 0,
                      nullptr);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  producing.store(false);
  drainer.join();

  EXPECT_EQ(stub.total.load(), kProducers * kCallsEach);
  EXPECT_TRUE(stub.inOrder);
}

}  // namespace
}  // namespace quorvel
