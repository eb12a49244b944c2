#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ClientStatus.h"
#include "DirectoryClient.h"
#include "ServiceProcess.h"

namespace quorvel::halvoren::tools {

// What idle connections cost a service: opens a number of transport connections to its
// request port (each completes the transport handshake; with keep-alive each also sends its
// keep-alive setting, so that the service pings it), sends nothing more, and reads the
// service process (ServiceProcess) before the connections, once the service holds them all,
// and at the end of an idle interval.
//
// All connections share one client transport, whose connections live on its event loops:
// the client costs a socket per connection and a few threads in all, never a thread per
// connection. They are opened by a few threads at once, each connection attempt limited by
// the client options' time-out.
class IdleLoad {
 public:
  struct Settings {
    client::DirectoryClient::Options client;
    pid_t servicePid = 0;
    uint32_t connections = 1;
    uint32_t durationMs = 10000;
    // 0: no keep-alive.
    uint32_t keepAliveIntervalMs = 0;
    uint32_t keepAliveTimeoutMs = 0;
  };

  struct Outcome {
    pid_t servicePid = 0;
    uint32_t connections = 0;   // opened by the client
    uint32_t openAtService = 0;  // sockets the service held beyond its own at the end
    uint32_t openAtClient = 0;  // still open on the client side at the end
    double seconds = 0;         // the idle interval as measured
    uint32_t keepAliveIntervalMs = 0;
    uint32_t keepAliveTimeoutMs = 0;
    ServiceProcess::Sample before;  // no connections of ours
    ServiceProcess::Sample open;    // once the service held them all
    ServiceProcess::Sample end;     // after the idle interval

    // The most threads seen with the connections open.
    uint32_t ThreadsWith() const { return open.threads > end.threads ? open.threads : end.threads; }
    // Threads the connections added.
    int64_t ThreadDifference() const;
    // Resident memory the connections added, at the end of the interval, per connection.
    double ResidentKiBPerConnection() const;
    // Processor time over the idle interval, in percent of one core.
    double CpuPercentOfOneCore() const;
    // Every connection stayed open on both sides.
    bool AllStayedOpen() const {
      return openAtService >= connections && openAtClient == connections;
    }
    nlohmann::json ToJson() const;
  };

  // A line that says where the run is ("opened 2000/10000 connections").
  using Progress = std::function<void(const std::string& text)>;

  // A connection that cannot be opened, or a service process that cannot be read, ends the
  // run with a status that says so. progress is called on the calling thread.
  static client::ClientStatus Run(const Settings& settings, const Progress& progress,
                                  Outcome& outcome);
};

}  // namespace quorvel::halvoren::tools
