#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ClientStatus.h"
#include "DirectoryClient.h"
#include "LatencySummary.h"

namespace quorvel::halvoren::tools {

// Update load on a directory: a number of connections, each with exactly one UpdateDisplay in
// flight at a time, each registering a display of its own under a fresh id and then
// refreshing it, for a given time. Every call is timed. By default the calls are asynchronous:
// each completion starts its connection's next call, so the load costs the client library's
// few threads however many connections it has. Synchronous: each connection makes its calls
// with the synchronous form from a thread of its own, as an application's threads would.
class UpdateLoad {
 public:
  struct Settings {
    client::DirectoryClient::Options client;
    uint32_t connections = 1;
    uint32_t durationMs = 1000;
    bool synchronous = false;
  };

  struct Outcome {
    uint32_t connections = 0;
    double seconds = 0;
    uint64_t calls = 0;     // successful calls
    uint64_t failures = 0;  // a connection stops at its first failed call
    std::string firstFailure;
    LatencySummary latency;

    double CallsPerSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
    nlohmann::json ToJson() const;
  };

  // Successful calls so far and seconds since the start.
  using Progress = std::function<void(uint64_t calls, double seconds)>;

  // Connects every connection first (a failure there ends the run with that status), then
  // runs the load, calling progress on the calling thread about four times a second.
  static client::ClientStatus Run(const Settings& settings, const Progress& progress,
                                  Outcome& outcome);
};

}  // namespace quorvel::halvoren::tools
