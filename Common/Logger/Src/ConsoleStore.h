#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Logger.h"

namespace quorvel {

// The log store that copies the lines a person or an administrator should see (Information,
// Warning and Severe; never Config or Spew) to a descriptor, normally standard error, one
// short line each, in one of two forms:
//   Terminal  "21:14:05 Severe: Unable to initialize transport"  (local time of the line)
//   Journal   "<3>Unable to initialize transport"  (the syslog priority that systemd's journal
//             reads from a service's standard error: Severe 3, Warning 4, Information 6;
//             the journal stamps the time itself)
// Line breaks inside a text become blanks, so one log line stays one console line.
//
// While problems are held (a routine stop, which cuts short every call in flight and so logs
// one failure each), Warning and Severe lines stay out of the console, counted; their release
// writes one Warning line for all of them. The log files hold them all, as always.
//
// Thread-safe and lock-free outside a hold: each line goes out in one write(2), so lines of
// several threads never interleave within a line. A descriptor that fails (closed pipe, full
// non-blocking pipe) loses the line; Write never fails its caller. The caller keeps the
// descriptor open while the store is attached and ignores SIGPIPE.
class ConsoleStore : public ILogStore, public IRefCountImpl {
 public:
  enum class Form { Terminal, Journal };

  ConsoleStore(int descriptor, Form form);

  // Journal when the environment variable JOURNAL_STREAM ("<device>:<inode>", set by systemd)
  // names the descriptor's file, so that a service run by systemd logs with priorities and a
  // foreground run of the same program does not.
  static Form FormFor(int descriptor);
  // Whether a line of that level goes to the console.
  static bool Shows(uint32_t level);
  // The console line for a log line, with its line break; empty when the level is not shown.
  static std::string Format(Form form, uint32_t level, int64_t localTimeMs, const std::string& text);

  void Write(uint32_t level, const std::string& sourceFile, const std::string& function,
             int64_t localTimeMs, uint32_t threadId, int32_t line, const std::string& text) override;

  // Writes one Information line of the console's own (not a log line), stamped now.
  void Announce(const std::string& text);

  // From now on, Warning and Severe lines are counted instead of shown.
  void HoldProblems();
  // Ends the hold. When lines were held, writes one Warning line of the console's own:
  // "<what>: <n> warning and error lines went to the log files only; the first: <text>".
  // Returns how many lines were held.
  uint64_t ReleaseProblems(const std::string& what);

 private:
  ~ConsoleStore() override = default;

  // True when the line was taken by a hold.
  bool Held(uint32_t level, const std::string& text);

  void WriteWhole(const std::string& line) const;

  const int descriptor_;
  const Form form_;
  // Set only while a hold lasts; the count and the first text are guarded by holdLock_.
  std::atomic<bool> holding_{false};
  std::mutex holdLock_;
  uint64_t held_ = 0;
  std::string firstHeld_;
};

}  // namespace quorvel
