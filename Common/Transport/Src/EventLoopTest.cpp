/*
 * Checks EventLoop end to end with a real loop: task order across posting threads, timers, watched
 * pipes, turn-end requests, Stop, and the thread and descriptors a loop holds. Work is posted onto
 * the loop while WaitUntil polls a Journal of what ran and on which thread. ReadyTogether holds
 * the loop thread busy while each pipe gets a byte, so that several descriptors become ready in
 * one wait.
 */
#include "EventLoop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Clock.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::WaitUntil;

// What ran on the loop, in order, and on which thread.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(entry);
    // Kept at the same index as its entry, so a test can check that every entry ran on one thread.
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
  }
  // Copies the entries under the lock, so WaitUntil can poll it from the test thread while the
  // loop adds.
  size_t Size() { return Entries().size(); }

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
  std::vector<std::thread::id> threads_;
};

// The read end of a pipe, watched on the loop; each report drains what is there.
class PipeReader : public EventLoop::IHandler {
 public:
  explicit PipeReader(Journal& journal) : journal_(journal) {
    int ends[2];
    // Non-blocking, so a read on a report with nothing left returns at once instead of holding the
    // loop thread.
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    read_ = ends[0];
    write_ = ends[1];
  }
  ~PipeReader() {
    ::close(read_);
    ::close(write_);
  }
  void OnEvents(uint32_t /*events*/) override {
    char buffer[64];
    // One read per report; the tests send a few bytes at a time and count each Send as one entry.
    const ssize_t got = ::read(read_, buffer, sizeof buffer);
    if (got > 0) journal_.Add(std::string(buffer, static_cast<size_t>(got)));
  }
  void Send(const std::string& bytes) {
    EXPECT_EQ(::write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int readEnd() const { return read_; }

 private:
  Journal& journal_;
  int read_ = -1;
  int write_ = -1;
};

TEST(EventLoopTest, TasksFromManyThreadsRunOnTheLoopInTheOrderEachPosted) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Journal journal;
  constexpr int kPosters = 3;
  constexpr int kTasks = 200;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int n = 0; n < kTasks; ++n) {
        EXPECT_TRUE(loop.Post([&, p, n] {
          EXPECT_TRUE(loop.InLoopThread());
          journal.Add(std::to_string(p) + ":" + std::to_string(n));
        }));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == kPosters * kTasks; }));
  std::vector<int> next(kPosters, 0);
  for (const std::string& entry : journal.Entries()) {
    // An entry "2:17" must be poster 2's eighteenth one journaled, since next[2] counts that
    // poster's entries seen so far: order is kept per poster, while posters may interleave.
    const int poster = std::stoi(entry.substr(0, entry.find(':')));
    EXPECT_EQ(std::stoi(entry.substr(entry.find(':') + 1)), next[poster]++);
  }
  const auto threads = journal.Threads();
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_FALSE(loop.InLoopThread());
}

TEST(EventLoopTest, TimersRunByDeadlineAndCancelledOnesNever) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Journal journal;
  // Deadlines are set from a time read before the Post, so the timer at now is already due when it
  // is added.
  const uint64_t now = TickCountMs();
  ASSERT_TRUE(loop.Post([&] {
    loop.AddTimerInLoop(now + 60, [&] { journal.Add("third"); });
    loop.AddTimerInLoop(now + 20, [&] { journal.Add("first"); });
    const EventLoop::TimerId cancelled = loop.AddTimerInLoop(now + 30, [&] { journal.Add("cancelled"); });
    loop.AddTimerInLoop(now + 40, [&] { journal.Add("second"); });
    loop.CancelTimerInLoop(cancelled);
    // A timer already due runs at the next turn, and may add another.
    loop.AddTimerInLoop(now, [&] {
      journal.Add("due");
      // Set from the time "due" ran, so its deadline is at least now + 80, after "third" at now +
      // 60.
      loop.AddTimerInLoop(TickCountMs() + 80, [&] { journal.Add("added"); });
    });
  }));
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 5; }));
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"due", "first", "second", "third", "added"}));
  // Holds because "added" could not run before its deadline.
  EXPECT_GE(TickCountMs(), now + 80);
}

TEST(EventLoopTest, WatchedDescriptorsReachTheirHandlerUntilUnwatched) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Journal journal;
  PipeReader first(journal);
  PipeReader second(journal);
  // Runs work on the loop thread and returns only once it has finished, so watch changes are in
  // place before the next Send.
  const auto onLoop = [&](const std::function<void()>& work) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(loop.Post([&] {
      work();
      done.store(true);
    }));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  };
  onLoop([&] {
    EXPECT_TRUE(loop.WatchInLoop(first.readEnd(), EPOLLIN, &first));
    EXPECT_TRUE(loop.WatchInLoop(second.readEnd(), EPOLLIN, &second));
  });
  first.Send("one");
  // Waiting for each entry before the next Send fixes the order in which the journal is compared.
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 1; }));
  second.Send("two");
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 2; }));

  onLoop([&] { loop.UnwatchInLoop(second.readEnd(), &second); });
  second.Send("lost");
  // The equality below fails if the bytes of "lost" are journaled before "three" arrives.
  first.Send("three");
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() == 3; }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"one", "two", "three"}));
  // The readers are destroyed before the loop, which is declared earlier, so the loop must not be
  // left holding a handler for them.
  onLoop([&] { loop.UnwatchInLoop(first.readEnd(), &first); });
}

// Two descriptors ready in the same wait: the handler that runs first takes the other off the
// loop, whose event of that wait is then never handed out.
TEST(EventLoopTest, AHandlerUnwatchedDuringAWaitHearsNothingMoreOfIt) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Journal journal;
  // Whichever handler runs first takes both descriptors off the loop, its own included.
  struct Unwatching : EventLoop::IHandler {
    EventLoop* loop = nullptr;
    PipeReader* own = nullptr;
    PipeReader* other = nullptr;
    Unwatching* otherHandler = nullptr;
    Journal* journal = nullptr;
    std::string name;
    void OnEvents(uint32_t events) override {
      own->OnEvents(events);
      journal->Add(name);
      loop->UnwatchInLoop(other->readEnd(), otherHandler);
      loop->UnwatchInLoop(own->readEnd(), this);
    }
  };
  Journal drained;
  PipeReader a(drained);
  PipeReader b(drained);
  Unwatching first;
  Unwatching second;
  for (auto [handler, own, other, otherHandler, name] :
       {std::tuple{&first, &a, &b, &second, "a"}, std::tuple{&second, &b, &a, &first, "b"}}) {
    handler->loop = &loop;
    handler->own = own;
    handler->other = other;
    handler->otherHandler = otherHandler;
    handler->journal = &journal;
    handler->name = name;
  }
  std::atomic<bool> release{false};
  ASSERT_TRUE(loop.Post([&] {
    EXPECT_TRUE(loop.WatchInLoop(a.readEnd(), EPOLLIN, &first));
    EXPECT_TRUE(loop.WatchInLoop(b.readEnd(), EPOLLIN, &second));
    // Both become readable before the loop waits again.
    while (!release.load()) std::this_thread::yield();
  }));
  a.Send("x");
  b.Send("y");
  release.store(true);
  ASSERT_TRUE(WaitUntil([&] { return journal.Size() >= 1; }));
  std::atomic<bool> settled{false};
  // The test relies on a task posted now running after the turn in which the first handler ran, so
  // a second handler's entry would already show.
  ASSERT_TRUE(loop.Post([&] { settled.store(true); }));
  ASSERT_TRUE(WaitUntil([&] { return settled.load(); }));
  EXPECT_EQ(journal.Size(), 1u);
}

// A pipe's handler that asks for the end of the turn in which it read, and journals both.
class TurnEndAsker : public EventLoop::IHandler {
 public:
  // drained_ is declared before pipe_ and so is built first, as pipe_ keeps a reference to it; the
  // bytes read go there, leaving journal_ for names and turn ends.
  TurnEndAsker(EventLoop& loop, Journal& journal, std::string name)
      : loop_(loop), journal_(journal), pipe_(drained_), name_(std::move(name)) {}
  void OnEvents(uint32_t events) override {
    pipe_.OnEvents(events);
    journal_.Add(name_);
    // Asks for OnTurnEnd at the end of this turn; alsoOnEvents runs after the request.
    loop_.CallAtTurnEndInLoop(this);
    if (alsoOnEvents) alsoOnEvents();
  }
  void OnTurnEnd() override { journal_.Add("end " + name_); }
  PipeReader& pipe() { return pipe_; }

  std::function<void()> alsoOnEvents;

 private:
  EventLoop& loop_;
  Journal& journal_;
  Journal drained_;
  PipeReader pipe_;
  std::string name_;
};

// Watches the askers' pipes and holds the loop until every pipe has a byte, so that all
// become ready in the same wait.
void ReadyTogether(EventLoop& loop, const std::vector<TurnEndAsker*>& askers) {
  // watched: the handlers are in place before any byte is sent; release: frees the task once every
  // pipe has its byte; released: the loop has left the task.
  std::atomic<bool> watched{false};
  std::atomic<bool> release{false};
  std::atomic<bool> released{false};
  ASSERT_TRUE(loop.Post([&] {
    for (TurnEndAsker* asker : askers) {
      EXPECT_TRUE(loop.WatchInLoop(asker->pipe().readEnd(), EPOLLIN, asker));
    }
    watched.store(true);
    while (!release.load()) std::this_thread::yield();
    released.store(true);
  }));
  ASSERT_TRUE(WaitUntil([&] { return watched.load(); }));
  for (TurnEndAsker* asker : askers) asker->pipe().Send("x");
  release.store(true);
  ASSERT_TRUE(WaitUntil([&] { return released.load(); }));
}

// Takes the askers off the loop and waits, so the caller can destroy them and their pipes
// afterwards.
void UnwatchAll(EventLoop& loop, const std::vector<TurnEndAsker*>& askers) {
  std::atomic<bool> done{false};
  ASSERT_TRUE(loop.Post([&] {
    for (TurnEndAsker* asker : askers) loop.UnwatchInLoop(asker->pipe().readEnd(), asker);
    done.store(true);
  }));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
}

TEST(EventLoopTest, TheTurnEndsAfterItsEventsTasksAndTimersExceptForHandlersForgotten) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Journal journal;
  TurnEndAsker a(loop, journal, "a");
  TurnEndAsker b(loop, journal, "b");
  TurnEndAsker c(loop, journal, "c");
  a.alsoOnEvents = [&] {
    // A task and a due timer (deadline 0) added from a handler still run within the turn, before
    // any turn end.
    loop.Post([&] { journal.Add("task"); });
    loop.AddTimerInLoop(0, [&] { journal.Add("timer"); });
  };
  // b goes away before its turn ends.
  c.alsoOnEvents = [&] { loop.ForgetTurnEndInLoop(&b); };
  ReadyTogether(loop, {&a, &b, &c});
  // Seven: three names, the task, the timer, and the ends of a and c.
  EXPECT_TRUE(WaitUntil([&] { return journal.Size() >= 7; }));
  UnwatchAll(loop, {&a, &b, &c});
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"a", "b", "c", "task", "timer", "end a", "end c"}));
}

TEST(EventLoopTest, ATurnEndsEarlyOnceEnoughHandlersAskedForItsEnd) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Journal journal;
  std::vector<std::unique_ptr<TurnEndAsker>> owned;
  std::vector<TurnEndAsker*> askers;
  // One asker more than kTurnEndsPerTurn, all ready in the same wait.
  const size_t last = EventLoop::kTurnEndsPerTurn;
  for (size_t n = 0; n <= last; ++n) {
    owned.push_back(std::make_unique<TurnEndAsker>(loop, journal, std::to_string(n)));
    askers.push_back(owned.back().get());
  }
  // The first ones' turn ends before the last one reads; the last one's at the end.
  std::vector<std::string> expected;
  // Were the limit 2: "0", "1", "end 0", "end 1", "2", "end 2".
  for (size_t n = 0; n < last; ++n) expected.push_back(std::to_string(n));
  for (size_t n = 0; n < last; ++n) expected.push_back("end " + std::to_string(n));
  expected.push_back(std::to_string(last));
  expected.push_back("end " + std::to_string(last));
  ReadyTogether(loop, askers);
  EXPECT_TRUE(WaitUntil([&] { return journal.Size() >= expected.size(); }));
  UnwatchAll(loop, askers);
  EXPECT_EQ(journal.Entries(), expected);
}

TEST(EventLoopTest, StopRunsWhatWasPostedAndLaterPostsAreRefused) {
  Journal journal;
  {
    EventLoop loop;
    EXPECT_FALSE(loop.Post([&] { journal.Add("before start"); }));
    ASSERT_TRUE(loop.Start());
    // The first task holds the loop while the others queue behind it.
    std::atomic<bool> release{false};
    ASSERT_TRUE(loop.Post([&] {
      while (!release.load()) std::this_thread::yield();
      journal.Add("first");
    }));
    for (int n = 0; n < 5; ++n) {
      ASSERT_TRUE(loop.Post([&, n] { journal.Add(std::to_string(n)); }));
    }
    // Stop runs on its own thread because it waits for the loop; it is called while the first task
    // still holds the loop, with five tasks queued behind it.
    std::thread stopper([&] { loop.Stop(); });
    release.store(true);
    stopper.join();
    EXPECT_FALSE(loop.Post([&] { journal.Add("after stop"); }));
  }
  // Every task queued before Stop ran, in order, and neither refused task did.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "0", "1", "2", "3", "4"}));
}

TEST(EventLoopTest, StartAndStopLeaveNoThreadOrDescriptor) {
  {
    // A sanitizer runtime may start a thread of its own with the first one of the process.
    EventLoop warmUp;
    ASSERT_TRUE(warmUp.Start());
  }
  // Baselines are taken after the warm-up loop, so a thread the runtime keeps is counted in them.
  const int threads = test::ThreadCount();
  const int descriptors = test::OpenDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    EventLoop loop;
    ASSERT_TRUE(loop.Start());
    EXPECT_GT(test::ThreadCount(), threads);
    EXPECT_GT(test::OpenDescriptorCount(), descriptors);
    loop.Stop();
    // A joined thread can still be listed for a moment while the kernel finishes its exit.
    EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }))
        << test::ThreadCount() << " threads, " << threads << " before";
    // Descriptors are checked at once: unlike a thread's listing, they are closed by the time Stop
    // returns.
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
  }
}

}  // namespace
}  // namespace quorvel
