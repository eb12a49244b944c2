/*
 * Renders the service's figures as Prometheus text exposition, with each family's HELP and TYPE
 * lines followed by its samples, all appended through one Writer to a single string. Build writes
 * the general gauges and the per-channel families. WriteDirectory then adds the call, enumeration
 * and purge counters and the duration histogram, and WriteProcess adds the process figures that
 * are present. Each family is written once, with its samples kept together, in a fixed order.
 */
#include "MetricsText.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace quorvel::halvoren::server {
namespace {

// Appends families to a text; values are written in the shortest form that reads back.
class Writer {
 public:
  explicit Writer(std::string& text) : text_(text) {}

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // std::to_chars with no format gives the shortest text that parses back to the same double, and
  // that text always fits in 32 bytes.
  void Sample(std::string_view name, std::string_view labels, double value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text_.append(" ").append(buffer, end).append("\n");
  }
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    // A uint64_t has at most 20 digits, so 24 bytes are never too few.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text_.append(" ").append(buffer, end).append("\n");
  }
  // One family, one series per channel.
  void PerChannel(std::string_view name, std::string_view type, std::string_view help,
                  uint64_t requests, uint64_t callbacks) {
    Family(name, type, help);
    Sample(name, R"(channel="requests")", requests);
    Sample(name, R"(channel="callbacks")", callbacks);
  }
  void Single(std::string_view name, std::string_view type, std::string_view help,
              uint64_t value) {
    Family(name, type, help);
    Sample(name, {}, value);
  }
  void Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, {}, value);
  }

 private:
  std::string& text_;
};

// Escapes a label value for the exposition format: a backslash or double quote gets a backslash
// before it, and a newline becomes a backslash followed by n.
std::string Quoted(std::string_view text) {
  std::string quoted;
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return quoted;
}

void WriteDirectory(Writer& out, const ServiceFigures& figures) {
  // Without counters, every directory family is still written, with whatever a default-constructed
  // DirectoryCounters reports, so the same families appear whether or not counters are set.
  static const DirectoryCounters kNone;
  const DirectoryCounters& counters = figures.counters ? *figures.counters : kNone;
  using Method = DirectoryCounters::Method;
  using Outcome = DirectoryCounters::Outcome;

  out.Family("vds_calls_total", "counter",
             "Calls of the directory object served, by method and result.");
  // Writes a sample for every method and outcome pair, including pairs whose count is zero, all
  // under the one vds_calls_total family.
  for (size_t method = 0; method < DirectoryCounters::kMethods; ++method) {
    for (size_t outcome = 0; outcome < DirectoryCounters::kOutcomes; ++outcome) {
      const std::string labels =
          std::string("method=\"") + std::string(DirectoryCounters::NameOf(Method(method))) +
          "\",result=\"" + std::string(DirectoryCounters::NameOf(Outcome(outcome))) + "\"";
      out.Sample("vds_calls_total", labels, counters.Calls(Method(method), Outcome(outcome)));
    }
  }
  out.Single("vds_requests_unserved_total", "counter",
             "Requests answered E_NOSTUB because no directory was serving their object.",
             figures.requestsWithoutStub);

  out.Single("vds_enumerations_started_total", "counter",
             "Enumerations queued for a paired callback connection.",
             counters.EnumerationsStarted());
  out.Single("vds_enumerations_completed_total", "counter",
             "Enumerations whose last chunk was made.", counters.EnumerationsCompleted());
  out.Single("vds_enumerations_abandoned_total", "counter",
             "Enumerations that ended without their last chunk: the client fell behind or its "
             "connection closed.",
             counters.EnumerationsAbandoned());

  constexpr std::string_view kDuration = "vds_enumeration_duration_seconds";
  out.Family(kDuration, "histogram",
             "Time from queuing an enumeration to making its last chunk, of completed ones.");
  // Each bucket is summed into the ones after it, because an exposition bucket counts every
  // observation at or below its bound; the index past the last bound is written as +Inf. Example
  // with bounds 0.1 and 1 and per-bucket counts 3, 2, 1: the buckets read 3, 5 and 6.
  uint64_t cumulative = 0;
  const std::string bucket = std::string(kDuration) + "_bucket";
  for (size_t i = 0; i <= DirectoryCounters::kDurationBounds.size(); ++i) {
    cumulative += counters.DurationBucket(i);
    std::string labels = "le=\"";
    if (i == DirectoryCounters::kDurationBounds.size()) {
      labels += "+Inf";
    } else {
      char buffer[32];
      labels.append(buffer, std::to_chars(buffer, buffer + sizeof buffer,
                                          DirectoryCounters::kDurationBounds[i]).ptr);
    }
    out.Sample(bucket, labels + "\"", cumulative);
  }
  out.Sample(std::string(kDuration) + "_sum", {}, counters.DurationSumSeconds());
  // _count is the +Inf bucket's running total, so the two always agree.
  out.Sample(std::string(kDuration) + "_count", {}, cumulative);

  out.Single("vds_displays_purged_total", "counter",
             "Displays removed because they were not refreshed in time.",
             counters.DisplaysPurged());
}

void WriteProcess(Writer& out, const ServiceFigures& figures) {
  // A negative figure leaves out its whole family, including the HELP and TYPE lines; these checks
  // also keep the casts to uint64_t from wrapping.
  if (figures.cpuSeconds >= 0) {
    out.Single("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", figures.cpuSeconds);
  }
  if (figures.residentBytes >= 0) {
    out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               static_cast<uint64_t>(figures.residentBytes));
  }
  if (figures.virtualBytes >= 0) {
    out.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               static_cast<uint64_t>(figures.virtualBytes));
  }
  if (figures.openDescriptors >= 0) {
    out.Single("process_open_fds", "gauge", "Number of open file descriptors.",
               static_cast<uint64_t>(figures.openDescriptors));
  }
  if (figures.maxDescriptors >= 0) {
    out.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
               static_cast<uint64_t>(figures.maxDescriptors));
  }
  if (figures.startTimeSeconds >= 0) {
    out.Single("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", figures.startTimeSeconds);
  }
  if (figures.threads >= 0) {
    out.Single("vds_process_threads", "gauge", "Threads of the service process.",
               static_cast<uint64_t>(figures.threads));
  }
}

}  // namespace

std::string MetricsText::Build(const ServiceFigures& figures) {
  std::string text;
  // Reserving space up front keeps the many small appends from growing the string again and again.
  text.reserve(8192);
  Writer out(text);
  out.Family("vds_build_info", "gauge", "The service's version; always 1.");
  // The version travels as a label on a constant sample of 1; Quoted escapes it because it is the
  // one label value taken from figures as text.
  out.Sample("vds_build_info", "version=\"" + Quoted(figures.version) + "\"", uint64_t{1});
  out.Single("vds_healthy", "gauge",
             "1 when both channels listen and the directory serves, else 0 (see /healthz).",
             uint64_t{figures.healthy ? 1u : 0u});
  out.Single("vds_displays", "gauge", "Displays registered in the directory.", figures.displays);
  out.PerChannel("vds_connections", "gauge", "Connections open, per channel.",
                 figures.requests.connections, figures.callbacks.connections);
  out.PerChannel("vds_received_bytes_total", "counter", "Bytes the connections received (after TLS decryption), per channel.",
                 figures.requests.bytesReceived, figures.callbacks.bytesReceived);
  out.PerChannel("vds_sent_bytes_total", "counter", "Bytes of frames the connections sent (before TLS encryption), per channel.",
                 figures.requests.bytesSent, figures.callbacks.bytesSent);
  out.PerChannel("vds_keepalive_expiries_total", "counter",
                 "Connections ended because the peer's keep-alive pings stopped, per channel.",
                 figures.requests.keepAliveExpiries, figures.callbacks.keepAliveExpiries);
  out.PerChannel("vds_reads_paused_total", "counter",
                 "Times a connection stopped reading because a mebibyte of replies waited for "
                 "its peer to take them, per channel.",
                 figures.requests.readsPaused, figures.callbacks.readsPaused);
  out.Single("vds_pairings", "gauge",
             "Request connections paired with a callback connection for enumerations.",
             figures.pairings);
  out.Single("vds_callbacks_pending", "gauge", "Callbacks queued and not yet sent.",
             uint64_t{figures.callbackPending});
  // WriteProcess may add nothing if every process figure is negative, so the text can end with the
  // directory families.
  WriteDirectory(out, figures);
  WriteProcess(out, figures);
  return text;
}

}  // namespace quorvel::halvoren::server
