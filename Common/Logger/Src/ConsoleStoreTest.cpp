/*
 * Tests the console store's formatting in both forms and its writes to a pipe. It also covers the
 * hold that turns problem lines into one counting line, and the choice of form from
 * JOURNAL_STREAM. The pipes are non-blocking, so Drain reads exactly what has reached the
 * descriptor and returns instead of waiting for more.
 */
#include "ConsoleStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace quorvel {
namespace {

using Form = ConsoleStore::Form;

// 21:14:05.123 local time on some day.
constexpr int64_t kEvening = (((20000LL * 24 + 21) * 60 + 14) * 60 + 5) * 1000 + 123;

TEST(ConsoleStoreTest, FormatsShownLevelsInBothForms) {
  struct Case {
    Form form;
    uint32_t level;
    const char* text;
    const char* expected;
  };
  for (const Case& c : {
           Case{Form::Terminal, LevelSevere, "Unable to initialize transport",
                "21:14:05 Severe: Unable to initialize transport\n"},
           Case{Form::Terminal, LevelWarning, "w", "21:14:05 Warning: w\n"},
           Case{Form::Terminal, LevelInformation, "Started", "21:14:05 Information: Started\n"},
           Case{Form::Journal, LevelSevere, "Unable", "<3>Unable\n"},
           Case{Form::Journal, LevelWarning, "w", "<4>w\n"},
           Case{Form::Journal, LevelInformation, "Started", "<6>Started\n"},
           // Several bits: the most severe one decides.
           Case{Form::Journal, LevelInformation | LevelSevere, "x", "<3>x\n"},
           // A text with line breaks stays one line, or the journal would lose its priority.
           Case{Form::Journal, LevelSevere, "a\nb\r\nc", "<3>a b  c\n"},
           // Not for the console.
           Case{Form::Terminal, LevelConfig, "c", ""},
           Case{Form::Journal, LevelSpew, "s", ""},
           Case{Form::Journal, 0, "none", ""},
       }) {
    // kEvening's 20000 whole days drop out of the reduction to one day, leaving 21:14:05; the 123
    // ms disappear because only whole seconds are printed.
    EXPECT_EQ(ConsoleStore::Format(c.form, c.level, kEvening, c.text), c.expected) << c.text;
  }
  // Before 1970 (a clock set wrong) still gives a time of day.
  EXPECT_EQ(ConsoleStore::Format(Form::Terminal, LevelSevere, -1000, "t"), "23:59:59 Severe: t\n");
}

// Everything that arrived on the read end of a non-blocking pipe.
std::string Drain(int descriptor) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
  return text;
}

TEST(ConsoleStoreTest, WritesShownLinesOfTheLoggerToTheDescriptor) {
  int ends[2];
  // Non-blocking, so Drain stops at an empty pipe; O_CLOEXEC closes both ends in any program
  // started by exec.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  RefPtr<ConsoleStore> store(new ConsoleStore(ends[1], Form::Journal));
  store->Write(LevelSevere, "src", "fn", kEvening, 7, 12, "first");
  store->Write(LevelSpew, "src", "fn", kEvening, 7, 13, "not shown");
  store->Write(LevelConfig, "src", "fn", kEvening, 7, 14, "not shown either");
  store->Announce("listening");
  store->Write(LevelWarning, "src", "fn", kEvening, 7, 15, "last");
  // Only the Severe line, the Announce (Information) and the Warning line reach the pipe, in call
  // order, each with its journal priority.
  EXPECT_EQ(Drain(ends[0]), "<3>first\n<6>listening\n<4>last\n");

  // A reader that went away loses the line: Write returns instead of retrying forever.
  ::close(ends[0]);
  // SIGPIPE is ignored around the write to the pipe with no reader, so the write fails with an
  // error instead of ending the process; the earlier action is restored afterwards.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // Must return: the write fails with an error other than EINTR, and WriteWhole gives up on those.
  store->Write(LevelSevere, "src", "fn", kEvening, 7, 16, "lost");
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(ends[1]);
}

// A stop cuts short every call in flight, and each logs its failure: the console (the journal)
// gets one line for all of them, from any number of threads, while Information still shows.
TEST(ConsoleStoreTest, HeldProblemsBecomeOneCountingLine) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  RefPtr<ConsoleStore> store(new ConsoleStore(ends[1], Form::Journal));
  EXPECT_EQ(store->ReleaseProblems("Nothing held"), 0u);
  EXPECT_EQ(Drain(ends[0]), "") << "no line when nothing was held";

  store->HoldProblems();
  // The first held line; its text is kept and quoted by the release.
  store->Write(LevelSevere, "src", "fn", kEvening, 7, 1, "RETURN Result: 0x8000000b - first failure");
  std::vector<std::thread> callers;
  // 4 threads × 25 calls = 100 lines, alternately Severe and Warning, all held; with the first
  // line that makes 101.
  for (int thread = 0; thread < 4; ++thread) {
    callers.emplace_back([&] {
      for (int call = 0; call < 25; ++call) {
        store->Write(call % 2 == 0 ? LevelSevere : LevelWarning, "src", "fn", kEvening, 8, 2, "cut short");
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  store->Write(LevelInformation, "src", "fn", kEvening, 7, 3, "Service Stopped");
  store->Write(LevelSpew, "src", "fn", kEvening, 7, 4, "not shown");
  // Information still shows during the hold, and Spew never does.
  EXPECT_EQ(Drain(ends[0]), "<6>Service Stopped\n");

  EXPECT_EQ(store->ReleaseProblems("The stop cut short the calls in flight"), 101u);
  EXPECT_EQ(Drain(ends[0]),
            "<4>The stop cut short the calls in flight: 101 warning and error lines went to the log files "
            "only; the first: RETURN Result: 0x8000000b - first failure\n");

  store->Write(LevelSevere, "src", "fn", kEvening, 7, 5, "after the hold");
  EXPECT_EQ(Drain(ends[0]), "<3>after the hold\n");
  // A second hold counts from zero again, because the release reset the count.
  store->HoldProblems();
  store->Write(LevelWarning, "src", "fn", kEvening, 7, 6, "only one");
  EXPECT_EQ(store->ReleaseProblems("Held"), 1u);
  // One held line takes the singular wording.
  EXPECT_EQ(Drain(ends[0]), "<4>Held: 1 warning or error line went to the log files only; the first: only one\n");
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(ConsoleStoreTest, JournalFormOnlyWhenJournalStreamNamesTheDescriptorsFile) {
  test::TempDir folder;
  // Two separate files, so the two device and inode pairs cannot be the same.
  const int file = ::open((folder.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int other = ::open((folder.path() + "/other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(other, 0);
  struct stat info {}, otherInfo {};
  ASSERT_EQ(::fstat(file, &info), 0);
  ASSERT_EQ(::fstat(other, &otherInfo), 0);
  // The same "<device>:<inode>" form that FormFor parses, built from the file's own stat.
  const std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const std::string elsewhere = std::to_string(otherInfo.st_dev) + ":" + std::to_string(otherInfo.st_ino);
  struct Case {
    std::string stream;
    Form expected;
  };
  // Only the exact pair for this descriptor's file gives Journal; another file's pair, a trailing
  // character, an empty value or a word all give Terminal.
  for (const Case& c : {Case{own, Form::Journal}, Case{elsewhere, Form::Terminal},
                        Case{own + "x", Form::Terminal}, Case{"", Form::Terminal},
                        Case{"journal", Form::Terminal}}) {
    test::ScopedEnv stream("JOURNAL_STREAM", c.stream);
    EXPECT_EQ(ConsoleStore::FormFor(file), c.expected) << c.stream;
  }
  // The inherited value is saved before the variable is unset to test its absence, then put back
  // so later tests see it as before.
  const char* inherited = std::getenv("JOURNAL_STREAM");
  const std::string saved = inherited != nullptr ? inherited : "";
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(ConsoleStore::FormFor(file), Form::Terminal);
  if (inherited != nullptr) ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  ::close(file);
  ::close(other);
}

}  // namespace
}  // namespace quorvel
