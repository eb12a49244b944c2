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

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One connection and what it measured. Its thread alone touches it until joined.
struct Worker {
  DirectoryClient client;
  std::vector<uint64_t> samples;
  uint64_t failures = 0;
  std::string failure;

  void Run(uint32_t index, const std::atomic<bool>& stop, std::atomic<uint64_t>& calls) {
    const UUID id = UUID::Generate();
    const std::string name = "vdsbench " + std::to_string(index + 1);
    const auto port = static_cast<uint16_t>(10000 + index % 50000);
    samples.reserve(1 << 16);
    while (!stop.load(std::memory_order_relaxed)) {
      const Clock::time_point sent = Clock::now();
      const ClientStatus status =
          client.UpdateDisplay(id, name, "update load", kLoopbackAddress, port, 1, "");
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent);
      if (!status.ok()) {
        ++failures;
        failure = status.message();
        return;
      }
      samples.push_back(static_cast<uint64_t>(took.count()));
      calls.fetch_add(1, std::memory_order_relaxed);
    }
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
  std::vector<std::unique_ptr<Worker>> workers;
  for (uint32_t i = 0; i < settings.connections; ++i) {
    workers.push_back(std::make_unique<Worker>());
    const ClientStatus status = workers.back()->client.Connect(settings.client);
    if (!status.ok()) {
      return ClientStatus::Failure(status.code(), "connection " + std::to_string(i + 1) + " of " +
                                                      std::to_string(settings.connections) +
                                                      ": " + status.message());
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<size_t> running{workers.size()};
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(settings.durationMs);
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < workers.size(); ++i) {
    threads.emplace_back([&, i] {
      workers[i]->Run(i, stop, calls);
      running.fetch_sub(1);
    });
  }
  // Ends early when every connection has stopped at a failure.
  for (Clock::time_point now = Clock::now(); now < end && running.load() > 0;
       now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kProgressInterval, end - now));
    if (progress) progress(calls.load(), SecondsSince(start));
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();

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
