/*
 * Benchmarks a directory service by filling it with generated displays over several parallel
 * connections. It then times repeated enumerations on one fresh connection and checks each result
 * against what was written. Fill splits the displays among FillLane objects by stride; each lane
 * chains one asynchronous update after another from its completion callback. Meanwhile the calling
 * thread polls shared atomic counters to report progress. Service memory is read through a probe
 * before and after the fill, and Outcome gathers timings, counts and memory into JSON. Separate
 * helpers estimate the benchmark's own memory need and read MemAvailable from /proc/meminfo.
 */
#include "EnumerationLoad.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "FilledDisplays.h"

namespace quorvel::halvoren::tools {
namespace {

using client::ClientStatus;
using client::DirectoryClient;
using client::DisplayEntry;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// Each million displays adds 10 s to a timeout; see ScaledTimeoutMs.
constexpr uint64_t kTimeoutMsPerMillionDisplays = 10000;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Duration(double seconds) {
  // Rounds to the nearest second: 59.4 gives "59 s", 59.6 gives "1 min 0 s".
  const auto whole = static_cast<uint64_t>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

// "1.5 GiB", "12.0 MiB", "300 KiB".
std::string ByteText(uint64_t bytes) {
  // Example: 1610612736 bytes is 1572864 KiB, which is at least 1024 * 1024, giving "1.5 GiB".
  const double kibibytes = static_cast<double>(bytes) / 1024;
  char text[32];
  if (kibibytes >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f GiB", kibibytes / (1024 * 1024));
  } else if (kibibytes >= 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", kibibytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.0f KiB", kibibytes);
  }
  return text;
}

// What a string of this length costs beyond its object: nothing while it fits in the object
// itself, else malloc's block for its characters and terminator (a size word on top, in
// steps of 16 bytes, at least 32, as glibc hands them out).
uint64_t HeapBytes(size_t length) {
  // An empty string's capacity is the library's in-object buffer size, so lengths up to it cost no
  // heap.
  if (length <= std::string().capacity()) return 0;
  // On a 64-bit build, length 20 gives (20 + 1 + 8 + 15) / 16 * 16 = 32, and length 40 gives 64.
  return std::max<uint64_t>(32, (length + 1 + sizeof(size_t) + 15) / 16 * 16);
}

std::string FillProgress(uint32_t filled, uint32_t total, double seconds) {
  std::string text =
      "filling " + std::to_string(filled) + "/" + std::to_string(total) + " displays";
  // No rate is given before the first completion or at zero elapsed time, which avoids a division
  // by zero. Example: 500 of 2000 in 5 s gives "100 updates/s, about 15 s left".
  if (filled == 0 || seconds <= 0) return text;
  const double rate = filled / seconds;
  text += ", " + std::to_string(static_cast<uint64_t>(rate)) + " updates/s, about " +
          Duration((total - filled) / rate) + " left";
  return text;
}

// One connection of the fill, which takes every n-th display, one update in flight: each
// completion, on a library thread, starts the next update, so only one touches the lane at a
// time (and Fill reads it once its last has ended).
struct FillLane {
  const FilledDisplays* displays = nullptr;
  // index is the next display this lane writes; with step equal to the lane count, lane i takes i,
  // i + n, i + 2n, so no two lanes write the same display.
  uint32_t index = 0;
  uint32_t step = 1;
  DisplayEntry entry;
  Clock::time_point sent;
  // The longest round trip of this lane, from send to completion.
  Clock::duration slowest = Clock::duration::zero();
  // The failing status, if any; a lane stops at its first failure, so this holds at most one.
  ClientStatus result;
  std::atomic<uint32_t>* filled = nullptr;
  std::atomic<uint32_t>* running = nullptr;
  // Last, so that it closes, and waits for its update in flight, before the rest goes.
  DirectoryClient client;

  void Next() {
    // Past the end, the lane leaves running without sending; Fill waits until every lane has done
    // this or failed.
    if (index >= displays->count()) {
      running->fetch_sub(1);
      return;
    }
    displays->Write(index, entry);
    // Taken just before the call, so the measured time includes the whole round trip.
    sent = Clock::now();
    client.UpdateDisplayAsync(entry.id, entry.primaryName, entry.secondaryName, entry.address,
                              entry.port, entry.tag, entry.extension,
                              [this](ClientStatus status) { Completed(std::move(status)); });
  }

  void Completed(ClientStatus status) {
    slowest = std::max(slowest, Clock::now() - sent);
    if (!status.ok()) {
      // slowest and result are written before the decrement of running, which uses the default
      // sequentially consistent order, so Fill sees them once it reads zero.
      result = std::move(status);
      running->fetch_sub(1);
      return;
    }
    // Relaxed suffices because filled only feeds progress text and the final count.
    filled->fetch_add(1, std::memory_order_relaxed);
    index += step;
    Next();
  }
};

// Fills the table over several connections at once, each keeping one update in flight.
// slowestUpdateMs: the longest any update took.
ClientStatus Fill(const EnumerationLoad::Settings& settings, const FilledDisplays& displays,
                  const EnumerationLoad::Progress& progress, double& slowestUpdateMs) {
  // Lane count is clamped to between 1 and the display count: 8 connections for 3 displays gives 3
  // lanes. With 0 displays one lane still runs and ends at once in Next.
  const uint32_t count = std::max<uint32_t>(1, std::min<uint32_t>(settings.fillConnections,
                                                                   displays.count()));
  // Declared before the lanes, whose completions count here until each lane has closed.
  std::atomic<uint32_t> filled{0};
  // Each started lane decrements this exactly once: in Next when it runs out, or in Completed on
  // failure.
  std::atomic<uint32_t> running{count};
  std::vector<std::unique_ptr<FillLane>> lanes;
  for (uint32_t i = 0; i < count; ++i) {
    if (progress) progress("connecting " + std::to_string(i + 1) + "/" + std::to_string(count));
    // Held through unique_ptr so each lane keeps its address as the vector grows, which the this
    // captured by its callback needs.
    lanes.push_back(std::make_unique<FillLane>());
    FillLane& lane = *lanes.back();
    lane.displays = &displays;
    lane.index = i;
    lane.step = count;
    lane.filled = &filled;
    lane.running = &running;
    const ClientStatus status = lane.client.Connect(settings.client);
    // Nothing has been sent yet, so an early return leaves no update in flight.
    if (!status.ok()) return status;
  }
  const Clock::time_point start = Clock::now();
  // Lanes start only after every connection is up, so connecting is not part of the update times.
  for (const auto& lane : lanes) lane->Next();
  while (running.load() > 0) {
    // Sleeps before checking, so even a fill that ends at once reports progress once.
    std::this_thread::sleep_for(kProgressInterval);
    if (progress) progress(FillProgress(filled.load(), displays.count(), SecondsSince(start)));
  }
  Clock::duration slowest = Clock::duration::zero();
  for (const auto& lane : lanes) slowest = std::max(slowest, lane->slowest);
  slowestUpdateMs = std::chrono::duration<double, std::milli>(slowest).count();
  // Reports the first failed lane in lane order, together with the total filled by all lanes.
  for (const auto& lane : lanes) {
    const ClientStatus& result = lane->result;
    if (result.ok()) continue;
    // The directory holds every update while it grows its table, for seconds once it holds
    // millions of displays.
    const std::string hint =
        result.code() == E_TIMEOUT ? "; a longer --timeout lets the fill wait out its pauses" : "";
    return ClientStatus::Failure(result.code(),
                                 result.message() + " (after " + std::to_string(filled.load()) +
                                     " of " + std::to_string(displays.count()) +
                                     " displays were filled" + hint + ")");
  }
  return {};
}

void ReadServiceMemory(const ResidentMemoryProbe& probe, uint64_t& bytes,
                       EnumerationLoad::ServiceMemory& memory) {
  // Once a read fails, measured stays false, so the later read is skipped and where holds the
  // error instead of the source.
  if (!memory.measured) return;
  std::string error;
  if (probe.Read(bytes, error)) return;
  memory.measured = false;
  memory.where = error;
}

uint64_t PeakResidentBytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
}

}  // namespace

double EnumerationLoad::ServiceMemory::BytesPerDisplay(uint32_t displays) const {
  // The subtraction is done in doubles, so a service that shrank gives a negative figure instead
  // of a wrapped one. Example: 100 MiB before, 200 MiB after and 1048576 displays give 100 bytes
  // per display.
  if (!measured || displays == 0) return 0;
  return (static_cast<double>(afterBytes) - static_cast<double>(beforeBytes)) / displays;
}

nlohmann::json EnumerationLoad::Outcome::ToJson() const {
  // When memory was not measured, bytesPerDisplay stays null and notMeasured carries the reason.
  nlohmann::json memory = {{"bytesPerDisplay", nullptr}};
  if (serviceMemory.measured) {
    memory = {{"source", serviceMemory.where},
              {"beforeBytes", serviceMemory.beforeBytes},
              {"afterBytes", serviceMemory.afterBytes},
              {"bytesPerDisplay", serviceMemory.BytesPerDisplay(displays)}};
  } else {
    memory["notMeasured"] = serviceMemory.where;
  }
  nlohmann::json document = {{"command", "enumerate"},
                             {"displays", displays},
                             {"fillConnections", fillConnections},
                             {"fillSeconds", fillSeconds},
                             {"slowestUpdateMs", slowestUpdateMs},
                             {"updateTimeoutMs", updateTimeoutMs},
                             {"runs", runs},
                             {"enumerationTimeoutMs", enumerationTimeoutMs},
                             {"tableEntries", tableEntries},
                             {"missing", missing},
                             {"complete", Complete()},
                             {"latencyMs", latency.ToJson()},
                             {"serviceResidentMemory", memory},
                             {"benchPeakResidentBytes", benchPeakResidentBytes},
                             {"oldestDisplayAgeSeconds", oldestDisplayAgeSeconds},
                             {"mayHaveLostToPurge", MayHaveLostToPurge()}};
  if (!firstProblem.empty()) document["firstProblem"] = firstProblem;
  return document;
}

ClientStatus EnumerationLoad::Run(const Settings& settings, const Progress& progress,
                                  Outcome& outcome) {
  // Reset first, so a reused Outcome keeps nothing from an earlier run, even when this returns
  // early.
  outcome = Outcome();
  outcome.displays = settings.displays;
  outcome.fillConnections = std::min(settings.fillConnections, settings.displays);
  outcome.updateTimeoutMs = settings.client.timeoutMs;
  outcome.enumerationTimeoutMs = settings.enumerationTimeoutMs;
  FilledDisplays displays(settings.displays);

  ServiceMemory& memory = outcome.serviceMemory;
  memory.measured = settings.serviceMemory.available();
  memory.where = settings.serviceMemory.where();
  ReadServiceMemory(settings.serviceMemory, memory.beforeBytes, memory);
  const Clock::time_point fillStart = Clock::now();
  // On a fill failure the outcome holds only the settings figures and the before-fill memory.
  ClientStatus status = Fill(settings, displays, progress, outcome.slowestUpdateMs);
  if (!status.ok()) return status;
  outcome.fillSeconds = SecondsSince(fillStart);
  ReadServiceMemory(settings.serviceMemory, memory.afterBytes, memory);

  // A separate connection for enumeration; the fill's lanes have already closed when Fill
  // returned.
  DirectoryClient client;
  status = client.Connect(settings.client);
  if (!status.ok()) return status;
  std::vector<uint64_t> samples;
  for (uint32_t run = 0; run < settings.runs; ++run) {
    const std::string which = std::to_string(run + 1) + "/" + std::to_string(settings.runs);
    if (progress) progress("enumeration " + which);
    std::vector<DisplayEntry> entries;
    const Clock::time_point asked = Clock::now();
    status = client.Enumerate(settings.extended, settings.enumerationTimeoutMs, entries);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked);
    // Every display was written after fillStart, so this bounds the age of the oldest display. It
    // is set before the status check, so a failed enumeration still records it.
    outcome.oldestDisplayAgeSeconds = SecondsSince(fillStart);
    if (!status.ok()) return status;
    samples.push_back(static_cast<uint64_t>(took.count()));
    if (progress) progress("checking enumeration " + which);
    const FilledDisplays::Findings findings = displays.Check(entries, settings.extended);
    // tableEntries keeps the last run's size, while missing adds up the problems of all runs.
    outcome.tableEntries = entries.size();
    outcome.missing += findings.problems;
    // Keeps the earliest problem seen across runs.
    if (outcome.firstProblem.empty()) outcome.firstProblem = findings.firstProblem;
    ++outcome.runs;
  }
  outcome.latency = LatencySummary::Of(std::move(samples));
  outcome.benchPeakResidentBytes = PeakResidentBytes();
  return {};
}

uint32_t EnumerationLoad::ScaledTimeoutMs(uint32_t callTimeoutMs, uint32_t displays) {
  const uint64_t timeout =
      callTimeoutMs + (displays * kTimeoutMsPerMillionDisplays + 999999) / 1000000;
  return static_cast<uint32_t>(std::min<uint64_t>(timeout, UINT32_MAX));
}

uint64_t EnumerationLoad::BytesKept(uint32_t displays, bool extended) {
  if (displays == 0) return 0;
  // The last display has the longest texts.
  DisplayEntry longest;
  // The entry for the last index is written only to measure its text lengths; every display is
  // then costed with texts that long.
  FilledDisplays(1, UUID()).Write(displays - 1, longest);
  const uint64_t texts = HeapBytes(longest.primaryName.size()) +
                         HeapBytes(longest.secondaryName.size()) +
                         (extended ? HeapBytes(longest.extension.size()) : 0);
  // Per display: FilledDisplays' own bytes, two DisplayEntry objects and the heap blocks of its
  // texts. The extension is counted only for extended runs.
  return displays * (FilledDisplays::kBytesPerDisplay + 2 * sizeof(DisplayEntry) + texts);
}

bool EnumerationLoad::FitsInMemory(uint32_t displays, bool extended, uint64_t availableBytes,
                                   std::string& error) {
  const uint64_t needed = BytesKept(displays, extended);
  if (needed <= availableBytes) return true;
  error = "--displays " + std::to_string(displays) + ": vdsbench needs about " +
          ByteText(needed) + " of memory for " + std::to_string(displays) +
          (extended ? " extended" : "") + " displays, and this machine has " +
          ByteText(availableBytes) + " available (MemAvailable in /proc/meminfo)";
  return false;
}

std::optional<uint64_t> EnumerationLoad::AvailableBytes(const std::string& procRoot) {
  std::ifstream file(procRoot + "/meminfo");
  // A missing or unreadable meminfo file gives no figure, which is the same result as a file
  // without MemAvailable.
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return ParseMemAvailable(text.str());
}

std::optional<uint64_t> EnumerationLoad::ParseMemAvailable(const std::string& meminfoText) {
  std::istringstream lines(meminfoText);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    uint64_t kibibytes = 0;
    std::string unit;
    // Lines other than MemAvailable are skipped.
    if (!(words >> key) || key != "MemAvailable:") continue;
    // A MemAvailable line without a number, or with a unit other than kB, ends the search with no
    // value. "MemAvailable:  8000000 kB" gives 8192000000 bytes.
    if (!(words >> kibibytes >> unit) || unit != "kB") return std::nullopt;
    return kibibytes * 1024;
  }
  return std::nullopt;
}

}  // namespace quorvel::halvoren::tools
