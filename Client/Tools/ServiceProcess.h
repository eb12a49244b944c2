#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::halvoren::tools {

// What vdsbench reads about a running service process on this machine, from the kernel's
// process folder (/proc on Linux): its threads, its resident memory, the processor time it
// has used and the sockets it holds. The folder is a parameter so that tests can lay out one
// of their own.
//
// Finding the service by its port: the listening socket's inode comes from net/tcp and
// net/tcp6 (the lines in state 0A, LISTEN, whose local port is the port), and the process is
// the one with a descriptor in <pid>/fd that links to "socket:[inode]". Reading another
// user's descriptors needs that user or root; without them the service is not found, and
// --service-pid names it instead.
//
// Thread-safety: the object is immutable; every call only reads files.
class ServiceProcess {
 public:
  struct Sample {
    uint32_t threads = 0;
    uint64_t residentKiB = 0;
    // User and system time together, in clock ticks (TicksPerSecond).
    uint64_t cpuTicks = 0;
    uint32_t sockets = 0;
  };

  explicit ServiceProcess(pid_t pid, std::string procRoot = "/proc");

  pid_t pid() const { return pid_; }

  // True while a process of this id exists.
  bool Exists() const;

  // Reads every figure at once. False with a reason in error when the process is gone or its
  // files do not read as expected.
  bool Read(Sample& sample, std::string& error) const;

  // The process listening on a TCP port of this machine, if any is found.
  static std::optional<pid_t> FindListener(uint16_t port, const std::string& procRoot = "/proc");

  // Clock ticks per second of the cpuTicks figure.
  static double TicksPerSecond();

  // The parsers behind Read and FindListener, each over one file's text.
  // <pid>/status: the "Threads:" and "VmRSS:" lines (a kernel thread has no VmRSS: 0).
  static bool ParseStatus(const std::string& text, uint32_t& threads, uint64_t& residentKiB);
  // <pid>/stat: utime plus stime, fields 14 and 15, counted after the command name in
  // parentheses, which may itself hold spaces and parentheses.
  static bool ParseStatCpuTicks(const std::string& text, uint64_t& cpuTicks);
  // net/tcp or net/tcp6: the inode of the socket listening on the port, 0 when none does.
  static uint64_t ListeningInode(const std::string& netTcpText, uint16_t port);
  // A descriptor folder (<pid>/fd): how many of its entries are sockets.
  static uint32_t CountSockets(const std::string& fdFolder);

 private:
  std::string Path(const char* name) const;

  pid_t pid_;
  std::string procRoot_;
};

}  // namespace quorvel::halvoren::tools
