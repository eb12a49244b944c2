#include "ProcessStatistics.h"

#include <dirent.h>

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

}  // namespace

namespace process_statistics {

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
  for (int field = 0; field < 8 && (stat >> value); ++field) systemTotal += value;

  std::ifstream self("/proc/self/stat");
  std::string content;
  std::getline(self, content);
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const size_t close = content.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(content.substr(close + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;  // state .. cmajflt
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return false;
  processTotal = userTicks + systemTicks;
  return true;
}

}  // namespace process_statistics

}  // namespace quorvel::halvoren::server
