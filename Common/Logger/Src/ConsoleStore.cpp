/*
 * Writes the log lines meant for the console (Severe, Warning, Information) to one descriptor,
 * either with a time of day and level name or with a journal priority prefix. Write filters by
 * level and lets an active hold take problem lines; it then formats the line and writes it whole.
 * HoldProblems and ReleaseProblems bracket a hold: while holding_ is set, Held counts Severe and
 * Warning lines under holdLock_ and keeps the first text, and the release writes one summary
 * Warning line. The flag is atomic so that lines outside a hold are checked without taking the
 * lock.
 */
#include "ConsoleStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Clock.h"

namespace quorvel {
namespace {

constexpr int64_t kMsPerDay = 24 * 60 * 60 * 1000;

struct Shown {
  const char* name;
  const char* priority;
};

// The most severe level bit decides, for a level word with several bits set.
const Shown* ShownFor(uint32_t level) {
  static constexpr Shown kSevere{"Severe", "<3>"};
  static constexpr Shown kWarning{"Warning", "<4>"};
  static constexpr Shown kInformation{"Information", "<6>"};
  if ((level & LevelSevere) != 0) return &kSevere;
  if ((level & LevelWarning) != 0) return &kWarning;
  if ((level & LevelInformation) != 0) return &kInformation;
  return nullptr;
}

}  // namespace

ConsoleStore::ConsoleStore(int descriptor, Form form) : descriptor_(descriptor), form_(form) {}

ConsoleStore::Form ConsoleStore::FormFor(int descriptor) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  // No variable, or a descriptor that fstat cannot read, falls back to Terminal.
  if (stream == nullptr || ::fstat(descriptor, &info) != 0) return Form::Terminal;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char rest = 0;
  // Exactly two conversions are needed: the trailing %c catches any extra character, so
  // "device:inode" followed by anything gives 3 and falls back to Terminal.
  if (std::sscanf(stream, "%ju:%ju%c", &device, &inode, &rest) != 2) return Form::Terminal;
  return device == info.st_dev && inode == info.st_ino ? Form::Journal : Form::Terminal;
}

bool ConsoleStore::Shows(uint32_t level) { return ShownFor(level) != nullptr; }

std::string ConsoleStore::Format(Form form, uint32_t level, int64_t localTimeMs,
                                 const std::string& text) {
  const Shown* shown = ShownFor(level);
  if (shown == nullptr) return {};
  std::string line;
  line.reserve(text.size() + 32);
  if (form == Form::Journal) {
    line += shown->priority;
  } else {
    // Reduced into one day even for negative times: -1000 gives ((-1000 % 86400000) + 86400000) %
    // 86400000 = 86399000 ms, that is 86399 s, printed 23:59:59.
    const int64_t ms = ((localTimeMs % kMsPerDay) + kMsPerDay) % kMsPerDay;
    const int64_t seconds = ms / 1000;
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    line += stamp;
    line += shown->name;
    line += ": ";
  }
  // Each CR and LF becomes a blank, so "a\nb\r\nc" gives "a b  c" and the text stays on one line.
  for (const char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

void ConsoleStore::Write(uint32_t level, const std::string& /*sourceFile*/,
                         const std::string& /*function*/, int64_t localTimeMs,
                         uint32_t /*threadId*/, int32_t /*line*/, const std::string& text) {
  // Unshown levels are dropped before Held, so Config and Spew lines never count toward a hold.
  if (!Shows(level) || Held(level, text)) return;
  WriteWhole(Format(form_, level, localTimeMs, text));
}

void ConsoleStore::Announce(const std::string& text) {
  WriteWhole(Format(form_, LevelInformation, NowLocalMs(), text));
}

void ConsoleStore::HoldProblems() {
  std::lock_guard<std::mutex> guard(holdLock_);
  holding_.store(true);
}

uint64_t ConsoleStore::ReleaseProblems(const std::string& what) {
  uint64_t held = 0;
  std::string first;
  {
    std::lock_guard<std::mutex> guard(holdLock_);
    holding_.store(false);
    // The count and the first text are taken and reset under the lock; the summary is written
    // after the lock is let go.
    held = std::exchange(held_, 0);
    first = std::exchange(firstHeld_, std::string());
  }
  if (held > 0) {
    WriteWhole(Format(form_, LevelWarning, NowLocalMs(),
                      what + ": " + std::to_string(held) +
                          (held == 1 ? " warning or error line went" : " warning and error lines went") +
                          " to the log files only; the first: " + first));
  }
  return held;
}

bool ConsoleStore::Held(uint32_t level, const std::string& text) {
  // The unlocked check lets lines outside a hold pass without the mutex; the second check under
  // the lock catches a release that ended the hold between the two.
  if (!holding_.load() || (level & (LevelSevere | LevelWarning)) == 0) return false;
  std::lock_guard<std::mutex> guard(holdLock_);
  if (!holding_.load()) return false;
  // Post-increment: only the line that finds the count at 0 stores its text as the first.
  if (held_++ == 0) firstHeld_ = text;
  return true;
}

void ConsoleStore::WriteWhole(const std::string& line) const {
  size_t done = 0;
  while (done < line.size()) {
    // A partial write continues from where it stopped until every byte is out.
    const ssize_t written = ::write(descriptor_, line.data() + done, line.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace quorvel
