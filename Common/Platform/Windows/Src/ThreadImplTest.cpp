/*
 * Tests Thread's loop contract through small subclasses, then tests reference counting.
 * CountingThread counts its ThreadFunc calls and returns a fixed answer; SlowThread's body
 * outlasts its stop timeout. Each subclass destructor calls ThreadStop, so the thread has ended
 * before the derived members are destroyed. EXPECT_FALSE on a WaitUntil with a short limit checks
 * that a count stays unchanged for that window.
 */
#include "ThreadImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "RefCount.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::WaitUntil;

// A thread whose loop body counts its calls and answers what the test sets.
class CountingThread : public Thread {
 public:
  explicit CountingThread(bool callAgain, bool initResult = true)
      : callAgain_(callAgain), initResult_(initResult) {}
  // The base destructor runs only after calls_ and exited_ are destroyed, while the thread could
  // still be inside ThreadFunc; stopping here ends the thread first.
  ~CountingThread() override { ThreadStop(); }

  int calls() const { return calls_.load(); }
  bool exited() const { return exited_.load(); }

 protected:
  bool ThreadInit() override { return initResult_; }
  bool ThreadFunc() override {
    ++calls_;
    return callAgain_;
  }
  bool ThreadExit() override {
    exited_ = true;
    return true;
  }

 private:
  const bool callAgain_;
  const bool initResult_;
  std::atomic<int> calls_{0};
  std::atomic<bool> exited_{false};
};

TEST(ThreadTest, FuncReturningFalseRunsOnceThenOncePerSignal) {
  CountingThread thread(/*callAgain=*/false);
  thread.ThreadStart();
  // The first call needs no signal, because Loop calls ThreadFunc before it waits.
  ASSERT_TRUE(WaitUntil([&] { return thread.calls() == 1; }));

  for (int signal = 1; signal <= 3; ++signal) {
    thread.ThreadSignal();
    // Each signal gives exactly one more call: after signal 3 the count is 4.
    ASSERT_TRUE(WaitUntil([&] { return thread.calls() == 1 + signal; }));
  }
  // Without a signal the thread sleeps: the count stays where it is while we look again.
  const int settled = thread.calls();
  EXPECT_FALSE(WaitUntil([&] { return thread.calls() != settled; }, std::chrono::milliseconds(200)));
}

TEST(ThreadTest, FuncReturningTrueIsCalledBackToBackUntilStopped) {
  CountingThread thread(/*callAgain=*/true);
  thread.ThreadStart();
  // More than 1000 calls with no signal at all shows that a true answer repeats at once.
  ASSERT_TRUE(WaitUntil([&] { return thread.calls() > 1000; }));
  thread.ThreadStop();
  // ThreadStop returns only after the join, so the thread has already run ThreadExit.
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.exited());
  const int afterStop = thread.calls();
  EXPECT_FALSE(WaitUntil([&] { return thread.calls() != afterStop; }, std::chrono::milliseconds(100)));
}

TEST(ThreadTest, StopFromAnotherThreadEndsASleepingLoop) {
  CountingThread thread(/*callAgain=*/false);
  thread.ThreadStart();
  ASSERT_TRUE(WaitUntil([&] { return thread.calls() == 1; }));
  // The sleeping loop wakes only because the stop sets the wake event.
  std::thread stopper([&] { thread.ThreadStop(); });
  stopper.join();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.exited());
}

TEST(ThreadTest, StartOnRunningThreadAndStopOnIdleThreadChangeNothing) {
  CountingThread thread(/*callAgain=*/false);
  thread.ThreadStop();  // idle: returns at once
  EXPECT_FALSE(thread.IsRunning());
  thread.ThreadStart();
  ASSERT_TRUE(WaitUntil([&] { return thread.calls() == 1; }));
  // running_ is still true, so ThreadStart returns before creating any thread.
  thread.ThreadStart();  // already running: no second loop, no extra call
  EXPECT_FALSE(WaitUntil([&] { return thread.calls() != 1; }, std::chrono::milliseconds(100)));
  EXPECT_TRUE(thread.IsRunning());
}

TEST(ThreadTest, FailedInitSkipsLoopAndExitButStillReportsStart) {
  CountingThread thread(/*callAgain=*/true, /*initResult=*/false);
  // With ThreadInit failing, Run still sets startedEvent_ and then skips Loop and ThreadExit.
  thread.ThreadStart();  // waits for the started signal without limit: must return
  thread.ThreadStop();
  EXPECT_EQ(thread.calls(), 0);
  EXPECT_FALSE(thread.exited());
}

TEST(ThreadTest, ThreadCanBeStartedAgainAfterStop) {
  CountingThread thread(/*callAgain=*/false);
  thread.ThreadStart();
  ASSERT_TRUE(WaitUntil([&] { return thread.calls() == 1; }));
  thread.ThreadStop();
  // ThreadStart clears stopRequested_ and the events, so the new run calls ThreadFunc once more,
  // for a total of 2.
  thread.ThreadStart();
  ASSERT_TRUE(WaitUntil([&] { return thread.calls() == 2; }));
}

// A loop body that takes longer than the stop time-out: the stop is reported, then waited
// out, so the object is safe to destroy afterwards.
class SlowThread : public Thread {
 public:
  // A 10 ms timeout against a 200 ms body makes the stop log its warning and then join.
  SlowThread() : Thread(/*stopTimeoutMs=*/10) {}
  ~SlowThread() override { ThreadStop(); }
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};

 protected:
  bool ThreadFunc() override {
    inside = true;
    SleepMs(200);
    finished = true;
    return false;
  }
};

TEST(ThreadTest, StopPastTheTimeoutWaitsForTheLoopBodyInsteadOfKillingIt) {
  SlowThread thread;
  thread.ThreadStart();
  ASSERT_TRUE(WaitUntil([&] { return thread.inside.load(); }));
  thread.ThreadStop();
  // finished being true shows that ThreadStop waited past its timeout until the body returned.
  EXPECT_TRUE(thread.finished.load());
  EXPECT_FALSE(thread.IsRunning());
}

class Counted : public IRefCountImpl {
 public:
  explicit Counted(std::atomic<int>& destroyed) : destroyed_(destroyed) {}

 private:
  // With the destructor private, code outside the class cannot delete a Counted; the test sees its
  // end only through the counter.
  ~Counted() override { ++destroyed_; }
  std::atomic<int>& destroyed_;
};

TEST(RefCountTest, NewObjectHoldsOneReferenceAndLastReleaseDestroys) {
  std::atomic<int> destroyed{0};
  auto* object = new Counted(destroyed);
  // A new object starts with one reference, so the first AddRef answers 2.
  EXPECT_EQ(object->AddRef(), 2);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(RefCountTest, HolderAdoptsSharesAndReleasesOnce) {
  std::atomic<int> destroyed{0};
  {
    RefPtr<Counted> first(new Counted(destroyed));  // adopts the initial reference
    RefPtr<Counted> copy = first;                   // takes one of its own
    RefPtr<Counted> shared = RefPtr<Counted>::Share(first.get());
    first.reset();
    copy = nullptr;
    // shared still holds its own reference after first and copy let theirs go, so the object lives
    // until the scope ends.
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(RefCountTest, ConcurrentAddRefAndReleaseKeepTheCount) {
  std::atomic<int> destroyed{0};
  RefPtr<Counted> object(new Counted(destroyed));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each iteration copies, then destroys, a RefPtr: 40000 AddRef and Release pairs across four
      // threads must leave the count at 1.
      for (int i = 0; i < 10000; ++i) RefPtr<Counted> copy = object;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(destroyed.load(), 0);
  object.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace quorvel
