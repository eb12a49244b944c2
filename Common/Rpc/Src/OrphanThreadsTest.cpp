#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CompletionThread.h"
#include "OrphanThreads.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using quorvel::test::ReadFile;
using quorvel::test::TempDir;
using quorvel::test::WaitUntil;

// Work that outlasts the start of exit: it begins once the process is leaving, takes a while
// (as closing connections and stopping loops does), then writes its mark.
class LateWork {
 public:
  explicit LateWork(std::string mark) : mark_(std::move(mark)) {}
  void ExitNow() {
    leaving_.store(true);
    std::exit(0);
  }
  void Run() const {
    WaitUntil([this] { return leaving_.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(mark_) << "ended";
  }

 private:
  const std::string mark_;
  std::atomic<bool> leaving_{false};
};

// Each test exits a copy of this program, started anew for the test: the copy finds the
// mark's path in its environment, which the original sets.
class OrphanThreadsTest : public ::testing::Test {
 protected:
  static constexpr const char* kMarkVariable = "QUORVEL_ORPHAN_TEST_MARK";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kMarkVariable)) {
      mark_ = inherited;
      return;
    }
    folder_.emplace();
    mark_ = folder_->path() + "/mark";
    setenv(kMarkVariable, mark_.c_str(), 1);
  }
  void TearDown() override {
    if (folder_) unsetenv(kMarkVariable);
  }
  const std::string& Mark() const { return mark_; }

 private:
  std::optional<TempDir> folder_;
  std::string mark_;
};

TEST_F(OrphanThreadsTest, ExitWaitsForWorkHandedToAThreadOfItsOwn) {
  EXPECT_EXIT(
      {
        static LateWork work(Mark());
        if (!OrphanThreads::Run([] { work.Run(); })) std::abort();
        work.ExitNow();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(Mark()), "ended");
}

TEST_F(OrphanThreadsTest, ExitWaitsForACompletionThreadLetGoByItsOwnTask) {
  EXPECT_EXIT(
      {
        static LateWork work(Mark());
        // Queued behind the task that lets the thread go, so it is let go unrun at the
        // thread's end, and its captures end there.
        auto atEnd = std::shared_ptr<void>(nullptr, [](void*) { work.Run(); });
        std::shared_ptr<CompletionThread> thread = CompletionThread::Acquire();
        CompletionThread& posting = *thread;
        std::atomic<bool> letGo{false};
        std::atomic<bool> wasLetGo{false};
        posting.Post([&letGo, &wasLetGo, held = std::move(thread)]() mutable {
          WaitUntil([&] { return letGo.load(); });
          held.reset();
          wasLetGo.store(true);
        });
        posting.Post([atEnd = std::move(atEnd)] {});
        letGo.store(true);
        if (!WaitUntil([&] { return wasLetGo.load(); })) std::abort();
        work.ExitNow();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(Mark()), "ended");
}

}  // namespace
}  // namespace quorvel
