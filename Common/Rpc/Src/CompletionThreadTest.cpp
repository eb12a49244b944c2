/*
 * Tests that posted tasks run before timers and timers in time order, that Cancel hands a timer's
 * task back unrun, and that a task may drop the last reference to its own thread. Tasks run on the
 * completion thread while the test reads from its own thread, so Record guards its list with a
 * mutex.
 */
#include "CompletionThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace quorvel {
namespace {

using Clock = CompletionThread::Clock;
using quorvel::test::WaitUntil;

// What the tasks did, in order.
class Record {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock_);
    done_.push_back(what);
  }
  std::vector<std::string> Done() {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> done_;
};

TEST(CompletionThreadTest, PostedTasksRunInOrderAndTimersInTheOrderOfTheirTimes) {
  CompletionThread thread;
  Record record;
  const Clock::time_point now = Clock::now();
  // Timers set before the posts still run after them: neither timer is due when the posts arrive,
  // and TakeDue takes posted tasks first.
  thread.At(now + std::chrono::milliseconds(60), [&] { record.Add("late timer"); });
  thread.At(now + std::chrono::milliseconds(20), [&] { record.Add("early timer"); });
  thread.Post([&] { record.Add("first post"); });
  thread.Post([&] { record.Add("second post"); });
  ASSERT_TRUE(WaitUntil([&] { return record.Done().size() == 4; }));
  EXPECT_EQ(record.Done(), (std::vector<std::string>{"first post", "second post", "early timer",
                                                     "late timer"}));
  // The late timer cannot run before 60 ms have passed, so all four entries cannot appear sooner.
  EXPECT_GE(Clock::now() - now, std::chrono::milliseconds(60));
}

TEST(CompletionThreadTest, ACancelledTimerIsHandedBackUnrunAndARunOneCannotBeCancelled) {
  CompletionThread thread;
  std::atomic<int> ran{0};
  const CompletionThread::Timer later =
      thread.At(Clock::now() + std::chrono::hours(1), [&] { ran.fetch_add(1); });
  CompletionThread::Task removed = thread.Cancel(later);
  ASSERT_TRUE(removed);
  // Running the returned task shows that Cancel gives back the task itself. The second Cancel
  // finds no entry and returns empty.
  removed();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(thread.Cancel(later));

  // A timer set for the current time is due at once. Once it has run, its entry is gone, so Cancel
  // returns empty.
  const CompletionThread::Timer now = thread.At(Clock::now(), [&] { ran.fetch_add(1); });
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 2; }));
  EXPECT_FALSE(thread.Cancel(now));
}

TEST(CompletionThreadTest, ATaskMayLetGoOfTheLastReferenceToItsThread) {
  std::shared_ptr<CompletionThread> thread = CompletionThread::Acquire();
  ASSERT_TRUE(thread);
  std::promise<bool> onItsThread;
  CompletionThread& same = *thread;
  // The task holds the only shared_ptr, so the reset runs the destructor on the thread itself,
  // which passes the thread to OrphanThreads instead of joining it.
  same.Post([held = std::move(thread), &onItsThread]() mutable {
    onItsThread.set_value(held->OnThisThread());
    held.reset();
  });
  std::future<bool> result = onItsThread.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // The next holder gets a thread that runs.
  std::shared_ptr<CompletionThread> next = CompletionThread::Acquire();
  std::promise<void> ran;
  next->Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace quorvel
