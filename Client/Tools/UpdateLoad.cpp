#include "UpdateLoad.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Uuid.h"

namespace quorvel::halvoren::tools {
namespace {

using client::ClientStatus;
using client::DirectoryClient;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr uint32_t kLoopbackAddress = 0x7F000001;
// How long past a call's time-out the run waits for the calls in flight at its end.
constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr auto kDrainPoll = std::chrono::milliseconds(1);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What every connection of a run shares: Run's own, outliving every worker's calls.
struct RunState {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<size_t> running{0};
};

// One connection and what it measured. Its calls follow one another: each completion, on
// whichever library thread it runs, records its call and starts the next, so the fields are
// only ever touched by one call's completion at a time (and by Run once the last has ended).
struct Worker {
  explicit Worker(RunState& state) : run(state) {}

  RunState& run;
  UUID id = UUID::Generate();
  std::string name;
  // Made once: a call's text arguments are read, not copied, by the library.
  const std::string secondaryName = "update load";
  const std::string extension;
  uint16_t port = 0;
  Clock::time_point sent;
  std::vector<uint64_t> samples;
  uint64_t failures = 0;
  std::string failure;
  // Last, so that it closes, and waits for its call in flight, before the rest goes.
  DirectoryClient client;

  // The synchronous form, on a thread of the worker's own, until the run is over.
  void RunSynchronously() {
    sent = Clock::now();
    while (!run.stop.load(std::memory_order_relaxed)) {
      const ClientStatus status =
          client.UpdateDisplay(id, name, secondaryName, kLoopbackAddress, port, 1, extension);
      const Clock::time_point ended = Clock::now();
      if (!Record(status, ended)) break;
      sent = ended;
    }
    run.running.fetch_sub(1);
  }

  // Sends the next call, timed from now, unless the run is over; the last completion counts
  // the worker out. The completion holds only this worker, small enough for the library to
  // keep without allocating: the client's own work per call is what this tool keeps low.
  void Next(Clock::time_point now) {
    if (run.stop.load(std::memory_order_relaxed)) {
      run.running.fetch_sub(1);
      return;
    }
    sent = now;
    client.UpdateDisplayAsync(id, name, secondaryName, kLoopbackAddress, port, 1, extension,
                              [this](ClientStatus status) { Completed(status); });
  }

  // One clock reading ends a call and starts the next.
  void Completed(const ClientStatus& status) {
    const Clock::time_point ended = Clock::now();
    if (!Record(status, ended)) {
      run.running.fetch_sub(1);
      return;
    }
    Next(ended);
  }

  // Counts the call sent at `sent` that ended at `ended` with status; false when it failed,
  // which ends the connection's run.
  bool Record(const ClientStatus& status, Clock::time_point ended) {
    if (!status.ok()) {
      ++failures;
      failure = status.message();
      return false;
    }
    samples.push_back(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ended - sent).count()));
    run.calls.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

}  // namespace

nlohmann::json UpdateLoad::Outcome::ToJson() const {
  nlohmann::json document = {{"command", "updates"},   {"connections", connections},
                             {"seconds", seconds},     {"calls", calls},
                             {"failures", failures},   {"callsPerSecond", CallsPerSecond()},
                             {"latencyMs", latency.ToJson()}};
  if (!firstFailure.empty()) document["firstFailure"] = firstFailure;
  return document;
}

ClientStatus UpdateLoad::Run(const Settings& settings, const Progress& progress,
                             Outcome& outcome) {
  // Declared before the workers: a worker's client, closing as it goes, waits for its call in
  // flight, whose completion still counts here.
  RunState run;
  std::vector<std::unique_ptr<Worker>> workers;
  for (uint32_t i = 0; i < settings.connections; ++i) {
    workers.push_back(std::make_unique<Worker>(run));
    Worker& worker = *workers.back();
    worker.name = "vdsbench " + std::to_string(i + 1);
    worker.port = static_cast<uint16_t>(10000 + i % 50000);
    worker.samples.reserve(1 << 16);
    const ClientStatus status = worker.client.Connect(settings.client);
    if (!status.ok()) {
      return ClientStatus::Failure(status.code(), "connection " + std::to_string(i + 1) + " of " +
                                                      std::to_string(settings.connections) +
                                                      ": " + status.message());
    }
  }

  run.running.store(workers.size());
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(settings.durationMs);
  // Asynchronous: the calls run on the library's threads, one in flight per connection; this
  // thread only starts them and watches.
  std::vector<std::thread> threads;
  for (const auto& worker : workers) {
    if (settings.synchronous) {
      threads.emplace_back([worker = worker.get()] { worker->RunSynchronously(); });
    } else {
      worker->Next(Clock::now());
    }
  }
  // Ends early when every connection has stopped at a failure.
  for (Clock::time_point now = Clock::now(); now < end && run.running.load() > 0;
       now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kProgressInterval, end - now));
    if (progress) progress(run.calls.load(), SecondsSince(start));
  }
  run.stop.store(true);
  // Each connection's call in flight ends within its time-out.
  const Clock::time_point drained =
      Clock::now() + std::chrono::milliseconds(settings.client.timeoutMs) + kDrainGrace;
  while (run.running.load() > 0 && Clock::now() < drained) {
    std::this_thread::sleep_for(kDrainPoll);
  }
  for (std::thread& thread : threads) thread.join();
  if (run.running.load() > 0) {
    return ClientStatus::Failure(E_TIMEOUT, std::to_string(run.running.load()) +
                                                " connection(s) never completed their last call");
  }

  outcome = Outcome();
  outcome.connections = settings.connections;
  outcome.seconds = SecondsSince(start);
  std::vector<uint64_t> samples;
  for (const auto& worker : workers) {
    samples.insert(samples.end(), worker->samples.begin(), worker->samples.end());
    outcome.failures += worker->failures;
    if (outcome.firstFailure.empty()) outcome.firstFailure = worker->failure;
  }
  outcome.calls = samples.size();
  outcome.latency = LatencySummary::Of(std::move(samples));
  return {};
}

}  // namespace quorvel::halvoren::tools
