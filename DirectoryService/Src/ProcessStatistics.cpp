/*
 * Reads figures of the current process from Linux /proc files and getrlimit; each function returns
 * -1, or false, when its source cannot be opened or parsed. StatusField serves the named lines of
 * /proc/self/status. SelfStatFields serves the tick counts and start time of /proc/self/stat,
 * which CpuSeconds, StartTimeSeconds and ReadCpuTimes combine with the clock tick rate or
 * /proc/stat. Every call reads its files anew, so calls share no state.
 */
#include "ProcessStatistics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::halvoren::server {
namespace {

// The value of a "Name:   value" line of /proc/self/status, or -1.
int64_t StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A colon must follow the name, so "VmSize" cannot match a longer name that starts with it.
    // stoll skips the blanks and stops at " kB", so "VmRSS:   1024 kB" gives 1024.
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      try {
        return std::stoll(line.substr(name.size() + 1));
      } catch (...) {
        return -1;
      }
    }
  }
  return -1;
}

// Fields 14 (utime) to 22 (starttime) of /proc/self/stat, counted from 1; false when unread.
bool SelfStatFields(uint64_t (&fields)[23]) {
  std::ifstream self("/proc/self/stat");
  std::string content;
  std::getline(self, content);
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const size_t close = content.rfind(')');
  if (close == std::string::npos) return false;
  // close + 2 skips the ')' and the blank after it, so the stream starts at field 3.
  std::istringstream stream(content.substr(close + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) stream >> skipped;  // state .. cmajflt
  // The array is indexed by field number, so fields[14] holds utime and fields[22] holds
  // starttime; indices 0 to 13 stay unused.
  for (int field = 14; field <= 22; ++field) {
    if (!(stream >> fields[field])) return false;
  }
  return true;
}

double TicksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

}  // namespace

namespace process_statistics {

double CpuSeconds() {
  uint64_t fields[23] = {};
  if (!SelfStatFields(fields)) return -1;
  // At 100 ticks per second, utime 300 and stime 50 give 3.5 seconds.
  return static_cast<double>(fields[14] + fields[15]) / TicksPerSecond();
}

double StartTimeSeconds() {
  uint64_t fields[23] = {};
  if (!SelfStatFields(fields)) return -1;
  // starttime counts ticks since boot and btime is boot time in epoch seconds, so btime 1700000000
  // with starttime 250 at 100 ticks per second gives 1700000002.5.
  std::ifstream stat("/proc/stat");
  std::string label;
  uint64_t bootTime = 0;
  while (stat >> label) {
    if (label == "btime" && (stat >> bootTime)) {
      return static_cast<double>(bootTime) + static_cast<double>(fields[22]) / TicksPerSecond();
    }
    // Skips the rest of any line whose label is not btime.
    stat.ignore(1 << 20, '\n');
  }
  return -1;
}

int64_t VirtualMemoryBytes() {
  const int64_t kilobytes = StatusField("VmSize");
  // status gives kilobytes; -1 passes through unscaled.
  return kilobytes < 0 ? -1 : kilobytes * 1024;
}

int64_t MaxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // An unlimited soft limit reads as unknown.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
}

int32_t ThreadCount() { return static_cast<int32_t>(StatusField("Threads")); }

int64_t WorkingSetBytes() {
  const int64_t kilobytes = StatusField("VmRSS");
  return kilobytes < 0 ? -1 : kilobytes * 1024;
}

int32_t OpenDescriptorCount() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int32_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count - 1;  // the listing's own descriptor
}

bool ReadCpuTimes(uint64_t& systemTotal, uint64_t& processTotal) {
  std::ifstream stat("/proc/stat");
  std::string label;
  if (!(stat >> label) || label != "cpu") return false;
  systemTotal = 0;
  uint64_t value = 0;
  // Sums up to eight values after the "cpu" label of the first line; fewer values just give a
  // smaller total.
  for (int field = 0; field < 8 && (stat >> value); ++field) systemTotal += value;

  uint64_t fields[23] = {};
  if (!SelfStatFields(fields)) return false;
  processTotal = fields[14] + fields[15];  // utime + stime
  return true;
}

}  // namespace process_statistics

}  // namespace quorvel::halvoren::server
