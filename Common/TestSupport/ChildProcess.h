#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// A program started by a test: its standard output and error go to files, its environment
// is this process's plus the given variables. The destructor kills a child that still runs
// (tests only) and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, const std::string& outputFolder);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signalNumber) const;
  // The exit status once the child has exited within the deadline; nothing otherwise.
  // A child ended by a signal reports 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool Running();

  std::string StandardOutput() const;
  std::string StandardError() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outputPath_;
  std::string errorPath_;
};

// Runs a program to its end and answers its exit status and standard output.
struct ProgramResult {
  int status = -1;
  std::string output;
  std::string error;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& outputFolder,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace quorvel::test
