/*
 * Maps directory method ids to the counted methods and their names. It records each completed
 * enumeration in three places: a duration bucket, the running microsecond sum and the completion
 * count.
 */
#include "DirectoryCounters.h"

#include <algorithm>

#include "DirectoryIds.h"

namespace quorvel::halvoren::server {

DirectoryCounters::Method DirectoryCounters::MethodOf(uint16_t methodId) {
  switch (methodId) {
    case MethodAddNotify: return Method::AddNotify;
    case MethodRemoveNotify: return Method::RemoveNotify;
    case MethodRequestEnumeration: return Method::RequestEnumeration;
    case MethodUpdateDisplay: return Method::UpdateDisplay;
    default: return Method::Other;
  }
}

std::string_view DirectoryCounters::NameOf(Method method) {
  switch (method) {
    case Method::AddNotify: return "add_notify";
    case Method::RemoveNotify: return "remove_notify";
    case Method::RequestEnumeration: return "request_enumeration";
    case Method::UpdateDisplay: return "update_display";
    default: return "other";
  }
}

std::string_view DirectoryCounters::NameOf(Outcome outcome) {
  return outcome == Outcome::Ok ? "ok" : "failed";
}

void DirectoryCounters::CountEnumerationCompleted(std::chrono::microseconds duration) {
  const double seconds = static_cast<double>(duration.count()) / 1e6;
  // lower_bound finds the first bound not below the duration, so a duration exactly on a bound
  // counts in that bound's bucket. For example, 0.007 s lands in bucket 2 (bound 0.01) and exactly
  // 5 s lands in bucket 7. Anything over 120 s gets index 10, the extra bucket.
  const auto bound = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds);
  Add(durationBuckets_[static_cast<size_t>(bound - kDurationBounds.begin())]);
  // A negative duration adds 0 to the sum, while still landing in bucket 0 and being counted as
  // completed.
  Add(durationSumUs_, static_cast<uint64_t>(std::max<int64_t>(0, duration.count())));
  Add(enumerationsCompleted_);
}

}  // namespace quorvel::halvoren::server
