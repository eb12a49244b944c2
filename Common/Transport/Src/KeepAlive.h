#pragma once

#include <atomic>
#include <cstdint>

#include "EventLoop.h"
#include "Uuid.h"

namespace quorvel {

// The keep-alive of one connection: pings its peer and ends the connection once the peer has
// been silent too long. Runs on the connection's loop, on timers set by deadline, so an idle
// connection costs nothing between them.
//
// Silence is counted as a reader that waits for data 100 ms at a time would count its waits
// that end empty: between two arrivals of bytes, every whole silent period counts, and an
// arrival cuts the period under way short. Only a ping from the peer clears the count; other
// traffic only keeps periods from running out. More than timeout/100 counted periods end the
// connection; the 151st is reported once (until the next ping) when the time-out allows
// longer. A time-out of 0 never ends anything.
//
// Pings leave on rounds of 50 ms, one every (interval / 50 + 1) rounds once keep-alive runs;
// one that cannot leave at once is tried again after 5 ms.
//
// Keep-alive starts running with the first configuration or ping the peer sends. A new
// configuration, from either end, takes effect at once: the timer is set again.
//
// Thread-safety: Store, Watches and the settings may be used from any thread; everything else
// runs on the connection's loop only.
class KeepAlive {
 public:
  // The connection it watches.
  class IConnection {
   public:
    // Sends a ping unless the connection is busy writing; true when it left.
    virtual bool TrySendPingInLoop() = 0;
    // The peer was silent too long: the connection ends.
    virtual void ExpireInLoop() = 0;

   protected:
    ~IConnection() = default;
  };

  // Silence is counted in periods of this nominal length; the time-out is given in ms.
  static constexpr uint32_t kPeriodMs = 100;

  // connectionId: named in the log lines; must outlive this object, as must connection.
  KeepAlive(IConnection& connection, const UUID& connectionId)
      : connection_(connection), connectionId_(connectionId) {}
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Before the connection joins its loop.
  void SetLoop(EventLoop* loop) { loop_ = loop; }
  // Tests shorten the silent period: expiry counts periods of this length instead.
  void SetPeriodForTesting(uint32_t periodMs) { periodMs_ = periodMs; }

  // Any thread: the settings this end uses from now on (RescheduleInLoop applies them).
  void Store(uint32_t pingIntervalMs, uint32_t timeoutMs);
  // Any thread: whether keep-alive runs with a time-out, so that it watches the connection.
  bool Watches() const;

  // On the loop: the peer sent its settings; keep-alive runs with them from now on.
  void OnConfigurationInLoop(uint32_t pingIntervalMs, uint32_t timeoutMs);
  // On the loop: the peer pinged; keep-alive runs and the silence starts again.
  void OnPingInLoop();
  // On the loop: bytes arrived. Cheap while keep-alive does not run.
  void OnArrivalInLoop();
  // On the loop: the settings changed; the timer is set again for them.
  void RescheduleInLoop();
  // On the loop: no timer runs any more.
  void StopInLoop();

 private:
  void StartInLoop(uint64_t now);
  void OnTimerInLoop();
  void ScheduleInLoop(uint64_t now);
  // Silent periods counted up to now.
  uint64_t SilentPeriods(uint64_t now) const;
  uint64_t PingPeriodMs() const;

  IConnection& connection_;
  const UUID& connectionId_;
  EventLoop* loop_ = nullptr;
  uint32_t periodMs_ = kPeriodMs;
  std::atomic<uint32_t> pingIntervalMs_{0};
  std::atomic<uint32_t> timeoutMs_{0};
  std::atomic<bool> running_{false};

  // Loop thread only.
  EventLoop::TimerId timer_ = 0;
  uint64_t lastPingAt_ = 0;
  uint64_t nextPingAt_ = 0;
  // The last arrival, and the silent periods counted before it since the last ping.
  uint64_t lastArrival_ = 0;
  uint64_t silentBefore_ = 0;
  bool warned_ = false;
};

}  // namespace quorvel
