/*
 * Reads a Linux-style process folder to measure one process and to find which process listens on a
 * TCP port. ReadWhole, ValueAfter and Words turn /proc text into numbers. Read fetches
 * <pid>/status and <pid>/stat, hands them to ParseStatus and ParseStatCpuTicks, then counts socket
 * links in <pid>/fd. FindListener works the other way: ListeningInode picks the listening socket's
 * inode out of net/tcp and net/tcp6, and VisitEntries walks the numeric process folders until one
 * descriptor links to that socket. Every parser takes its text or folder as an argument, so it can
 * be fed a laid-out tree instead of the real /proc.
 */
#include "ServiceProcess.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorvel::halvoren::tools {
namespace {

namespace fs = std::filesystem;

// Files under /proc report a size of 0, so they are read to their end rather than by size.
bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  // Only a read error fails here: an empty file still gives true, with empty text.
  return !file.bad();
}

bool AllDigits(const std::string& text) {
  // Empty text and signs such as "-1" are refused, so the later std::stoull calls only ever see
  // plain decimal digits.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// The number after "<key>" on the line that starts with it, if that line exists.
bool ValueAfter(const std::string& text, const std::string& key, uint64_t& value) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Only the first line that begins with key counts, and "VmRSSFile:" does not begin with
    // "VmRSS:". If that line's value is not digits, the search ends false without looking further.
    // Example: "VmRSS:\t   12345 kB" splits into 12345 and kB, so value becomes 12345.
    if (line.rfind(key, 0) != 0) continue;
    const std::vector<std::string> words = Words(line.substr(key.size()));
    if (words.empty() || !AllDigits(words[0])) return false;
    value = std::stoull(words[0]);
    return true;
  }
  return false;
}

std::string LinkTarget(const fs::path& link) {
  char target[64];
  // readlink writes no terminating zero, so the string is built from the returned length. A socket
  // target is at most "socket:[" plus twenty digits plus "]", which is 29 bytes. A failed call
  // returns -1 and becomes an empty string, which matches no socket.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Calls visit with each entry's path until it answers true; a folder that cannot be read (or
// stops being readable, as a process's does when it ends) has no more entries.
template <typename Visit>
void VisitEntries(const fs::path& folder, Visit visit) {
  std::error_code error;
  // The error_code overloads keep a vanished or unreadable folder from throwing, and the loop
  // simply stops.
  for (fs::directory_iterator entry(folder, error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    if (visit(entry->path())) return;
  }
}

}  // namespace

ServiceProcess::ServiceProcess(pid_t pid, std::string procRoot)
    : pid_(pid), procRoot_(std::move(procRoot)) {}

std::string ServiceProcess::Path(const char* name) const {
  // For pid 42 and the default root this gives "/proc/42/stat".
  return procRoot_ + "/" + std::to_string(pid_) + "/" + name;
}

bool ServiceProcess::Exists() const {
  // An id of 0 or below is refused without touching the file system.
  return pid_ > 0 && ::access(Path("stat").c_str(), R_OK) == 0;
}

bool ServiceProcess::Read(Sample& sample, std::string& error) const {
  std::string status;
  std::string stat;
  // If either file cannot be read, the process is taken to have ended.
  if (!ReadWhole(Path("status"), status) || !ReadWhole(Path("stat"), stat)) {
    error = "process " + std::to_string(pid_) + " is gone";
    return false;
  }
  if (!ParseStatus(status, sample.threads, sample.residentKiB) ||
      !ParseStatCpuTicks(stat, sample.cpuTicks)) {
    error = "cannot read the figures of process " + std::to_string(pid_) + " from " + procRoot_;
    return false;
  }
  // This is counted last and not checked, so an unreadable fd folder reports 0 sockets instead of
  // failing the read.
  sample.sockets = CountSockets(Path("fd"));
  return true;
}

std::optional<pid_t> ServiceProcess::FindListener(uint16_t port, const std::string& procRoot) {
  std::vector<std::string> links;
  // Each table gives at most one inode, so links ends up holding zero, one or two targets such as
  // "socket:[4242]".
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::string text;
    if (!ReadWhole(procRoot + table, text)) continue;
    if (const uint64_t inode = ListeningInode(text, port)) {
      links.push_back("socket:[" + std::to_string(inode) + "]");
    }
  }
  // With no listening row in either table, no process folder is scanned.
  if (links.empty()) return std::nullopt;
  std::optional<pid_t> listener;
  VisitEntries(procRoot, [&](const fs::path& process) {
    const std::string name = process.filename();
    // This skips entries such as "self" and "net". Allowing nine digits at most keeps the value
    // from std::stol within pid_t.
    if (!AllDigits(name) || name.size() > 9) return false;
    // A process that ends, or hides its descriptors, while it is looked at is skipped.
    VisitEntries(process / "fd", [&](const fs::path& fd) {
      if (std::find(links.begin(), links.end(), LinkTarget(fd)) == links.end()) return false;
      listener = static_cast<pid_t>(std::stol(name));
      return true;
    });
    // The first match ends the outer walk too. If several processes hold the socket, directory
    // order decides which one is returned.
    return listener.has_value();
  });
  return listener;
}

double ServiceProcess::TicksPerSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure, and 100 is used then, so the result is always positive.
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

bool ServiceProcess::ParseStatus(const std::string& text, uint32_t& threads,
                                 uint64_t& residentKiB) {
  uint64_t count = 0;
  // A count of zero, or one too large for 32 bits, is refused rather than truncated.
  if (!ValueAfter(text, "Threads:", count) || count == 0 || count > UINT32_MAX) return false;
  threads = static_cast<uint32_t>(count);
  // This is reset first, so a status without VmRSS (a kernel thread) reports 0 and not the
  // caller's old value.
  residentKiB = 0;
  ValueAfter(text, "VmRSS:", residentKiB);
  return true;
}

bool ServiceProcess::ParseStatCpuTicks(const std::string& text, uint64_t& cpuTicks) {
  // The last ')' closes the command name even when the name holds ')' itself, as in "42 (a (b) c)
  // S ...".
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return false;
  // After the name: state (field 3), ..., utime (14), stime (15).
  const std::vector<std::string> fields = Words(text.substr(nameEnd + 1));
  constexpr size_t kUserTime = 14 - 3;
  constexpr size_t kSystemTime = 15 - 3;
  if (fields.size() <= kSystemTime || !AllDigits(fields[kUserTime]) ||
      !AllDigits(fields[kSystemTime])) {
    return false;
  }
  // Example: after the name, "S 1 42 42 0 -1 4194560 900 0 3 0 250 75 ..." has 250 at index 11 and
  // 75 at index 12, which gives 325.
  cpuTicks = std::stoull(fields[kUserTime]) + std::stoull(fields[kSystemTime]);
  return true;
}

uint64_t ServiceProcess::ListeningInode(const std::string& netTcpText, uint16_t port) {
  constexpr char kListen[] = "0A";
  std::istringstream lines(netTcpText);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const std::vector<std::string> fields = Words(line);
    // Field 3 is the state and field 9 is the inode. Short lines and lines without digits there
    // are skipped.
    if (fields.size() < 10 || fields[3] != kListen || !AllDigits(fields[9])) continue;
    const size_t colon = fields[1].rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hex after the last colon, which also works for the 32-digit addresses in
    // net/tcp6. Allowing four hex digits at most keeps it within 16 bits, and "CFD0" gives 53200.
    const std::string portText = fields[1].substr(colon + 1);
    if (portText.empty() || portText.size() > 4 ||
        portText.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos ||
        std::stoul(portText, nullptr, 16) != port) {
      continue;
    }
    // An inode of 0 is never returned, because 0 means none. Such a row is passed over and the
    // scan goes on.
    if (const uint64_t inode = std::stoull(fields[9])) return inode;
  }
  return 0;
}

uint32_t ServiceProcess::CountSockets(const std::string& fdFolder) {
  uint32_t sockets = 0;
  VisitEntries(fdFolder, [&](const fs::path& fd) {
    // Only the link text is read, so the target need not exist. Pipes, files and event links are
    // not counted.
    if (LinkTarget(fd).rfind("socket:[", 0) == 0) ++sockets;
    return false;
  });
  return sockets;
}

}  // namespace quorvel::halvoren::tools
