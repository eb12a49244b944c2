#include "LoadCommand.h"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "CommandLine.h"
#include "DisplayListing.h"
#include "EnumerationLoad.h"
#include "OptionText.h"
#include "ProgressLine.h"
#include "UpdateLoad.h"

namespace quorvel::halvoren::tools {
namespace {

using client::ClientStatus;
using client::DirectoryClient;

// Each connection of the client costs a few threads and descriptors on both sides.
constexpr uint64_t kMostConnections = 1000;
constexpr uint32_t kLongestRunSeconds = 3600;
// The directory queues at most 101 chunks of 1000 entries for one client.
constexpr uint64_t kMostDisplays = 100000;
constexpr uint64_t kMostRuns = 1000;

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string LatencyLine(const LatencySummary& latency) {
  return "p50 " + Fixed(latency.p50Ms, 3) + " ms, p90 " + Fixed(latency.p90Ms, 3) +
         " ms, p99 " + Fixed(latency.p99Ms, 3) + " ms, max " + Fixed(latency.maxMs, 3) + " ms";
}

class Bench {
 public:
  Bench(std::ostream& out, std::ostream& err, bool errIsTerminal)
      : out_(out), err_(err), progress_(err, errIsTerminal) {}

  int Run(int argc, const char* const* argv) {
    CLI::App app{"Puts load on a Vantrose Directory Service and measures it.", "vdsbench"};
    app.require_subcommand(1);
    line_.AddCommonOptions(app);
    app.add_flag("--json", json_, "print one JSON document for scripts");
    CLI::App* updates = app.add_subcommand(
        "updates", "Each connection keeps one update in flight: a fresh display, then refreshes.");
    updates->add_option("--connections", connections_, "number of connections")
        ->type_name("C")
        ->required();
    updates->add_option("--seconds", seconds_, "how long to run")->type_name("S")->required();
    CLI::App* enumerate = app.add_subcommand(
        "enumerate", "Fills the table, then times enumerations from request to last chunk.");
    enumerate->add_option("--displays", displays_, "displays to fill in")
        ->type_name("N")
        ->required();
    enumerate->add_option("--runs", runs_, "enumerations to time")
        ->type_name("R")
        ->capture_default_str();
    enumerate->add_option("--connections", fillConnections_, "connections that fill the table")
        ->type_name("C")
        ->capture_default_str();
    enumerate->add_flag("--extended", extended_, "extended enumerations, with extensions");
    if (const auto status = line_.Parse(app, argc, argv, out_, err_)) return *status;
    DirectoryClient::Options options;
    if (!line_.ResolveCommonOptions(options, err_)) return kExitUsage;
    if (updates->parsed()) return Updates(options);
    return Enumerate(options);
  }

 private:
  int Updates(const DirectoryClient::Options& options) {
    UpdateLoad::Settings settings;
    settings.client = options;
    uint64_t connections = 0;
    std::string error;
    if (!ParseWholeOption("--connections", connections_, "a number of connections", 1,
                          kMostConnections, connections, error) ||
        !ParseSecondsOption("--seconds", seconds_, kLongestRunSeconds, settings.durationMs,
                            error)) {
      return line_.Fail(err_, error, kExitUsage);
    }
    settings.connections = static_cast<uint32_t>(connections);
    UpdateLoad::Outcome outcome;
    const ClientStatus status = UpdateLoad::Run(
        settings,
        [&](uint64_t calls, double seconds) {
          progress_.Show("updates: " + std::to_string(calls) + " calls, " +
                         Fixed(seconds > 0 ? static_cast<double>(calls) / seconds : 0, 0) +
                         " calls/s, " + Fixed(seconds, 1) + " s of " +
                         Fixed(settings.durationMs / 1000.0, 1));
        },
        outcome);
    progress_.Clear();
    if (!status.ok()) return line_.Fail(err_, status.message(), kExitFailure);
    if (json_) {
      out_ << DisplayListing::Dump(outcome.ToJson());
    } else {
      out_ << "updates: " << outcome.connections << " connection(s), " << Fixed(outcome.seconds, 1)
           << " s, " << outcome.calls << " calls, " << outcome.failures << " failed\n"
           << "  " << Fixed(outcome.CallsPerSecond(), 0) << " calls/s\n"
           << "  latency " << LatencyLine(outcome.latency) << "\n";
    }
    out_.flush();
    if (outcome.failures == 0) return kExitSuccess;
    return line_.Fail(err_, std::to_string(outcome.failures) + " call(s) failed, the first with: " +
                                outcome.firstFailure,
                      kExitFailure);
  }

  int Enumerate(const DirectoryClient::Options& options) {
    EnumerationLoad::Settings settings;
    settings.client = options;
    settings.extended = extended_;
    uint64_t displays = 0;
    uint64_t runs = 0;
    uint64_t fillConnections = 0;
    std::string error;
    if (!ParseWholeOption("--displays", displays_, "a number of displays", 1, kMostDisplays,
                          displays, error) ||
        !ParseWholeOption("--runs", runs_, "a number of runs", 1, kMostRuns, runs, error) ||
        !ParseWholeOption("--connections", fillConnections_, "a number of connections", 1,
                          kMostConnections, fillConnections, error)) {
      return line_.Fail(err_, error, kExitUsage);
    }
    settings.displays = static_cast<uint32_t>(displays);
    settings.runs = static_cast<uint32_t>(runs);
    settings.fillConnections = static_cast<uint32_t>(fillConnections);
    EnumerationLoad::Outcome outcome;
    const ClientStatus status = EnumerationLoad::Run(
        settings, [&](const std::string& text) { progress_.Show("enumerate: " + text); }, outcome);
    progress_.Clear();
    if (!status.ok()) return line_.Fail(err_, status.message(), kExitFailure);
    if (json_) {
      out_ << DisplayListing::Dump(outcome.ToJson());
    } else {
      out_ << "enumerate: " << outcome.displays << " displays filled in "
           << Fixed(outcome.fillSeconds, 2) << " s ("
           << Fixed(outcome.fillSeconds > 0 ? outcome.displays / outcome.fillSeconds : 0, 0)
           << " updates/s)\n"
           << "  " << outcome.runs << " enumeration(s) of " << outcome.tableEntries
           << " entries, request to last chunk: " << LatencyLine(outcome.latency) << "\n"
           << "  " << (outcome.Complete() ? "every filled display arrived" : "entries missing")
           << "\n";
    }
    out_.flush();
    if (outcome.Complete()) return kExitSuccess;
    return line_.Fail(err_, std::to_string(outcome.missing) + " filled display(s) did not arrive "
                                "intact, the first: " + outcome.firstProblem,
                      kExitFailure);
  }

  std::ostream& out_;
  std::ostream& err_;
  ProgressLine progress_;
  CommandLine line_{"vdsbench"};
  bool json_ = false;
  std::string connections_;
  std::string seconds_;
  std::string displays_;
  std::string runs_ = "5";
  std::string fillConnections_ = "4";
  bool extended_ = false;
};

}  // namespace

int RunVdsBench(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                bool errIsTerminal) {
  return Bench(out, err, errIsTerminal).Run(argc, argv);
}

}  // namespace quorvel::halvoren::tools
