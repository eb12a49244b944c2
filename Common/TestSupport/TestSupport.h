#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::test {

// Polls the condition until it holds or the deadline passes; true when it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A folder under the system's temporary folder, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for its scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_;
  std::string previous_;
};

// A TCP port on loopback that was free a moment ago (the kernel picked it).
uint16_t FreeTcpPort();
// Two consecutive free TCP ports; returns the first.
uint16_t FreeTcpPortPair();
// Three consecutive free TCP ports; returns the first.
uint16_t FreeTcpPortTriple();

std::string ReadFile(const std::string& path);

// The value at the fraction (0..1) of the samples, nearest rank; reorders them. 0 when empty.
double Percentile(std::vector<double>& values, double fraction);

// Number of descriptors and threads of this process (from /proc/self).
int OpenDescriptorCount();
int ThreadCount();
// Number of TCP sockets of this process in the listening state (IPv4 and IPv6).
int ListeningTcpSocketCount();
// Resident memory of this process in KiB (from /proc/self/status).
int64_t ResidentKiB();

}  // namespace quorvel::test
