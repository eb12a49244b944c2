/*
 * Opens a number of connections to a service, holds them idle, and measures what they cost the
 * service process: its threads, resident memory, CPU ticks and sockets, read through
 * ServiceProcess before opening, once its socket count has caught up with the connections, and at
 * the end of the idle period. Run reads the baseline, raises the open-file limit, starts a network
 * transport, lets Opener open the connections on a few threads, waits for the sockets to settle,
 * idles while reporting progress, reads again and finalizes the transport. Outcome's methods
 * derive per-connection and per-second figures from the three readings.
 */
#include "IdleLoad.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ConnectDiagnosis.h"
#include "ITransport.h"
#include "Ipv4Address.h"

namespace quorvel::halvoren::tools {
namespace {

using client::ClientStatus;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// How often the service's sockets are counted while it takes the last connections.
constexpr auto kSocketCountInterval = std::chrono::milliseconds(10);
// Connections opened at once: the client waits for each handshake, so a few in parallel
// keep the service's accepting busy without a thread per connection.
constexpr uint32_t kOpeningThreads = 4;
// Descriptors the client needs besides its connections (standard streams, event loops,
// the diagnosis of a failed connection).
constexpr uint64_t kSpareDescriptors = 64;

// Raises the soft limit of open files to the hard one when the connections need it.
ClientStatus MakeRoomForDescriptors(uint32_t connections) {
  // For example, 10000 connections need 10064 descriptors.
  const uint64_t needed = connections + kSpareDescriptors;
  rlimit limit{};
  // When the limit cannot be read no error is raised here; the run goes on to open its
  // connections.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  // The soft limit is only ever raised, and never above the hard limit; setrlimit's result is
  // ignored, and reading the limit again tells what took effect.
  if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, needed);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= needed) return {};
  return ClientStatus::Failure(
      E_FAILED, std::to_string(connections) + " connections need " + std::to_string(needed) +
                    " open files, and this process may open " + std::to_string(limit.rlim_cur) +
                    " (ulimit -n)");
}

// Opens the connections on a few threads; a failure stops the rest.
class Opener {
 public:
  // ids_ is sized before any thread starts, so each thread writes only the slots of the indices it
  // took, without locking.
  Opener(ITransport& transport, const IdleLoad::Settings& settings, uint32_t ipv4)
      : transport_(transport), settings_(settings), ipv4_(ipv4), ids_(settings.connections) {}

  ClientStatus Run(const IdleLoad::Progress& progress) {
    // No more threads than connections: two connections start two threads, and zero start none,
    // which makes the wait's predicate true at once.
    const uint32_t threadCount = std::min(kOpeningThreads, settings_.connections);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < threadCount; ++i) threads.emplace_back([this] { OpenSome(); });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait times out every 250 ms to report progress, and the lock is released around the
      // callback so that threads finishing or recording a failure are not held up by it.
      while (!finished_.wait_for(lock, kProgressInterval,
                                 [&] { return finishedThreads_ == threadCount; })) {
        lock.unlock();
        if (progress) {
          progress("opened " + std::to_string(opened_.load()) + "/" +
                   std::to_string(settings_.connections) + " connections");
        }
        lock.lock();
      }
    }
    for (std::thread& thread : threads) thread.join();
    return failure_;
  }

 private:
  void OpenSome() {
    // next_++ hands out each index exactly once over all threads; after a failure no thread takes
    // a new index, though connections already being opened run to their end.
    for (uint32_t index = next_++; index < settings_.connections && !failed_.load();
         index = next_++) {
      const ClientStatus status = OpenOne(index);
      if (status.ok()) {
        ++opened_;
        continue;
      }
      // Of the failures in flight at once, the earliest connection's is reported.
      std::lock_guard<std::mutex> lock(mutex_);
      // exchange returns the previous flag, so the first failure is always recorded, and a later
      // one replaces it only when its connection's index is lower.
      if (!failed_.exchange(true) || index < failedIndex_) {
        failure_ = status;
        failedIndex_ = index;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Each thread counts itself once on leaving, failed or not, which is what ends Run's wait.
    ++finishedThreads_;
    finished_.notify_one();
  }

  ClientStatus OpenOne(uint32_t index) {
    const uint16_t port = settings_.client.port;
    const uint32_t timeoutMs = settings_.client.timeoutMs;
    // Connections are numbered from 1 in messages.
    const std::string which =
        "connection " + std::to_string(index + 1) + " of " + std::to_string(settings_.connections);
    // The transport writes the new connection's id into this thread's slot of ids_.
    const Result result = transport_.OpenConnection(ipv4_, port, ids_[index], timeoutMs);
    if (Failed(result)) {
      return ClientStatus::Failure(
          result, which + ": " +
                      client::DescribeConnectFailure(ipv4_, port, result, timeoutMs, timeoutMs));
    }
    // Keep-alive is set only when an interval is given; 0 leaves the transport's default.
    if (settings_.keepAliveIntervalMs != 0 &&
        Failed(transport_.SetKeepAlive(ids_[index], settings_.keepAliveIntervalMs,
                                       settings_.keepAliveTimeoutMs))) {
      return ClientStatus::Failure(E_FAILED, which + ": could not start keep-alive");
    }
    return {};
  }

  ITransport& transport_;
  // Held by reference, so an Opener must not outlive the settings it was given; Run builds and
  // runs one within a single expression.
  const IdleLoad::Settings& settings_;
  const uint32_t ipv4_;
  std::vector<UUID> ids_;  // each slot written by the one thread that took its index
  std::atomic<uint32_t> next_{0};
  std::atomic<uint32_t> opened_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  uint32_t finishedThreads_ = 0;  // guarded by mutex_
  ClientStatus failure_;          // guarded by mutex_
  uint32_t failedIndex_ = 0;      // guarded by mutex_
};

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Signed, because the service may run fewer threads with the connections than before them.
int64_t IdleLoad::Outcome::ThreadDifference() const {
  return static_cast<int64_t>(ThreadsWith()) - static_cast<int64_t>(before.threads);
}

// Uses the end reading, so growth during the idle period is included: 10240 KiB more over 1000
// connections gives 10.24 KiB each. No connections gives 0 instead of a division by zero.
double IdleLoad::Outcome::ResidentKiBPerConnection() const {
  if (connections == 0) return 0;
  return (static_cast<double>(end.residentKiB) - static_cast<double>(before.residentKiB)) /
         connections;
}

// CPU spent from the settled reading to the end, as a share of one core: 50 ticks at 100 ticks per
// second over 10 s is 5 %. No elapsed time, or a counter lower at the end, gives 0.
double IdleLoad::Outcome::CpuPercentOfOneCore() const {
  if (seconds <= 0 || end.cpuTicks < open.cpuTicks) return 0;
  return static_cast<double>(end.cpuTicks - open.cpuTicks) / ServiceProcess::TicksPerSecond() /
         seconds * 100;
}

nlohmann::json IdleLoad::Outcome::ToJson() const {
  // null in the JSON when no keep-alive interval was asked for.
  nlohmann::json keepAlive = nullptr;
  if (keepAliveIntervalMs != 0) {
    keepAlive = {{"intervalMs", keepAliveIntervalMs}, {"timeoutMs", keepAliveTimeoutMs}};
  }
  return {{"command", "idle"},
          {"servicePid", servicePid},
          {"connections", connections},
          {"openAtService", openAtService},
          {"openAtClient", openAtClient},
          {"seconds", seconds},
          {"keepAlive", keepAlive},
          {"threads",
           {{"before", before.threads},
            {"with", ThreadsWith()},
            {"difference", ThreadDifference()}}},
          {"residentKiB",
           {{"before", before.residentKiB},
            {"with", end.residentKiB},
            {"perConnection", ResidentKiBPerConnection()}}},
          {"cpuPercentOfOneCore", CpuPercentOfOneCore()}};
}

ClientStatus IdleLoad::Run(const Settings& settings, const Progress& progress, Outcome& outcome) {
  // Reset first, so a run that fails part-way leaves no figures of an earlier run.
  outcome = Outcome();
  outcome.servicePid = settings.servicePid;
  outcome.keepAliveIntervalMs = settings.keepAliveIntervalMs;
  outcome.keepAliveTimeoutMs = settings.keepAliveTimeoutMs;
  const ServiceProcess service(settings.servicePid);
  std::string error;
  // The baseline is read before any connection exists.
  if (!service.Read(outcome.before, error)) return ClientStatus::Failure(E_FAILED, error);
  ClientStatus status = MakeRoomForDescriptors(settings.connections);
  if (!status.ok()) return status;

  RefPtr<ITransport> transport;
  if (Failed(NetworkTransport::CreateInstance(0, 0, transport)) || !transport ||
      Failed(transport->Initialize(false, true))) {
    return ClientStatus::Failure(E_FAILED, "could not start the network transport");
  }
  uint32_t ipv4 = 0;
  // A dotted address is used as it is; any other host name is resolved by the transport.
  if (!client::ParseIpv4(settings.client.host, ipv4) &&
      Failed(transport->GetHostIpv4(settings.client.host, ipv4))) {
    transport->Finalize();
    return ClientStatus::Failure(E_FAILED,
                                 "cannot resolve the host name '" + settings.client.host + "'");
  }
  status = Opener(*transport, settings, ipv4).Run(progress);
  if (!status.ok()) {
    transport->Finalize();
    return status;
  }
  // Set only once every connection has opened.
  outcome.connections = settings.connections;

  // Every handshake has completed, so the service has accepted every connection; its
  // descriptors may still be on their way into its table.
  const Clock::time_point settleBy =
      Clock::now() + std::chrono::milliseconds(settings.client.timeoutMs);
  // Polls every 10 ms until the service holds at least its earlier sockets plus the new
  // connections (12 before and 1000 connections means 1012), or the call time-out passes. Timing
  // out is not an error; a failed Read ends the loop and sets error.
  while (service.Read(outcome.open, error) &&
         outcome.open.sockets < outcome.before.sockets + settings.connections &&
         Clock::now() < settleBy) {
    std::this_thread::sleep_for(kSocketCountInterval);
  }
  // error is only written by a failed Read, so a non-empty one means the last reading failed.
  if (!error.empty()) {
    transport->Finalize();
    return ClientStatus::Failure(E_FAILED, error);
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(settings.durationMs);
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    // Sleeps the lesser of 250 ms and what remains, so the period ends on time; the total in the
    // progress line rounds up, so 2500 ms shows as "of 3".
    std::this_thread::sleep_for(std::min<Clock::duration>(kProgressInterval, end - now));
    if (progress) {
      progress(std::to_string(settings.connections) + " connections idle for " +
               std::to_string(static_cast<int>(SecondsBetween(start, Clock::now()))) + " s of " +
               std::to_string((settings.durationMs + 999) / 1000));
    }
  }
  // Read before the transport is finalized, so the connections are still held during the reading.
  const bool readAtEnd = service.Read(outcome.end, error);
  outcome.seconds = SecondsBetween(start, Clock::now());
  // Client statistics are taken before Finalize.
  transport->GetStatistics(outcome.openAtClient);
  transport->Finalize();
  if (!readAtEnd) return ClientStatus::Failure(E_FAILED, error);
  // Clamped at zero in case the service holds fewer sockets than it did before the run.
  outcome.openAtService = outcome.end.sockets > outcome.before.sockets
                              ? outcome.end.sockets - outcome.before.sockets
                              : 0;
  return {};
}

}  // namespace quorvel::halvoren::tools
