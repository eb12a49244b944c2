/*
 * Tests for the guard's crash-log lines, the timestamp format and the data-folder lookup. The
 * MethodGuardTest fixture points PROGRAMDATA at a fresh temporary folder, so each test reads only
 * its own Quorvel/CrashLog.txt. GuardedThrowing throws a runtime_error, a logic_error or an int
 * depending on its argument. Outer nests one guarded method inside another. The data-folder tests
 * steer GetDataFolderPath through PROGRAMDATA and TMPDIR. One of them forks a child that drops to
 * user and group 65534 to see which folder an unprivileged process is given.
 */
#include "MethodGuard.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "DataFolder.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

// The source text the QUORVEL_METHOD sites in this file report; the crash-log lines must show it
// after "File:" or in the tab-separated CRASH DUMP line.
constexpr char kLogSource[] = "Common/Logger/Src/MethodGuardTest";

class MethodGuardTest : public ::testing::Test {
 protected:
  // Declared before programData_, so the folder exists when the variable is set and is removed
  // only after the variable is restored, since members are destroyed in reverse order.
  test::TempDir dataRoot_;
  test::ScopedEnv programData_{"PROGRAMDATA", dataRoot_.path()};

  // Tests expect an empty string when no record was written.
  std::string CrashLog() { return test::ReadFile(dataRoot_.path() + "/Quorvel/CrashLog.txt"); }
};

// Argument 0 reaches the runtime_error branch and 1 the std::exception branch through logic_error.
// Any other value throws an int, which only the catch-all branch takes.
int GuardedThrowing(int kind) {
  QUORVEL_METHOD("quorvel::MethodGuardTest::GuardedThrowing");
  return QGUARD([&]() -> int {
    if (kind == 0) throw std::runtime_error("disk on fire");
    if (kind == 1) throw std::logic_error("bad logic");
    throw 42;
  });
}

// Both guards record and rethrow, so the one runtime_error passing through leaves two lines.
int Outer() {
  QUORVEL_METHOD("quorvel::MethodGuardTest::Outer");
  return QGUARD([&] { return GuardedThrowing(0); });
}

// The line starts with the %c local time, whose form depends on the C library, so the pattern
// accepts anything before the kind. The what() text and this file's source follow.
TEST_F(MethodGuardTest, RuntimeErrorIsRecordedOnceAndRethrownUnchanged) {
  try {
    GuardedThrowing(0);
    FAIL() << "the exception must reach the caller";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "disk on fire");
  }
  const std::string log = CrashLog();
  EXPECT_TRUE(std::regex_match(
      log, std::regex(".+: Std runtime error: disk on fire, File: Common/Logger/Src/MethodGuardTest "
                      "Line#:[0-9]+\r\n")))
      << log;
}

TEST_F(MethodGuardTest, OtherStandardExceptionHasItsOwnWording) {
  EXPECT_THROW(GuardedThrowing(1), std::logic_error);
  EXPECT_NE(CrashLog().find(": Std Exception: bad logic, File: Common/Logger/Src/MethodGuardTest Line#:"),
            std::string::npos);
}

// The catch-all record uses the MM/DD/YYYY timestamp, a numeric thread id and CATCH where a
// message would go.
TEST_F(MethodGuardTest, AnythingElseWritesACrashDumpLine) {
  EXPECT_THROW(GuardedThrowing(2), int);
  const std::string log = CrashLog();
  EXPECT_TRUE(std::regex_match(
      log, std::regex("[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\t[0-9]+\tCRASH DUMP\t"
                      "quorvel::MethodGuardTest::GuardedThrowing\tCATCH\tCommon/Logger/Src/MethodGuardTest\t"
                      "[0-9]+\r\n")))
      << log;
}

TEST_F(MethodGuardTest, EachGuardedMethodOnTheWayUpAddsALine) {
  EXPECT_THROW(Outer(), std::runtime_error);
  const std::string log = CrashLog();
  size_t lines = 0;
  // Counts CRLF pairs; the search resumes two characters on, so every line ending is counted once.
  for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 2u);
}

// The guard returns the body's value, and with nothing thrown no record function runs, so the
// crash log is never created.
TEST_F(MethodGuardTest, ResultPassesThroughWhenNothingIsThrown) {
  QUORVEL_METHOD("quorvel::MethodGuardTest::Plain");
  EXPECT_EQ(QGUARD([] { return 7; }), 7);
  EXPECT_TRUE(CrashLog().empty());
}

TEST(LogTimestampTest, FormatsMonthDayYearAndMilliseconds) {
  // 2026-12-06 21:14:05.123 as milliseconds since 1970 (local clock reading).
  EXPECT_EQ(FormatLogTimestamp(1796591645123), "12/06/2026 21:14:05.123");
  EXPECT_EQ(FormatLogTimestamp(0), "01/01/1970 00:00:00.000");
}

class DataFolderTest : public ::testing::Test {
 protected:
  test::TempDir root_;
};

// With the creation flag set, the returned folder exists and this process can write to it.
TEST_F(DataFolderTest, BuildsAndCreatesTheServiceFolderUnderProgramData) {
  test::ScopedEnv programData("PROGRAMDATA", root_.path());
  const std::string path = GetDataFolderPath("RozirEri", "Vantrose", "DirectoryService/Logs", true, false);
  EXPECT_EQ(path, root_.path() + "/RozirEri/Vantrose/DirectoryService/Logs");
  EXPECT_EQ(::access(path.c_str(), W_OK), 0);
}

TEST_F(DataFolderTest, EmptyCompanyBecomesQuorvelAndUserNameIsOptional) {
  test::ScopedEnv programData("PROGRAMDATA", root_.path());
  EXPECT_EQ(GetDataFolderPath("", "", "", false, false), root_.path() + "/Quorvel");
  // The last argument adds one more folder level after the company. Its name is not fixed, so only
  // the prefix and a longer length are checked.
  const std::string withUser = GetDataFolderPath("Acme", "", "", false, true);
  EXPECT_EQ(withUser.rfind(root_.path() + "/Acme/", 0), 0u);
  EXPECT_GT(withUser.size(), (root_.path() + "/Acme/").size());
}

// What GetDataFolderPath answers to a process running as the user "nobody" (65534).
std::string DataFolderPathAsNobody(const std::string& company) {
  // The child sends its answer back through a pipe, because its exit status cannot carry a string.
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // setgid must come before setuid: once the user id is dropped, the process can no longer
    // change its group. _exit skips the test framework's exit handlers that the child inherited.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const std::string path = GetDataFolderPath(company, "Vantrose", "Logs", true, false);
    const bool sent = ::write(ends[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(ends[1]);
  // Reads until end of file. That arrives only because the parent has already closed its copy of
  // the write end, so the child's exit closes the last one.
  std::string path;
  char buffer[512];
  ssize_t count;
  while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0) path.append(buffer, static_cast<size_t>(count));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A fixed text in place of a path marks a child that could not drop privileges or could not
  // write the whole path.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? path : "child failed";
}

TEST_F(DataFolderTest, ACompanyFolderMadeForASandboxedServiceIsUsedUnderAReadOnlyMachineFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // As systemd's StateDirectory= prepares it: the machine folder is not the service's to
  // write, its company folder is.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  // The root is 0755 and the company folder is 0700, owned by 65534, so the child can write only
  // inside the company folder.
  const std::string company = root_.path() + "/RozirEri";
  ASSERT_EQ(::mkdir(company.c_str(), 0700), 0);
  ASSERT_EQ(::chown(company.c_str(), 65534, 65534), 0);
  test::TempDir fallback;
  // Mode 0777 lets the unprivileged child create its Quorvel folder inside the fallback.
  ASSERT_EQ(::chmod(fallback.path().c_str(), 0777), 0);
  test::ScopedEnv programData("PROGRAMDATA", root_.path());
  test::ScopedEnv tmpdir("TMPDIR", fallback.path());

  EXPECT_EQ(DataFolderPathAsNobody("RozirEri"), company + "/Vantrose/Logs");
  EXPECT_TRUE(std::filesystem::is_directory(company + "/Vantrose/Logs"));
  // A company folder nobody made for it still falls back.
  EXPECT_EQ(DataFolderPathAsNobody("Quorvel"), fallback.path() + "/Quorvel/Vantrose/Logs");
}

TEST_F(DataFolderTest, UnwritableMachineFolderFallsBackToTemp) {
  // A PROGRAMDATA folder that does not exist sends the path to TMPDIR, keeping the same Quorvel
  // suffix.
  test::ScopedEnv programData("PROGRAMDATA", root_.path() + "/does-not-exist");
  test::ScopedEnv tmpdir("TMPDIR", root_.path());
  EXPECT_EQ(GetDataFolderPath("", "", "", true, false), root_.path() + "/Quorvel");
}

}  // namespace
}  // namespace quorvel
