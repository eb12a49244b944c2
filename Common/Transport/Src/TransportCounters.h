#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel {

// What a transport's connections have done since it was made, for monitoring. Each counter
// only grows; readers take a value at a time, so two values read together may be a few
// events apart.
//
// Thread-safety: any thread adds and reads. The counts are relaxed atomics: they order
// nothing, so an addition on the receive or send path costs one uncontended atomic add and
// never a lock or an allocation.
struct TransportCounters {
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> bytesSent{0};
  // Connections ended because the peer's keep-alive pings stopped.
  std::atomic<uint64_t> keepAliveExpiries{0};
  // Times a connection stopped reading because its peer left its replies unread (read
  // back-pressure).
  std::atomic<uint64_t> readsPaused{0};

  static void Add(std::atomic<uint64_t>& counter, uint64_t count) {
    counter.fetch_add(count, std::memory_order_relaxed);
  }
  static uint64_t Read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }

  // Where a connection that belongs to no transport (made on its own, as tests do) counts.
  static TransportCounters& Unowned() {
    static TransportCounters counters;
    return counters;
  }
};

}  // namespace quorvel
