#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::halvoren::tools {

// Where vdsbench reads a directory service's resident memory: from the kernel's process
// folder when the service's process is known on this machine (<pid>/status, VmRSS, read as
// ServiceProcess does), else from the Prometheus text of the service's administration
// listener (GET /metrics, process_resident_memory_bytes), which also reaches a service of
// another user or on another machine. A probe that has neither says why.
//
// Thread-safety: immutable; Read runs on the calling thread.
class ResidentMemoryProbe {
 public:
  static ResidentMemoryProbe OfProcess(pid_t pid, const std::string& procRoot = "/proc");
  // adminPort 0: none.
  static ResidentMemoryProbe OfMetrics(const std::string& host, uint16_t adminPort,
                                       uint32_t timeoutMs);
  static ResidentMemoryProbe Unavailable(std::string reason);

  // The service at host listening on requestPort, whose administration listener is on
  // adminPort (0: none): its process when host is this machine's loopback and the process
  // listening on requestPort is found in procRoot, else its /metrics when they answer, else
  // a probe that is unavailable for the reasons of both.
  static ResidentMemoryProbe Find(const std::string& host, uint16_t requestPort,
                                  uint16_t adminPort, uint32_t timeoutMs,
                                  const std::string& procRoot = "/proc");

  bool available() const { return kind_ != Kind::kUnavailable; }
  // Where the figure is read ("/proc/123/status", "http://127.0.0.1:53202/metrics"), or why
  // there is none.
  const std::string& where() const { return where_; }

  // The resident memory now, in bytes. False with a reason in error when it cannot be read.
  bool Read(uint64_t& bytes, std::string& error) const;

  // The value of process_resident_memory_bytes in Prometheus text, if it is there.
  static std::optional<uint64_t> ParseResidentBytes(const std::string& metricsText);

 private:
  enum class Kind { kProcess, kMetrics, kUnavailable };
  ResidentMemoryProbe(Kind kind, std::string where) : kind_(kind), where_(std::move(where)) {}

  Kind kind_;
  std::string where_;
  pid_t pid_ = 0;
  std::string procRoot_;
  std::string host_;
  uint16_t adminPort_ = 0;
  uint32_t timeoutMs_ = 0;
};

}  // namespace quorvel::halvoren::tools
