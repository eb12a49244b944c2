#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Result.h"

namespace quorvel::halvoren::server {

// What the directory has done since it was made, for monitoring: the calls of its remote
// object by method and result, the enumerations with their durations, and the displays it
// purged. Each count only grows; readers take one value at a time.
//
// Thread-safety: any thread adds and reads. The counts are relaxed atomics: an addition on
// a call's path is one atomic add, never a lock or an allocation.
class DirectoryCounters {
 public:
  // The methods of the directory object as counted; any other method id counts as Other.
  enum class Method : size_t { AddNotify, RemoveNotify, RequestEnumeration, UpdateDisplay, Other, Count };
  enum class Outcome : size_t { Ok, Failed, Count };

  static constexpr size_t kMethods = static_cast<size_t>(Method::Count);
  static constexpr size_t kOutcomes = static_cast<size_t>(Outcome::Count);
  // Upper bounds of the enumeration-duration buckets, in seconds; a last bucket takes the rest.
  static constexpr std::array<double, 10> kDurationBounds = {0.001, 0.005, 0.01, 0.05, 0.1,
                                                              0.5,   1,     5,    30,   120};

  static Method MethodOf(uint16_t methodId);
  static std::string_view NameOf(Method method);
  static std::string_view NameOf(Outcome outcome);

  void CountCall(uint16_t methodId, Result result) {
    const Outcome outcome = Failed(result) ? Outcome::Failed : Outcome::Ok;
    Add(calls_[static_cast<size_t>(MethodOf(methodId))][static_cast<size_t>(outcome)]);
  }
  void CountEnumerationStarted() { Add(enumerationsStarted_); }
  void CountEnumerationCompleted(std::chrono::microseconds duration);
  void CountEnumerationAbandoned() { Add(enumerationsAbandoned_); }
  void CountPurged(uint64_t displays) { Add(displaysPurged_, displays); }

  uint64_t Calls(Method method, Outcome outcome) const {
    return Read(calls_[static_cast<size_t>(method)][static_cast<size_t>(outcome)]);
  }
  uint64_t EnumerationsStarted() const { return Read(enumerationsStarted_); }
  uint64_t EnumerationsCompleted() const { return Read(enumerationsCompleted_); }
  uint64_t EnumerationsAbandoned() const { return Read(enumerationsAbandoned_); }
  uint64_t DisplaysPurged() const { return Read(displaysPurged_); }
  // Completed enumerations whose duration fell in bucket (not cumulative); the bucket past
  // the last bound takes the longer ones.
  uint64_t DurationBucket(size_t bucket) const { return Read(durationBuckets_[bucket]); }
  double DurationSumSeconds() const { return static_cast<double>(Read(durationSumUs_)) / 1e6; }

 private:
  static void Add(std::atomic<uint64_t>& counter, uint64_t count = 1) {
    counter.fetch_add(count, std::memory_order_relaxed);
  }
  static uint64_t Read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }

  std::array<std::array<std::atomic<uint64_t>, kOutcomes>, kMethods> calls_{};
  std::atomic<uint64_t> enumerationsStarted_{0};
  std::atomic<uint64_t> enumerationsCompleted_{0};
  std::atomic<uint64_t> enumerationsAbandoned_{0};
  std::atomic<uint64_t> displaysPurged_{0};
  std::array<std::atomic<uint64_t>, kDurationBounds.size() + 1> durationBuckets_{};
  std::atomic<uint64_t> durationSumUs_{0};
};

}  // namespace quorvel::halvoren::server
