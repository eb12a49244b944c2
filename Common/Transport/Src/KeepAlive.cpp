#include "KeepAlive.h"

#include <algorithm>
#include <cerrno>

#include "Clock.h"
#include "LogSite.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// The silent period at which a time-out longer than 15 s is reported, once.
constexpr uint64_t kLongTimeoutWarningPeriods = 151;
// Pings leave on rounds of this length: one round after the interval has passed.
constexpr uint32_t kPingRoundMs = 50;
constexpr uint32_t kPingRetryMs = 5;

}  // namespace

void KeepAlive::Store(uint32_t pingIntervalMs, uint32_t timeoutMs) {
  pingIntervalMs_.store(pingIntervalMs);
  timeoutMs_.store(timeoutMs);
}

bool KeepAlive::Watches() const { return timeoutMs_.load() != 0 && running_.load(); }

void KeepAlive::OnConfigurationInLoop(uint32_t pingIntervalMs, uint32_t timeoutMs) {
  Store(pingIntervalMs, timeoutMs);
  if (running_.load()) {
    RescheduleInLoop();
  } else {
    StartInLoop(TickCountMs());
  }
}

void KeepAlive::OnPingInLoop() {
  const uint64_t now = TickCountMs();
  if (!running_.load()) StartInLoop(now);
  silentBefore_ = 0;
  lastArrival_ = now;
  warned_ = false;
}

void KeepAlive::OnArrivalInLoop() {
  if (!running_.load(std::memory_order_relaxed)) return;
  // The wait under way ends early: its part of a period does not count.
  const uint64_t now = TickCountMs();
  silentBefore_ += (now - lastArrival_) / periodMs_;
  lastArrival_ = now;
}

void KeepAlive::RescheduleInLoop() {
  if (!running_.load()) return;
  const uint64_t now = TickCountMs();
  // A new interval counts from the last ping, as a ping thread told of it at once would.
  nextPingAt_ = lastPingAt_ + PingPeriodMs();
  if (timer_ != 0) loop_->CancelTimerInLoop(std::exchange(timer_, 0));
  ScheduleInLoop(now);
}

void KeepAlive::StopInLoop() {
  if (timer_ != 0) loop_->CancelTimerInLoop(std::exchange(timer_, 0));
  running_.store(false);
}

void KeepAlive::StartInLoop(uint64_t now) {
  running_.store(true);
  lastPingAt_ = now;
  nextPingAt_ = now + PingPeriodMs();
  lastArrival_ = now;
  silentBefore_ = 0;
  warned_ = false;
  ScheduleInLoop(now);
}

uint64_t KeepAlive::SilentPeriods(uint64_t now) const {
  return silentBefore_ + (now - lastArrival_) / periodMs_;
}

uint64_t KeepAlive::PingPeriodMs() const {
  return (pingIntervalMs_.load() / kPingRoundMs + 1) * uint64_t{kPingRoundMs};
}

void KeepAlive::ScheduleInLoop(uint64_t now) {
  uint64_t due = nextPingAt_;
  const uint32_t timeout = timeoutMs_.load();
  if (timeout != 0) {
    // When the counted periods would first pass the limit, or reach the warning, if no byte
    // arrives meanwhile; an arrival only moves them later, which the timer finds out then.
    const uint64_t limit = timeout / kPeriodMs;
    const auto whenCounted = [&](uint64_t periods) {
      return periods <= silentBefore_ ? now
                                      : lastArrival_ + (periods - silentBefore_) * periodMs_;
    };
    due = std::min(due, whenCounted(limit + 1));
    if (!warned_) due = std::min(due, whenCounted(kLongTimeoutWarningPeriods));
  }
  timer_ = loop_->AddTimerInLoop(std::max(due, now), [this] { OnTimerInLoop(); });
}

void KeepAlive::OnTimerInLoop() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  timer_ = 0;
  const uint64_t now = TickCountMs();
  const uint32_t timeout = timeoutMs_.load();
  if (timeout != 0) {
    const uint64_t silent = SilentPeriods(now);
    if (silent > timeout / kPeriodMs) {
      // As a wait that found the socket silent: nothing failed.
      QLOG_SEVERE("Keep Alive on connection expired - Connection ID %s. Error: %d. Keepalive: %d",
                  connectionId_.ToString().c_str(), 0, static_cast<int>(timeout));
      running_.store(false);
      connection_.ExpireInLoop();
      return;
    }
    if (silent >= kLongTimeoutWarningPeriods && !warned_) {
      warned_ = true;
      QLOG_SEVERE(
          "Keep Alive on connection REACHED 15 SEC TIMEOUT, would have disconnected. Connection ID "
          "%s. New keepalive: %d",
          connectionId_.ToString().c_str(), static_cast<int>(timeout));
    }
  }
  if (now >= nextPingAt_) {
    if (connection_.TrySendPingInLoop()) {
      lastPingAt_ = now;
      nextPingAt_ = now + PingPeriodMs();
    } else {
      nextPingAt_ = now + kPingRetryMs;
    }
  }
  ScheduleInLoop(now);
}

}  // namespace quorvel
