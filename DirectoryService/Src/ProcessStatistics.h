#pragma once

#include <cstdint>

namespace quorvel::halvoren::server {

// Figures of the current process, read from /proc; -1 where they cannot be read.
namespace process_statistics {
int32_t ThreadCount();
int32_t OpenDescriptorCount();
int64_t WorkingSetBytes();
// Total CPU time of the machine (all states, idle included) and of this process, in clock
// ticks; false when they cannot be read.
bool ReadCpuTimes(uint64_t& systemTotal, uint64_t& processTotal);
// Processor time of this process (user and system) in seconds; -1 when unknown.
double CpuSeconds();
// When this process started, in seconds since 1970-01-01 UTC; -1 when unknown.
double StartTimeSeconds();
int64_t VirtualMemoryBytes();
// The soft limit of open descriptors; -1 when unknown.
int64_t MaxDescriptors();
}  // namespace process_statistics

}  // namespace quorvel::halvoren::server
