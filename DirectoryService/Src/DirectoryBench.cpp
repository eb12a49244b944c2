// Figures of the directory served in this process on loopback ports, with clients made of a
// client transport and a remote-call object as a real client is:
// - resident memory per display at 1,000,000 displays (filled in-process);
// - UpdateDisplay calls per second from 1, 16 and 64 connections, one call in flight per
//   connection, with the p50 and p99 latency of single calls;
// - time from the enumeration request to the last chunk received, at 10,000 and 100,000
//   displays;
// - whether one enumeration reaches a client whole, for tables of up to 1,000,000 displays
//   (once limited by the callback queue's MaxQueuedCallbacks + 1 chunks), with the time to
//   the last chunk and the process's peak resident memory during it;
// - 10 clients enumerating at once, each one's time to its last chunk;
// - a client that stops reading in the middle of an enumeration of 1,000,000 displays while
//   16 connections send updates: resident memory and update rate against the same without
//   that client;
// - resident memory after 100,000 pairings (method 0) naming ids that are no open callback
//   connection, on one request connection, and after that connection closes;
// - the display table alone: updates of existing displays in a scattered order, with and
//   without the hint the request stub gives once it has read the id.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DirectoryClientForTest.h"
#include "DirectoryIds.h"
#include "DirectoryService.h"
#include "DisplayPage.h"
#include "DisplayTable.h"
#include "AdminContent.h"
#include "TestSupport.h"

namespace quorvel::halvoren::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpdatesPerIteration = 20000;
// Each connection refreshes this many displays of its own over and over, as display hosts
// do, so the table stays the same size while the calls are timed.
constexpr uint32_t kDisplaysPerConnection = 100;

// Clients in this process count the entries they receive, as they receive them.
constexpr ChunkTaking kCountOnReadThread{/*keepEntries=*/false, /*onReadThread=*/true};

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Samples the process's resident memory from construction on; the ratio of the highest
// sample to the level at construction.
class PeakResident {
 public:
  PeakResident() : before_(test::ResidentKiB()), peak_(before_), sampler_([this] { Sample(); }) {}
  ~PeakResident() { Stop(); }
  PeakResident(const PeakResident&) = delete;
  PeakResident& operator=(const PeakResident&) = delete;

  double Ratio() {
    Stop();
    return before_ > 0 ? static_cast<double>(peak_.load()) / static_cast<double>(before_) : 0;
  }

 private:
  void Sample() {
    while (!stop_.load()) {
      const int64_t now = test::ResidentKiB();
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }

  const int64_t before_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

UUID DisplayId(uint32_t owner, uint32_t index) {
  return UUID(index, static_cast<uint16_t>(owner), static_cast<uint16_t>(owner >> 16),
              0x0102030405060708ull);
}

// A directory serving on a free pair of ports for the scope.
class ServedDirectory {
 public:
  ServedDirectory()
      : basePort_(test::FreeTcpPortPair()),
        directory_(new HalvorenDirectoryService(basePort_)),
        initialized_(directory_->Initialize() == S_OK) {}
  ~ServedDirectory() { directory_->Shutdown(); }
  ServedDirectory(const ServedDirectory&) = delete;
  ServedDirectory& operator=(const ServedDirectory&) = delete;

  bool Initialized() const { return initialized_; }
  uint16_t BasePort() const { return basePort_; }
  HalvorenDirectoryService& Directory() { return *directory_; }

  // Adds count displays straight into the table, with the fields a five-field display host
  // sends (names as WriteUpdate writes them). False if an update failed.
  bool Fill(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const std::string name = "display " + std::to_string(i);
      if (directory_->UpdateDisplay(DisplayId(0, i), name, "secondary of " + name, 0x0A000001,
                                    static_cast<uint16_t>(5000 + i % 1000), 1, {}) != S_OK) {
        return false;
      }
    }
    return true;
  }

  uint32_t PendingCallbacks() {
    uint32_t connections = 0;
    uint32_t pending = 0;
    directory_->GetCallbackStatistics(connections, pending);
    return pending;
  }

 private:
  const uint16_t basePort_;
  RefPtr<HalvorenDirectoryService> directory_;
  const bool initialized_;
};

// Measured first, before other benchmarks leave freed memory in the heap for the table to
// reuse.
void BM_ResidentPerDisplay(benchmark::State& state) {
  const auto displays = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    ServedDirectory served;
    if (!served.Initialized()) {
      state.SkipWithError("the directory could not start");
      return;
    }
    malloc_trim(0);
    const int64_t before = test::ResidentKiB();
    const auto start = Clock::now();
    if (!served.Fill(displays)) state.SkipWithError("an update failed");
    const double elapsed = Seconds(start);
    state.SetIterationTime(elapsed);
    const int64_t after = test::ResidentKiB();
    state.counters["bytes_per_display"] = static_cast<double>(after - before) * 1024 / displays;
    state.counters["resident_MiB"] = static_cast<double>(after) / 1024;
    state.counters["inprocess_updates_per_s"] = displays / elapsed;
  }
}
BENCHMARK(BM_ResidentPerDisplay)
    ->ArgName("displays")
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Sends callsPerConnection updates on each line, one calling thread per line, one call in
// flight per line; the display each call refreshes is idOf(line index, call index). The
// seconds it took, or a negative value when a call failed.
double SendUpdates(DirectoryClientForTest& client, const std::vector<UUID>& lines,
                   uint32_t callsPerConnection, const std::function<UUID(uint32_t, uint32_t)>& idOf,
                   std::vector<std::vector<double>>& latencies) {
  latencies.assign(lines.size(), {});
  std::vector<char> ok(lines.size(), 1);
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (uint32_t owner = 0; owner < lines.size(); ++owner) {
    callers.emplace_back([&, owner] {
      latencies[owner].reserve(callsPerConnection);
      for (uint32_t i = 0; i < callsPerConnection; ++i) {
        const UUID id = idOf(owner, i);
        const auto callStart = Clock::now();
        const Result result = client.Call(lines[owner], MethodUpdateDisplay, [&](IDataStream& out) {
          WriteUpdate(out, id, "display " + std::to_string(i), 0x0A000001, 9000);
        });
        latencies[owner].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - callStart).count());
        if (result != S_OK) ok[owner] = 0;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  const double elapsed = Seconds(start);
  return std::count(ok.begin(), ok.end(), 0) == 0 ? elapsed : -1;
}

bool OpenLines(DirectoryClientForTest& client, std::vector<UUID>& lines) {
  if (client.Opened() != S_OK) return false;
  for (UUID& line : lines) {
    if (client.OpenRequestConnection(line) != S_OK) return false;
  }
  return true;
}

// Arg 0: request connections, each with its own calling thread.
void BM_UpdateDisplay(benchmark::State& state) {
  const auto connections = static_cast<uint32_t>(state.range(0));
  const uint32_t callsPerConnection = kUpdatesPerIteration / connections;
  ServedDirectory served;
  DirectoryClientForTest client(served.BasePort());
  std::vector<UUID> lines(connections);
  if (!served.Initialized() || !OpenLines(client, lines)) {
    state.SkipWithError("could not open the connections");
    return;
  }
  std::vector<double> all;
  int64_t calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies;
    const double elapsed = SendUpdates(client, lines, callsPerConnection, [](uint32_t owner, uint32_t i) {
      return DisplayId(owner + 1, i % kDisplaysPerConnection);
    }, latencies);
    if (elapsed < 0) state.SkipWithError("an update failed");
    state.SetIterationTime(std::max(elapsed, 0.0));
    seconds += std::max(elapsed, 0.0);
    for (const auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
    calls += static_cast<int64_t>(connections) * callsPerConnection;
  }
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
  state.counters["p50_us"] = test::Percentile(all, 0.50);
  state.counters["p99_us"] = test::Percentile(all, 0.99);
}
BENCHMARK(BM_UpdateDisplay)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One enumeration by a freshly paired client; what it received.
struct Enumeration {
  bool requested = false;
  bool gotLast = false;
  size_t chunks = 0;
  size_t entries = 0;
  double requestSeconds = 0;  // the request call
  double seconds = 0;         // from the request to the latest chunk received
};

Enumeration EnumerateOnce(ServedDirectory& served) {
  Enumeration result;
  // Taken on the connection's loop: the client reads no faster than it parses, and holds no queue
  // of chunks that would count in this process's memory.
  DirectoryClientForTest client(served.BasePort(), /*extended=*/false, kCountOnReadThread);
  if (client.Opened() != S_OK || client.Pair() != S_OK) return result;
  const auto start = Clock::now();
  result.requested = client.Enumerate(/*extended=*/false) == S_OK;
  result.requestSeconds = Seconds(start);
  if (!result.requested) return result;
  // Everything queued has left once nothing is pending; a last chunk that was dropped
  // never comes, so the wait for it is then short.
  const bool drained = test::WaitUntil([&] { return served.PendingCallbacks() == 0; },
                                       std::chrono::seconds(60));
  result.gotLast = test::WaitUntil([&] { return client.collector().HasLast(); },
                                   std::chrono::seconds(drained ? 1 : 0));
  result.chunks = client.collector().ChunkCount();
  const auto end = result.chunks != 0 ? client.collector().LatestArrival() : Clock::now();
  result.seconds = std::chrono::duration<double>(end - start).count();
  result.entries = client.collector().EntryCount();
  return result;
}

// Arg 0: displays in the table.
void BM_Enumeration(benchmark::State& state) {
  const auto displays = static_cast<uint32_t>(state.range(0));
  ServedDirectory served;
  if (!served.Initialized() || !served.Fill(displays)) {
    state.SkipWithError("the directory could not be filled");
    return;
  }
  for (auto _ : state) {
    const Enumeration enumeration = EnumerateOnce(served);
    if (!enumeration.gotLast || enumeration.entries != displays) {
      state.SkipWithError("the enumeration did not arrive whole");
      return;
    }
    state.SetIterationTime(enumeration.seconds);
    state.counters["request_ms"] = enumeration.requestSeconds * 1000;
  }
}
BENCHMARK(BM_Enumeration)
    ->ArgName("displays")
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Arg 0: displays in the table. Counts the enumerations that arrived whole (every entry and
// the last-marked chunk) and those whose last-marked chunk came after missing entries, with
// the fewest chunks that got through, the longest time to the last chunk, and the highest
// ratio of the process's peak resident memory during an enumeration to its level before.
void BM_WholeEnumeration(benchmark::State& state) {
  const auto displays = static_cast<uint32_t>(state.range(0));
  ServedDirectory served;
  if (!served.Initialized() || !served.Fill(displays)) {
    state.SkipWithError("the directory could not be filled");
    return;
  }
  int runs = 0;
  int whole = 0;
  int gapped = 0;  // the last-marked chunk came, yet entries before it were dropped
  size_t fewestChunks = std::numeric_limits<size_t>::max();
  size_t fewestEntries = std::numeric_limits<size_t>::max();
  double requestSeconds = 0;
  double longestSeconds = 0;
  double peakRatio = 0;
  for (auto _ : state) {
    malloc_trim(0);
    PeakResident peak;
    const Enumeration enumeration = EnumerateOnce(served);
    peakRatio = std::max(peakRatio, peak.Ratio());
    longestSeconds = std::max(longestSeconds, enumeration.seconds);
    if (!enumeration.requested) {
      state.SkipWithError("the enumeration request failed");
      return;
    }
    state.SetIterationTime(enumeration.seconds);
    ++runs;
    if (enumeration.gotLast && enumeration.entries == displays) ++whole;
    if (enumeration.gotLast && enumeration.entries != displays) ++gapped;
    fewestChunks = std::min(fewestChunks, enumeration.chunks);
    fewestEntries = std::min(fewestEntries, enumeration.entries);
    requestSeconds = std::max(requestSeconds, enumeration.requestSeconds);
  }
  state.counters["whole_runs"] = whole;
  state.counters["runs"] = runs;
  state.counters["last_but_gaps"] = gapped;
  state.counters["fewest_chunks"] = static_cast<double>(fewestChunks);
  state.counters["fewest_entries"] = static_cast<double>(fewestEntries);
  state.counters["request_ms_max"] = requestSeconds * 1000;
  state.counters["last_chunk_ms_max"] = longestSeconds * 1000;
  state.counters["peak_resident_ratio_max"] = peakRatio;
}
BENCHMARK(BM_WholeEnumeration)
    ->ArgName("displays")
    ->Arg(150000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Arg 0: displays in the table; 10 clients ask for an enumeration at once. Reports each
// client's time from the requests to its last chunk, and how many arrived whole.
void BM_ConcurrentEnumerations(benchmark::State& state) {
  constexpr size_t kClients = 10;
  const auto displays = static_cast<uint32_t>(state.range(0));
  ServedDirectory served;
  if (!served.Initialized() || !served.Fill(displays)) {
    state.SkipWithError("the directory could not be filled");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<DirectoryClientForTest>> clients;
    for (size_t i = 0; i < kClients; ++i) {
      clients.push_back(
          std::make_unique<DirectoryClientForTest>(served.BasePort(), false, kCountOnReadThread));
      if (clients.back()->Opened() != S_OK || clients.back()->Pair() != S_OK) {
        state.SkipWithError("a client could not pair");
        return;
      }
    }
    const auto start = Clock::now();
    std::vector<std::thread> requests;
    for (auto& client : clients) requests.emplace_back([&client] { client->Enumerate(false); });
    for (std::thread& request : requests) request.join();
    const bool allLast = test::WaitUntil(
        [&] {
          return std::all_of(clients.begin(), clients.end(),
                             [](const auto& client) { return client->collector().HasLast(); });
        },
        std::chrono::seconds(60));
    int whole = 0;
    double slowest = 0;
    for (size_t i = 0; i < kClients; ++i) {
      ChunkCollector& collector = clients[i]->collector();
      if (collector.HasLast() && collector.EntryCount() == displays) ++whole;
      const double ms =
          std::chrono::duration<double, std::milli>(collector.LatestArrival() - start).count();
      slowest = std::max(slowest, ms);
      state.counters["client" + std::to_string(i) + "_ms"] = ms;
    }
    state.SetIterationTime(slowest / 1000);
    state.counters["whole_clients"] = whole;
    if (!allLast) state.SkipWithError("not every enumeration arrived");
  }
}
BENCHMARK(BM_ConcurrentEnumerations)
    ->ArgName("displays")
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Arg 0: displays in the table. 16 connections refresh displays spread over the table, first
// with no enumeration under way, then while a client that stopped reading after a few chunks
// holds an enumeration open. Reports both update rates and the process's resident memory
// while the client stalls, against its level when it stalled, and whether another client's
// enumeration arrives whole meanwhile.
void BM_StalledEnumerationUnderUpdates(benchmark::State& state) {
  constexpr uint32_t kConnections = 16;
  constexpr uint32_t kCallsPerConnection = 40000 / kConnections;
  const auto displays = static_cast<uint32_t>(state.range(0));
  ServedDirectory served;
  DirectoryClientForTest updater(served.BasePort());
  std::vector<UUID> lines(kConnections);
  if (!served.Initialized() || !served.Fill(displays) || !OpenLines(updater, lines)) {
    state.SkipWithError("the directory could not be set up");
    return;
  }
  // Each connection refreshes its own 100 displays, spread over the whole table, so that
  // most are ahead of where the stalled enumeration stopped.
  const uint32_t stride = displays / (kConnections * kDisplaysPerConnection);
  const auto idOf = [&](uint32_t owner, uint32_t i) {
    return DisplayId(0, (owner * kDisplaysPerConnection + i % kDisplaysPerConnection) * stride);
  };
  std::vector<std::vector<double>> latencies;
  for (auto _ : state) {
    const double without = SendUpdates(updater, lines, kCallsPerConnection, idOf, latencies);

    DirectoryClientForTest stalled(served.BasePort(), false, kCountOnReadThread);
    stalled.collector().PauseAfter(3);
    if (stalled.Opened() != S_OK || stalled.Pair() != S_OK || stalled.Enumerate(false) != S_OK ||
        !test::WaitUntil([&] { return stalled.collector().ChunkCount() >= 3; })) {
      state.SkipWithError("the stalled client could not start its enumeration");
      return;
    }
    // Let the socket buffers between the two fill up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    malloc_trim(0);
    PeakResident peak;
    const int64_t before = test::ResidentKiB();
    const double with = SendUpdates(updater, lines, kCallsPerConnection, idOf, latencies);
    const double peakRatio = peak.Ratio();
    const int64_t after = test::ResidentKiB();
    const bool stillStalled = !stalled.collector().HasLast();
    // Whether another client is served while that one stalls.
    DirectoryClientForTest other(served.BasePort(), false, kCountOnReadThread);
    const bool otherWhole =
        other.Opened() == S_OK && other.Pair() == S_OK && other.Enumerate(false) == S_OK &&
        test::WaitUntil([&] { return other.collector().HasLast(); }, std::chrono::seconds(10));
    stalled.collector().Resume();

    if (without <= 0 || with <= 0) {
      state.SkipWithError("an update failed");
      return;
    }
    const double calls = static_cast<double>(kConnections) * kCallsPerConnection;
    state.SetIterationTime(with);
    state.counters["updates_per_s_without"] = calls / without;
    state.counters["updates_per_s_with_stalled"] = calls / with;
    state.counters["rate_ratio"] = without / with;
    state.counters["resident_growth_MiB"] = static_cast<double>(after - before) / 1024;
    state.counters["peak_growth_MiB"] = (peakRatio - 1) * static_cast<double>(before) / 1024;
    state.counters["stalled_chunks"] = static_cast<double>(stalled.collector().ChunkCount());
    state.counters["still_stalled"] = stillStalled ? 1 : 0;
    state.counters["other_client_whole_during_stall"] = otherWhole ? 1 : 0;
  }
}
BENCHMARK(BM_StalledEnumerationUnderUpdates)
    ->ArgName("displays")
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Arg 0: pairing calls, each naming a different id that is no open connection.
void BM_PairingsWithUnknownIds(benchmark::State& state) {
  const auto calls = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    ServedDirectory served;
    DirectoryClientForTest client(served.BasePort());
    UUID line;
    if (!served.Initialized() || client.Opened() != S_OK || client.OpenRequestConnection(line) != S_OK) {
      state.SkipWithError("could not open the connections");
      return;
    }
    malloc_trim(0);
    const int64_t before = test::ResidentKiB();
    const auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i) {
      const UUID unknown(i + 1, 0x5a5a, 0xa5a5, 0x0102030405060708ull);
      if (client.Call(line, MethodAddNotify, [&](IDataStream& out) { unknown.Serialize(&out); }) != S_OK) {
        state.SkipWithError("a pairing call failed");
        return;
      }
    }
    state.SetIterationTime(Seconds(start));
    malloc_trim(0);
    const int64_t afterCalls = test::ResidentKiB();
    client.transport().CloseConnection(line);
    test::WaitUntil([&] { return served.Directory().PairingEntryCount() <= 1; });
    malloc_trim(0);
    const int64_t afterClose = test::ResidentKiB();
    state.counters["pairing_entries_after_close"] = static_cast<double>(served.Directory().PairingEntryCount());
    state.counters["resident_before_MiB"] = static_cast<double>(before) / 1024;
    state.counters["growth_after_calls_MiB"] = static_cast<double>(afterCalls - before) / 1024;
    state.counters["growth_after_close_MiB"] = static_cast<double>(afterClose - before) / 1024;
  }
}
BENCHMARK(BM_PairingsWithUnknownIds)
    ->ArgName("calls")
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// About 100 ns of work that reads no memory, standing for what the stub does between reading
// the id and updating: a chain of dependent multiplications the compiler may not fold.
uint64_t OtherWork(uint64_t value) {
  for (int i = 0; i < 84; ++i) {
    value = value * 6364136223846793005ull + 1442695040888963407ull;
    asm volatile("" : "+r"(value));
  }
  return value;
}

// Arg 0: displays in the table. Updates of existing displays straight on a table, in a random
// order, each after the other work; the names fit in a string's own bytes, so no allocation is timed. The time per
// update includes the other work, timed alone by BM_OtherWork.
void BM_TableUpdate(benchmark::State& state) {
  const auto displays = static_cast<uint32_t>(state.range(0));
  const RefPtr<DisplayTable> table(new DisplayTable);
  const auto recordOf = [](uint32_t i) {
    DisplayTable::Record record;
    record.primaryName = "display " + std::to_string(i % 1000);
    record.secondaryName = "secondary";
    record.address = 0x0A000001;
    record.port = static_cast<uint16_t>(5000 + i % 1000);
    return record;
  };
  for (uint32_t i = 0; i < displays; ++i) table->Update(DisplayId(0, i), recordOf(i));
  // The ids in the order of the updates, read front to back so that only the table misses.
  constexpr size_t kSequence = size_t{1} << 18;
  std::vector<UUID> sequence;
  sequence.reserve(kSequence);
  std::mt19937 random(20261213);
  for (size_t i = 0; i < kSequence; ++i) sequence.push_back(DisplayId(0, random() % displays));
  size_t next = 0;
  uint64_t work = 1;
  for (auto _ : state) {
    const UUID& id = sequence[next];
    next = (next + 1) & (kSequence - 1);
    work = OtherWork(work);
    table->Update(id, recordOf(static_cast<uint32_t>(next)));
  }
  benchmark::DoNotOptimize(work);
  if (table->Size() != displays) state.SkipWithError("an update added a display");
}
BENCHMARK(BM_TableUpdate)
    ->ArgName("displays")
    ->Arg(64)
    ->Arg(64000)
    ->Arg(1000000)
    ->Unit(benchmark::kNanosecond);

// Arg 0: displays in the table, added in the order of their ids. Reads a view of the whole
// table in batches of 1,000 as an enumeration does, straight on the table; per display.
void BM_TableViewRead(benchmark::State& state) {
  const auto displays = static_cast<uint32_t>(state.range(0));
  const RefPtr<DisplayTable> table(new DisplayTable);
  for (uint32_t i = 0; i < displays; ++i) {
    DisplayTable::Record record;
    record.primaryName = "display " + std::to_string(i);
    record.secondaryName = "secondary of " + record.primaryName;
    table->Update(DisplayId(0, i), std::move(record));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const RefPtr<DisplayTable::View> view = table->OpenView();
    bool last = false;
    while (!last) {
      view->Read(1000, [&](const DisplayTable::View::Batch& batch) {
        for (const DisplayTable::Entry* entry : batch.entries) {
          bytes += entry->second.primaryName.size() + entry->second.secondaryName.size();
        }
        last = batch.last;
      });
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * displays);
}
BENCHMARK(BM_TableViewRead)
    ->ArgName("displays")
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_OtherWork(benchmark::State& state) {
  uint64_t work = 1;
  for (auto _ : state) work = OtherWork(work);
  benchmark::DoNotOptimize(work);
}
BENCHMARK(BM_OtherWork)->Unit(benchmark::kNanosecond);

// One directory of a million displays, filled once for the administration benchmarks below
// (filling takes seconds); left to the process's end.
ServedDirectory* MillionDisplays() {
  static ServedDirectory* const served = [] {
    auto* made = new ServedDirectory;
    if (!made->Initialized() || !made->Fill(1000000)) return static_cast<ServedDirectory*>(nullptr);
    return made;
  }();
  return served;
}

AdminServer::Arguments ArgumentsOf(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// What the administration listener spends on one answer, at a million displays: /metrics
// must not grow with the table; a page of the table in key order is read at its place.
void BM_AdminAnswer(benchmark::State& state) {
  ServedDirectory* served = MillionDisplays();
  if (served == nullptr) {
    state.SkipWithError("the directory could not start or fill");
    return;
  }
  AdminContent status(served->BasePort(), "127.0.0.1:0");
  status.SetDirectory(RefPtr<HalvorenDirectoryService>::Share(&served->Directory()));
  struct Kind {
    const char* label;
    const char* path;
    std::map<std::string, std::string> arguments;
  };
  static const Kind kKinds[] = {
      {"metrics", "/metrics", {}},
      {"first page", "/displays.json", {}},
      {"last page", "/displays.json", {{"offset", "999900"}}},
      {"first page, descending", "/displays.json", {{"order", "desc"}}},
      {"status page", "/", {}},
      {"filtered page", "/displays.json", {{"q", "display 99999"}}},
      {"page by name", "/displays.json", {{"sort", "primaryName"}}},
  };
  const Kind& kind = kKinds[state.range(0)];
  state.SetLabel(kind.label);
  const AdminServer::Arguments arguments = ArgumentsOf(kind.arguments);
  size_t bytes = 0;
  for (auto _ : state) {
    const AdminServer::Response response = status.Answer(kind.path, arguments);
    if (response.status != 200) state.SkipWithError("not answered with 200");
    bytes = response.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AdminAnswer)->ArgName("kind")->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The longest the table's lock is held while a filtered or sorted page walks a million
// displays: one step.
void BM_PageWalkStep(benchmark::State& state) {
  ServedDirectory* served = MillionDisplays();
  if (served == nullptr) {
    state.SkipWithError("the directory could not start or fill");
    return;
  }
  DisplayTable& table = served->Directory().Displays();
  std::optional<UUID> after;
  size_t matched = 0;
  for (auto _ : state) {
    after = table.ReadAfter(after ? &*after : nullptr, DisplayPage::kStepEntries,
                            [&](const DisplayTable::Entry& entry) {
                              matched += DisplayPage::Matches(entry.first, entry.second, "abc");
                            });
  }
  benchmark::DoNotOptimize(matched);
}
BENCHMARK(BM_PageWalkStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel::halvoren::server
