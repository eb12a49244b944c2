#include "EnumerationLoad.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Uuid.h"

namespace quorvel::halvoren::tools {
namespace {

using client::ClientStatus;
using client::DirectoryClient;
using client::DisplayEntry;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// What the i-th filled display looks like.
DisplayEntry Expected(const UUID& id, uint32_t index) {
  DisplayEntry entry;
  entry.id = id;
  entry.primaryName = "vdsbench display " + std::to_string(index + 1);
  entry.secondaryName = "enumeration load";
  entry.address = 0x0A000000u + index;
  entry.port = static_cast<uint16_t>(10000 + index % 50000);
  entry.tag = index;
  entry.extension = "extension " + std::to_string(index + 1);
  return entry;
}

bool Same(const DisplayEntry& a, const DisplayEntry& b, bool extended) {
  return a.primaryName == b.primaryName && a.secondaryName == b.secondaryName &&
         a.address == b.address && a.port == b.port && a.tag == b.tag &&
         (!extended || a.extension == b.extension);
}

// Fills the table over several connections at once; each connection takes every n-th id.
ClientStatus Fill(const EnumerationLoad::Settings& settings, const std::vector<UUID>& ids,
                  const EnumerationLoad::Progress& progress) {
  const uint32_t count = std::max<uint32_t>(1, std::min<uint32_t>(settings.fillConnections,
                                                                   settings.displays));
  std::vector<std::unique_ptr<DirectoryClient>> clients;
  for (uint32_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<DirectoryClient>());
    const ClientStatus status = clients.back()->Connect(settings.client);
    if (!status.ok()) return status;
  }
  std::atomic<uint32_t> filled{0};
  std::atomic<uint32_t> running{count};
  std::vector<ClientStatus> results(count);
  std::vector<std::thread> threads;
  for (uint32_t k = 0; k < count; ++k) {
    threads.emplace_back([&, k] {
      for (uint32_t i = k; i < ids.size() && results[k].ok(); i += count) {
        const DisplayEntry entry = Expected(ids[i], i);
        results[k] = clients[k]->UpdateDisplay(entry.id, entry.primaryName, entry.secondaryName,
                                               entry.address, entry.port, entry.tag,
                                               entry.extension);
        filled.fetch_add(1, std::memory_order_relaxed);
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) {
    std::this_thread::sleep_for(kProgressInterval);
    if (progress) {
      progress("filling " + std::to_string(filled.load()) + "/" + std::to_string(ids.size()) +
               " displays");
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (const ClientStatus& result : results) {
    if (!result.ok()) return result;
  }
  return {};
}

// Counts the filled displays that did not arrive exactly once and unchanged.
uint64_t Check(const std::vector<UUID>& ids, const std::vector<DisplayEntry>& entries,
               bool extended, std::string& firstProblem) {
  std::map<UUID, std::vector<const DisplayEntry*>> arrived;
  for (const DisplayEntry& entry : entries) arrived[entry.id].push_back(&entry);
  uint64_t problems = 0;
  for (uint32_t i = 0; i < ids.size(); ++i) {
    const auto found = arrived.find(ids[i]);
    std::string problem;
    if (found == arrived.end()) {
      problem = "display " + ids[i].ToString() + " did not arrive";
    } else if (found->second.size() != 1) {
      problem = "display " + ids[i].ToString() + " arrived " +
                std::to_string(found->second.size()) + " times";
    } else if (!Same(*found->second.front(), Expected(ids[i], i), extended)) {
      problem = "display " + ids[i].ToString() + " arrived changed";
    }
    if (problem.empty()) continue;
    ++problems;
    if (firstProblem.empty()) firstProblem = problem;
  }
  return problems;
}

}  // namespace

nlohmann::json EnumerationLoad::Outcome::ToJson() const {
  nlohmann::json document = {{"command", "enumerate"},     {"displays", displays},
                             {"fillSeconds", fillSeconds}, {"runs", runs},
                             {"tableEntries", tableEntries}, {"missing", missing},
                             {"complete", Complete()},     {"latencyMs", latency.ToJson()}};
  if (!firstProblem.empty()) document["firstProblem"] = firstProblem;
  return document;
}

ClientStatus EnumerationLoad::Run(const Settings& settings, const Progress& progress,
                                  Outcome& outcome) {
  outcome = Outcome();
  outcome.displays = settings.displays;
  std::vector<UUID> ids(settings.displays);
  for (UUID& id : ids) id = UUID::Generate();

  const Clock::time_point fillStart = Clock::now();
  ClientStatus status = Fill(settings, ids, progress);
  if (!status.ok()) return status;
  outcome.fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();

  DirectoryClient client;
  status = client.Connect(settings.client);
  if (!status.ok()) return status;
  std::vector<uint64_t> samples;
  for (uint32_t run = 0; run < settings.runs; ++run) {
    if (progress) {
      progress("enumeration " + std::to_string(run + 1) + "/" + std::to_string(settings.runs));
    }
    std::vector<DisplayEntry> entries;
    const Clock::time_point asked = Clock::now();
    status = client.Enumerate(settings.extended, settings.client.timeoutMs, entries);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked);
    if (!status.ok()) return status;
    samples.push_back(static_cast<uint64_t>(took.count()));
    outcome.tableEntries = entries.size();
    outcome.missing += Check(ids, entries, settings.extended, outcome.firstProblem);
    ++outcome.runs;
  }
  outcome.latency = LatencySummary::Of(std::move(samples));
  return {};
}

}  // namespace quorvel::halvoren::tools
