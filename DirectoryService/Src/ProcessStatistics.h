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
}  // namespace process_statistics

}  // namespace quorvel::halvoren::server
