/*
 * Parses the vdsbench command line into exactly one of three subcommands (updates, enumerate,
 * idle) and hands the settings to UpdateLoad, EnumerationLoad or IdleLoad. CLI11 only fills
 * Bench's option fields with raw text. The chosen handler then turns that text into numbers
 * against fixed bounds, so a bad value fails with the usage status before any connection is made.
 * Each handler shows progress on one ProgressLine and clears it once the run ends. It then writes
 * a JSON document or a text summary to out, flushes it, and answers success only when the outcome
 * is complete.
 */
#include "LoadCommand.h"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "CommandLine.h"
#include "DisplayListing.h"
#include "EnumerationLoad.h"
#include "IdleLoad.h"
#include "OptionText.h"
#include "ProgressLine.h"
#include "ResidentMemoryProbe.h"
#include "ServiceProcess.h"
#include "UpdateLoad.h"

namespace quorvel::halvoren::tools {
namespace {

using client::ClientStatus;
using client::DirectoryClient;

// Each connection of the client costs a few threads and descriptors on both sides.
constexpr uint64_t kMostConnections = 1000;
// Upper bound of --seconds for both the updates and the idle subcommands.
constexpr uint32_t kLongestRunSeconds = 3600;
// The directory makes an enumeration's chunks as the client takes them, so its size is not
// bounded there; this bound keeps what vdsbench holds for it to a few GiB.
constexpr uint64_t kMostDisplays = 10000000;
// The longest an enumeration may be given, in seconds (an hour).
constexpr uint32_t kLongestEnumerationSeconds = 3600;
// Upper bound of enumerate --runs.
constexpr uint64_t kMostRuns = 1000;
// Idle connections share one client transport and cost a descriptor each; the loopback's
// outgoing ports to one service port run out near 28,000.
constexpr uint64_t kMostIdleConnections = 25000;
// An hour in milliseconds, the bound handed to ParseKeepAliveOption for --keepalive.
constexpr uint32_t kLongestKeepAliveMs = 3600000;
// Linux hands out process ids up to 2^22.
constexpr uint64_t kLargestPid = 4194304;

// printf-style fixed-point text, for example Fixed(2.5, 1) is "2.5" and Fixed(1234.6, 0) is
// "1235".
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Bytes divided by 2^20 with one decimal: 1572864 bytes gives "1.5 MiB".
std::string Mebibytes(uint64_t bytes) {
  return Fixed(static_cast<double>(bytes) / (1u << 20), 1) + " MiB";
}

// The minimum is left out, and every figure is in milliseconds with three decimals.
std::string LatencyLine(const LatencySummary& latency) {
  return "p50 " + Fixed(latency.p50Ms, 3) + " ms, p90 " + Fixed(latency.p90Ms, 3) +
         " ms, p99 " + Fixed(latency.p99Ms, 3) + " ms, max " + Fixed(latency.maxMs, 3) + " ms";
}

// One Bench serves one command line. The CLI11 options write into its string fields, and its
// handlers read those fields after parsing.
class Bench {
 public:
  // progress_ writes to err, and it draws only when errIsTerminal is set.
  Bench(std::ostream& out, std::ostream& err, bool errIsTerminal, std::string procRoot)
      : out_(out), err_(err), progress_(err, errIsTerminal), procRoot_(std::move(procRoot)) {}

  int Run(int argc, const char* const* argv) {
    CLI::App app{"Puts load on a Vantrose Directory Service and measures it.", "vdsbench"};
    // Exactly one subcommand must be given, which is what lets Run fall through to Enumerate at
    // the end.
    app.require_subcommand(1);
    // Common options such as --host, --port and --timeout are registered and later resolved by
    // line_.
    line_.AddCommonOptions(app);
    app.add_flag("--json", json_, "print one JSON document for scripts");
    CLI::App* updates = app.add_subcommand(
        "updates", "Each connection keeps one update in flight: a fresh display, then refreshes.");
    // Options bind to strings, not numbers, so the range checks and their messages live in the
    // handlers.
    updates->add_option("--connections", connections_, "number of connections")
        ->type_name("C")
        ->required();
    updates->add_option("--seconds", seconds_, "how long to run")->type_name("S")->required();
    updates->add_flag("--synchronous", synchronous_,
                      "make the calls with the synchronous form, each connection from a thread of "
                      "its own (the default drives every connection from the library's threads)");
    CLI::App* enumerate = app.add_subcommand(
        "enumerate",
        "Fills the table, then times enumerations from request to last chunk; reports the "
        "service's resident memory per display filled. Each update of the fill, and each "
        "enumeration unless --enumeration-timeout says otherwise, may take --timeout plus 10 s "
        "per million displays (the directory holds every update while it grows its table). "
        "The directory purges displays not refreshed for five minutes: a longer run loses the "
        "first ones.");
    enumerate
        ->add_option("--displays", displays_,
                     "displays to fill in, up to " + std::to_string(kMostDisplays) +
                         " when this machine's available memory holds what vdsbench keeps "
                         "for them (about " +
                         std::to_string(EnumerationLoad::BytesKept(kMostDisplays, false) /
                                        kMostDisplays) +
                         " bytes each)")
        ->type_name("N")
        ->required();
    // capture_default_str shows the preset "5" from runs_ in the help text.
    enumerate->add_option("--runs", runs_, "enumerations to time")
        ->type_name("R")
        ->capture_default_str();
    enumerate->add_option("--connections", fillConnections_, "connections that fill the table")
        ->type_name("C")
        ->capture_default_str();
    enumerate->add_flag("--extended", extended_, "extended enumerations, with extensions");
    enumerate
        ->add_option("--enumeration-timeout", enumerationTimeout_,
                     "seconds each enumeration may take, from its request to its last chunk "
                     "(default: --timeout plus 10 per million displays)")
        ->type_name("S");
    enumerate
        ->add_option("--service-pid", servicePid_,
                     "read the service's resident memory from this process on this machine "
                     "(default: the process listening on --port here, else /metrics on the "
                     "administration port)")
        ->type_name("PID");
    // Only one of --admin-port and --service-pid may be given, because each names its own source
    // of the service's memory.
    enumerate
        ->add_option("--admin-port", adminPort_,
                     "read the service's resident memory from /metrics on this port of --host")
        ->type_name("N")
        ->excludes("--service-pid");
    CLI::App* idle = app.add_subcommand(
        "idle", "Holds connections open and idle; reports the service's threads, memory and CPU.");
    // Idle reuses connections_ and servicePid_, which updates and enumerate also use. Only one
    // subcommand is ever parsed, so the fields never hold two values at once.
    idle->add_option("--connections", connections_, "number of connections")
        ->type_name("C")
        ->required();
    idle->add_option("--seconds", idleSeconds_, "how long the connections stay idle")
        ->type_name("S")
        ->capture_default_str();
    // Only the syntax is named here; ParseKeepAliveOption splits and checks the text later.
    idle->add_option("--keepalive", keepAlive_,
                     "keep-alive on every connection: ping interval and time-out in ms")
        ->type_name("INTERVAL/TIMEOUT");
    idle->add_option("--service-pid", servicePid_,
                     "the service's process (default: the one listening on --port here)")
        ->type_name("PID");
    // A returned status means parsing itself ended the run, for example with a wrong command line,
    // and that status is answered as it is.
    if (const auto status = line_.Parse(app, argc, argv, out_, err_)) return *status;
    DirectoryClient::Options options;
    if (!line_.ResolveCommonOptions(options, err_)) return kExitUsage;
    if (updates->parsed()) return Updates(options);
    if (idle->parsed()) return Idle(options);
    // No other subcommand was parsed, so with require_subcommand(1) this must be enumerate.
    return Enumerate(options);
  }

 private:
  int Updates(const DirectoryClient::Options& options) {
    UpdateLoad::Settings settings;
    settings.client = options;
    uint64_t connections = 0;
    std::string error;
    // The || chain stops at the first bad option, so only that option's message is printed. The
    // message names the allowed range, for example "a whole number from 1 to 1000".
    if (!ParseWholeOption("--connections", connections_, "a number of connections", 1,
                          kMostConnections, connections, error) ||
        !ParseSecondsOption("--seconds", seconds_, kLongestRunSeconds, settings.durationMs,
                            error)) {
      return line_.Fail(err_, error, kExitUsage);
    }
    settings.connections = static_cast<uint32_t>(connections);
    settings.synchronous = synchronous_;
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
    // The progress line is cleared before the results go out, so a terminal does not show it next
    // to them.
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
    // The summary is printed even when calls failed. The exit status then reports the failure,
    // with the first failure's message.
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
    uint64_t pid = 0;
    uint16_t adminPort = 0;
    std::string error;
    // Options that are optional are parsed only when given, because an empty string means absent.
    // pid and adminPort then stay 0, a value their parsers' lower bound of 1 never produces.
    if (!ParseWholeOption("--displays", displays_, "a number of displays", 1, kMostDisplays,
                          displays, error) ||
        !ParseWholeOption("--runs", runs_, "a number of runs", 1, kMostRuns, runs, error) ||
        !ParseWholeOption("--connections", fillConnections_, "a number of connections", 1,
                          kMostConnections, fillConnections, error) ||
        (!enumerationTimeout_.empty() &&
         !ParseSecondsOption("--enumeration-timeout", enumerationTimeout_,
                             kLongestEnumerationSeconds, settings.enumerationTimeoutMs,
                             error)) ||
        (!servicePid_.empty() && !ParseWholeOption("--service-pid", servicePid_, "a process id",
                                                   1, kLargestPid, pid, error)) ||
        (!adminPort_.empty() && !ParsePortOption("--admin-port", adminPort_, adminPort, error))) {
      return line_.Fail(err_, error, kExitUsage);
    }
    settings.displays = static_cast<uint32_t>(displays);
    settings.runs = static_cast<uint32_t>(runs);
    settings.fillConnections = static_cast<uint32_t>(fillConnections);
    // The time-out grows with the table. The tests see 1500 displays add 15 ms, and the same value
    // limits every update of the fill.
    settings.client.timeoutMs =
        EnumerationLoad::ScaledTimeoutMs(options.timeoutMs, settings.displays);
    // An --enumeration-timeout that was given has already set enumerationTimeoutMs; otherwise each
    // enumeration gets the scaled time-out too.
    if (enumerationTimeout_.empty()) settings.enumerationTimeoutMs = settings.client.timeoutMs;
    // When meminfo has no MemAvailable, no value comes back and the memory check is skipped, so
    // the run goes ahead.
    const std::optional<uint64_t> available = EnumerationLoad::AvailableBytes(procRoot_);
    if (available && !EnumerationLoad::FitsInMemory(settings.displays, settings.extended,
                                                    *available, error)) {
      // The refusal comes before the fill, so nothing is sent to the directory.
      return line_.Fail(err_, error, kExitFailure);
    }
    // A --service-pid or --admin-port that cannot be read fails here, also before the fill.
    if (!FindServiceMemory(options, static_cast<pid_t>(pid), adminPort, settings.serviceMemory,
                           error)) {
      return line_.Fail(err_, error, kExitFailure);
    }
    EnumerationLoad::Outcome outcome;
    const ClientStatus status = EnumerationLoad::Run(
        settings, [&](const std::string& text) { progress_.Show("enumerate: " + text); }, outcome);
    progress_.Clear();
    if (!status.ok()) return line_.Fail(err_, status.message(), kExitFailure);
    if (json_) {
      out_ << DisplayListing::Dump(outcome.ToJson());
    } else {
      PrintEnumerate(outcome);
    }
    out_.flush();
    // The summary is already printed; a missing display only changes the exit status and adds the
    // failure line.
    if (outcome.Complete()) return kExitSuccess;
    return line_.Fail(err_, std::to_string(outcome.missing) + " filled display(s) did not arrive "
                                "intact, the first: " + outcome.firstProblem +
                                (outcome.MayHaveLostToPurge() ? PurgeNote(outcome) : ""),
                      kExitFailure);
  }

  // Where the enumeration load reads the service's resident memory: the process named by
  // --service-pid, or /metrics on --admin-port, each of which must answer now; else wherever
  // it is found, or nowhere ("not measured").
  bool FindServiceMemory(const DirectoryClient::Options& options, pid_t pid, uint16_t adminPort,
                         ResidentMemoryProbe& probe, std::string& error) const {
    // A named process must exist now, else the run stops. Its memory is read later through the
    // probe.
    if (pid != 0) {
      if (!ServiceProcess(pid, procRoot_).Exists()) {
        error = "--service-pid: no process " + std::to_string(pid) + " on this machine";
        return false;
      }
      probe = ResidentMemoryProbe::OfProcess(pid, procRoot_);
      return true;
    }
    if (adminPort != 0) {
      // A named admin port is read once now to prove it answers. The bytes read are discarded.
      probe = ResidentMemoryProbe::OfMetrics(options.host, adminPort, options.timeoutMs);
      uint64_t bytes = 0;
      if (probe.Read(bytes, error)) return true;
      error = "--admin-port: " + error;
      return false;
    }
    // The default admin port is the service port plus 2, for example 4000 gives 4002. Ports 65534
    // and 65535 would overflow uint16_t, so they get 0 instead.
    const uint16_t defaultAdminPort =
        options.port <= 65533 ? static_cast<uint16_t>(options.port + 2) : 0;
    // Nothing found is not an error here: the probe then records where it looked, and the summary
    // says "not measured".
    probe = ResidentMemoryProbe::Find(options.host, options.port, defaultAdminPort,
                                      options.timeoutMs, procRoot_);
    return true;
  }

  // Appended to the failure line when the run lasted longer than the directory's purge age. It
  // tells the user how to shorten the fill.
  static std::string PurgeNote(const EnumerationLoad::Outcome& outcome) {
    return " (the first display was filled " + Fixed(outcome.oldestDisplayAgeSeconds, 0) +
           " s before the last enumeration ended, and the directory purges a display not "
           "refreshed for " + Fixed(EnumerationLoad::kPurgeAgeSeconds, 0) +
           " s: fill fewer displays, or faster with more --connections)";
  }

  // The updates/s figure falls back to 0 for a fill time of 0, which avoids dividing by zero.
  void PrintEnumerate(const EnumerationLoad::Outcome& outcome) {
    const EnumerationLoad::ServiceMemory& memory = outcome.serviceMemory;
    out_ << "enumerate: " << outcome.displays << " displays filled in "
         << Fixed(outcome.fillSeconds, 2) << " s ("
         << Fixed(outcome.fillSeconds > 0 ? outcome.displays / outcome.fillSeconds : 0, 0)
         << " updates/s over " << outcome.fillConnections << " connection(s), slowest update "
         << Fixed(outcome.slowestUpdateMs, 1) << " ms, limit "
         << Fixed(outcome.updateTimeoutMs / 1000.0, 1) << " s)\n"
         << "  " << outcome.runs << " enumeration(s) of " << outcome.tableEntries
         << " entries, request to last chunk: " << LatencyLine(outcome.latency) << " (limit "
         << Fixed(outcome.enumerationTimeoutMs / 1000.0, 1) << " s each)\n"
         << "  " << (outcome.Complete() ? "every filled display arrived" : "entries missing")
         << "\n";
    // memory.where names the source when the memory was measured, and the reason when it was not.
    if (memory.measured) {
      out_ << "  service resident memory " << Mebibytes(memory.beforeBytes)
           << " before the fill, " << Mebibytes(memory.afterBytes) << " after: "
           << Fixed(memory.BytesPerDisplay(outcome.displays), 1) << " bytes per display (from "
           << memory.where << ")\n";
    } else {
      out_ << "  service resident memory per display: not measured (" << memory.where << ")\n";
    }
    out_ << "  vdsbench's own peak resident memory " << Mebibytes(outcome.benchPeakResidentBytes)
         << "\n";
    if (outcome.MayHaveLostToPurge()) {
      out_ << "  the run took " << Fixed(outcome.oldestDisplayAgeSeconds, 0)
           << " s from the first update: the directory purges a display not refreshed for "
           << Fixed(EnumerationLoad::kPurgeAgeSeconds, 0) << " s\n";
    }
  }

  int Idle(const DirectoryClient::Options& options) {
    IdleLoad::Settings settings;
    settings.client = options;
    uint64_t connections = 0;
    uint64_t pid = 0;
    std::string error;
    // The bound here is kMostIdleConnections, not kMostConnections, because idle connections share
    // one client transport.
    if (!ParseWholeOption("--connections", connections_, "a number of connections", 1,
                          kMostIdleConnections, connections, error) ||
        !ParseSecondsOption("--seconds", idleSeconds_, kLongestRunSeconds, settings.durationMs,
                            error) ||
        (!keepAlive_.empty() &&
         !ParseKeepAliveOption("--keepalive", keepAlive_, kLongestKeepAliveMs,
                               settings.keepAliveIntervalMs, settings.keepAliveTimeoutMs,
                               error)) ||
        (!servicePid_.empty() && !ParseWholeOption("--service-pid", servicePid_, "a process id",
                                                   1, kLargestPid, pid, error))) {
      return line_.Fail(err_, error, kExitUsage);
    }
    settings.connections = static_cast<uint32_t>(connections);
    // The service's process is settled before the run, because IdleLoad reads it before, during
    // and after the connections.
    if (!FindService(static_cast<pid_t>(pid), options.port, settings.servicePid, error)) {
      return line_.Fail(err_, error, kExitFailure);
    }
    IdleLoad::Outcome outcome;
    const ClientStatus status = IdleLoad::Run(
        settings, [&](const std::string& text) { progress_.Show("idle: " + text); }, outcome);
    progress_.Clear();
    if (!status.ok()) return line_.Fail(err_, status.message(), kExitFailure);
    if (json_) {
      out_ << DisplayListing::Dump(outcome.ToJson());
    } else {
      PrintIdle(outcome);
    }
    out_.flush();
    // An exit status of success needs every connection still open at both ends. The failure line
    // gives both counts.
    if (outcome.AllStayedOpen()) return kExitSuccess;
    return line_.Fail(err_, "only " + std::to_string(outcome.openAtService) + " of " +
                                std::to_string(outcome.connections) +
                                " connection(s) stayed open at the service and " +
                                std::to_string(outcome.openAtClient) + " at the client",
                      kExitFailure);
  }

  // The process named by --service-pid (pid when not 0), else the one listening on port.
  static bool FindService(pid_t pid, uint16_t port, pid_t& service, std::string& error) {
    // service is set even when the process is missing, but the false return tells the caller not
    // to use it.
    if (pid != 0) {
      service = pid;
      if (ServiceProcess(pid).Exists()) return true;
      error = "--service-pid: no process " + std::to_string(pid) + " on this machine";
      return false;
    }
    // Without --service-pid, the process listening on the service port is used, if one is found.
    if (const auto listener = ServiceProcess::FindListener(port)) {
      service = *listener;
      return true;
    }
    error = "no process on this machine listens on port " + std::to_string(port) +
            " (is the directory service running? otherwise name it with --service-pid)";
    return false;
  }

  void PrintIdle(const IdleLoad::Outcome& outcome) {
    // An interval of 0 means keep-alive was off.
    const std::string keepAlive =
        outcome.keepAliveIntervalMs == 0
            ? "keep-alive off"
            : "keep-alive " + std::to_string(outcome.keepAliveIntervalMs) + "/" +
                  std::to_string(outcome.keepAliveTimeoutMs) + " ms";
    // The difference is signed. A non-negative one gets an explicit "+", and a negative one prints
    // its own minus.
    const int64_t difference = outcome.ThreadDifference();
    out_ << "idle: " << outcome.connections << " connection(s) to process " << outcome.servicePid
         << ", " << Fixed(outcome.seconds, 1) << " s idle, " << keepAlive << "\n"
         << "  open at the service " << outcome.openAtService << ", at the client "
         << outcome.openAtClient << "\n"
         << "  service threads " << outcome.before.threads << " without, "
         << outcome.ThreadsWith() << " with ("
         << (difference >= 0 ? "+" : "") << difference << ")\n"
         << "  service resident " << outcome.before.residentKiB << " KiB without, "
         << outcome.end.residentKiB << " KiB with, "
         << Fixed(outcome.ResidentKiBPerConnection(), 1) << " KiB per connection\n"
         << "  service CPU " << Fixed(outcome.CpuPercentOfOneCore(), 2) << "% of one core over "
         << Fixed(outcome.seconds, 1) << " s\n";
  }

  std::ostream& out_;
  std::ostream& err_;
  ProgressLine progress_;
  const std::string procRoot_;
  // Names the program in every failure line, as in "vdsbench: --connections: ...".
  CommandLine line_{"vdsbench"};
  bool json_ = false;
  bool synchronous_ = false;
  // An empty option string means the option was not given. The non-empty presets below are the
  // defaults shown in the help.
  std::string connections_;
  std::string seconds_;
  std::string displays_;
  std::string runs_ = "5";
  // The default number of fill connections, which the tests see as 16.
  std::string fillConnections_ = std::to_string(EnumerationLoad::kDefaultFillConnections);
  bool extended_ = false;
  std::string enumerationTimeout_;
  std::string adminPort_;
  std::string idleSeconds_ = "10";
  std::string keepAlive_;
  std::string servicePid_;
};

}  // namespace

// A new Bench for each call means no option value carries over from an earlier command line.
int RunVdsBench(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                bool errIsTerminal, const std::string& procRoot) {
  return Bench(out, err, errIsTerminal, procRoot).Run(argc, argv);
}

}  // namespace quorvel::halvoren::tools
