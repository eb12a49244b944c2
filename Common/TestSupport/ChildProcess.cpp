/*
 * Starts a program with posix_spawn. Its standard input comes from /dev/null and its output and
 * error go to numbered files in the output folder. Its environment is the parent's, with the
 * caller's entries replacing those of the same name. The exit status comes from polling waitpid
 * without blocking and is cached in status_ once the child has been reaped; death by a signal is
 * reported as 128 plus the signal number. The destructor kills and reaps a child not yet reaped,
 * and RunProgram combines start, bounded wait and reading both output files.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

extern char** environ;

namespace quorvel::test {
namespace {

// Entries come out sorted by name. Entries without '=' are dropped, and a name that appears twice
// keeps its later value before overrides apply.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) merged[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into the strings' own buffers, so texts must outlive their use and stay
// unmodified; the trailing null ends the argv or envp array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A child killed by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives -1.
int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::string& outputFolder) {
  // The shared counter gives each child in the process distinct file names; the third child writes
  // child-3.out and child-3.err.
  static std::atomic<int> sequence{0};
  const std::string stem = outputFolder + "/child-" + std::to_string(++sequence);
  outputPath_ = stem + ".out";
  errorPath_ = stem + ".err";

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = MergedEnvironment(environment);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envpPointers = Pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC clears output left by an earlier run under the same name.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with default signal dispositions and an empty mask, whatever the
  // test runner blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv, envp and their pointer vectors are still alive here, so the pointers passed in remain
  // valid for the call.
  const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes,
                                  argvPointers.data(), envpPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Attribute and action objects are destroyed before throwing, so a failed start leaks neither.
  if (error != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  // Only a child not yet reaped is killed, so the kill never reaches a pid that may since have
  // been reused.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int waitStatus = 0;
    ::waitpid(pid_, &waitStatus, 0);
  }
}

void ChildProcess::Signal(int signalNumber) const { ::kill(pid_, signalNumber); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds deadline) {
  // Polls Running until the child is reaped or the deadline passes; an empty optional means it was
  // still running.
  WaitUntil([&] { return !Running(); }, deadline);
  return status_;
}

bool ChildProcess::Running() {
  if (status_) return false;
  int waitStatus = 0;
  // waitpid returns the pid only when the child has changed state; 0 (still running) and -1
  // (error) both count as running.
  if (::waitpid(pid_, &waitStatus, WNOHANG) == pid_) {
    status_ = StatusOf(waitStatus);
    return false;
  }
  return true;
}

std::string ChildProcess::StandardOutput() const { return ReadFile(outputPath_); }
std::string ChildProcess::StandardError() const { return ReadFile(errorPath_); }

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& outputFolder, std::chrono::milliseconds deadline) {
  ChildProcess child(program, arguments, environment, outputFolder);
  ProgramResult result;
  // A child still running at the deadline reports -1 and is killed when child goes out of scope.
  result.status = child.Wait(deadline).value_or(-1);
  result.output = child.StandardOutput();
  result.error = child.StandardError();
  return result;
}

}  // namespace quorvel::test
