#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ClientStatus.h"
#include "DirectoryClient.h"
#include "LatencySummary.h"
#include "ResidentMemoryProbe.h"

namespace quorvel::halvoren::tools {

// Enumeration load on a directory: fills the table with a number of displays of fresh ids
// (FilledDisplays, over several connections at once, each keeping one update in flight),
// then times enumerations from the request to the last chunk, and checks each time that
// every display it filled arrived once, unchanged. Other displays in the table are counted
// but not checked. It reads the service's resident memory before and after the fill, so
// that the growth per display filled tells what a display costs the service.
//
// What it keeps grows with the displays: a byte each for the check, and the entries of one
// enumeration as the client library hands them over (BytesKept). Ten million displays fit
// in a few GiB.
//
// The directory purges a display that is not refreshed for five minutes and nothing here
// refreshes them: a run whose fill and enumerations take longer loses the displays filled
// first, and the outcome says so (MayHaveLostToPurge).
class EnumerationLoad {
 public:
  // Each fill connection is a client of its own waiting on one update at a time; enough of
  // them keep the directory busy without their threads crowding a small machine.
  static constexpr uint32_t kDefaultFillConnections = 16;
  // How long the directory keeps a display that is not refreshed.
  static constexpr double kPurgeAgeSeconds = 300;

  struct Settings {
    // Its time-out limits each connection attempt and each update of the fill.
    client::DirectoryClient::Options client;
    uint32_t displays = 1000;
    uint32_t runs = 5;
    uint32_t fillConnections = kDefaultFillConnections;
    // Limit of each enumeration from its request to its last chunk.
    uint32_t enumerationTimeoutMs = 5000;
    bool extended = false;
    ResidentMemoryProbe serviceMemory = ResidentMemoryProbe::Unavailable("not asked for");
  };

  struct ServiceMemory {
    bool measured = false;
    std::string where;  // where it was read, or why it was not
    uint64_t beforeBytes = 0;
    uint64_t afterBytes = 0;
    // The growth over the fill per display filled (negative when the service gave memory
    // back); 0 when not measured.
    double BytesPerDisplay(uint32_t displays) const;
  };

  struct Outcome {
    uint32_t displays = 0;
    uint32_t fillConnections = 0;
    uint32_t updateTimeoutMs = 0;
    double fillSeconds = 0;
    double slowestUpdateMs = 0;  // of the fill
    uint32_t runs = 0;
    uint32_t enumerationTimeoutMs = 0;
    uint64_t tableEntries = 0;  // entries of the last enumeration, other displays included
    uint64_t missing = 0;       // filled displays absent, duplicated or changed, over all runs
    std::string firstProblem;
    LatencySummary latency;
    ServiceMemory serviceMemory;
    uint64_t benchPeakResidentBytes = 0;  // this process's own peak
    // From the first update of the fill to the end of the last enumeration.
    double oldestDisplayAgeSeconds = 0;

    bool Complete() const { return missing == 0; }
    bool MayHaveLostToPurge() const { return oldestDisplayAgeSeconds >= kPurgeAgeSeconds; }
    nlohmann::json ToJson() const;
  };

  // A line that says where the run is ("filling 2000/10000 displays, ...").
  using Progress = std::function<void(const std::string& text)>;

  // A failed connection, update or enumeration ends the run with its status; entries that
  // did not arrive are reported in the outcome instead. progress is called on the calling
  // thread.
  static client::ClientStatus Run(const Settings& settings, const Progress& progress,
                                  Outcome& outcome);

  // A time-out for a table of this many displays: the call time-out plus 10 s per million
  // displays, for the fill's updates and, unless another is given, each enumeration. An
  // optimised service and client on one machine enumerate a million displays in about a
  // second, so debugging and sanitizer builds fit in it too; and the directory holds every
  // update while it grows its table, which takes seconds once it holds millions.
  static uint32_t ScaledTimeoutMs(uint32_t callTimeoutMs, uint32_t displays);

  // The most memory a run keeps for its displays: the check's byte per display, and one
  // enumeration's entries with their texts while the client library's vector of them grows
  // (up to twice their size at once).
  static uint64_t BytesKept(uint32_t displays, bool extended);
  // False, with a sentence in error that says how much is needed and how much is available,
  // when availableBytes cannot hold BytesKept.
  static bool FitsInMemory(uint32_t displays, bool extended, uint64_t availableBytes,
                           std::string& error);
  // The machine's available memory in bytes: MemAvailable of <procRoot>/meminfo, if it has it.
  static std::optional<uint64_t> AvailableBytes(const std::string& procRoot = "/proc");
  static std::optional<uint64_t> ParseMemAvailable(const std::string& meminfoText);
};

}  // namespace quorvel::halvoren::tools
