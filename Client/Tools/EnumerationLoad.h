#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ClientStatus.h"
#include "DirectoryClient.h"
#include "LatencySummary.h"

namespace quorvel::halvoren::tools {

// Enumeration load on a directory: fills the table with a number of displays of fresh ids
// (over several connections at once), then times enumerations from the request to the last
// chunk, and checks each time that every display it filled arrived once, unchanged. Other
// displays in the table are counted but not checked.
class EnumerationLoad {
 public:
  struct Settings {
    client::DirectoryClient::Options client;
    uint32_t displays = 1000;
    uint32_t runs = 5;
    uint32_t fillConnections = 4;
    bool extended = false;
  };

  struct Outcome {
    uint32_t displays = 0;
    double fillSeconds = 0;
    uint32_t runs = 0;
    uint64_t tableEntries = 0;  // entries of the last enumeration, other displays included
    uint64_t missing = 0;       // filled displays absent, duplicated or changed, over all runs
    std::string firstProblem;
    LatencySummary latency;

    bool Complete() const { return missing == 0; }
    nlohmann::json ToJson() const;
  };

  // A line that says where the run is ("filling 2000/10000 displays").
  using Progress = std::function<void(const std::string& text)>;

  // A failed connection, update or enumeration ends the run with its status; entries that
  // did not arrive are reported in the outcome instead.
  static client::ClientStatus Run(const Settings& settings, const Progress& progress,
                                  Outcome& outcome);
};

}  // namespace quorvel::halvoren::tools
