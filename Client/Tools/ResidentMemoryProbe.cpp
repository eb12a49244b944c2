/*
 * Gives a directory service's resident memory in bytes, read either from a process status file
 * under procRoot or from the Prometheus text at the service's /metrics. The factories fill the
 * fields their Kind needs and set where_ to the file, the URL or, for an unavailable probe, the
 * reason. Read switches on the kind; for an unavailable probe it just returns where_ as the error.
 * Find prefers the process of a loopback host and falls back to /metrics only after one successful
 * read. Otherwise it joins both reasons into one unavailable probe.
 */
#include "ResidentMemoryProbe.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "AdminClient.h"
#include "ServiceProcess.h"

namespace quorvel::halvoren::tools {
namespace {

constexpr char kResidentMetric[] = "process_resident_memory_bytes";

// Only the name "localhost" and text starting "127." count as loopback. Any other spelling of this
// machine goes straight to the metrics path.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

std::string MetricsUrl(const std::string& host, uint16_t adminPort) {
  return "http://" + host + ":" + std::to_string(adminPort) + "/metrics";
}

}  // namespace

ResidentMemoryProbe ResidentMemoryProbe::OfProcess(pid_t pid, const std::string& procRoot) {
  ResidentMemoryProbe probe(Kind::kProcess, procRoot + "/" + std::to_string(pid) + "/status");
  probe.pid_ = pid;
  probe.procRoot_ = procRoot;
  return probe;
}

ResidentMemoryProbe ResidentMemoryProbe::OfMetrics(const std::string& host, uint16_t adminPort,
                                                   uint32_t timeoutMs) {
  if (adminPort == 0) return Unavailable("the service has no administration port");
  ResidentMemoryProbe probe(Kind::kMetrics, MetricsUrl(host, adminPort));
  probe.host_ = host;
  probe.adminPort_ = adminPort;
  probe.timeoutMs_ = timeoutMs;
  return probe;
}

ResidentMemoryProbe ResidentMemoryProbe::Unavailable(std::string reason) {
  return ResidentMemoryProbe(Kind::kUnavailable, std::move(reason));
}

ResidentMemoryProbe ResidentMemoryProbe::Find(const std::string& host, uint16_t requestPort,
                                              uint16_t adminPort, uint32_t timeoutMs,
                                              const std::string& procRoot) {
  std::string notHere;
  if (IsLoopback(host)) {
    // The local process is taken as soon as it is found, without a read. The metrics probe below,
    // by contrast, is read once, so a metrics probe returned by Find is known to answer.
    if (const auto pid = ServiceProcess::FindListener(requestPort, procRoot)) {
      return OfProcess(*pid, procRoot);
    }
    notHere = "no process of this user listens on port " + std::to_string(requestPort) +
              " here, and ";
  } else {
    notHere = host + " is not this machine's loopback, and ";
  }
  ResidentMemoryProbe metrics = OfMetrics(host, adminPort, timeoutMs);
  uint64_t bytes = 0;
  std::string error;
  if (metrics.available() && metrics.Read(bytes, error)) return metrics;
  // With adminPort 0 the metrics probe is unavailable, and its where() holds the reason; otherwise
  // the failed read's error is used. A remote host without an administration port thus gives "… is
  // not this machine's loopback, and the service has no administration port".
  return Unavailable(notHere + (metrics.available() ? error : metrics.where()));
}

bool ResidentMemoryProbe::Read(uint64_t& bytes, std::string& error) const {
  switch (kind_) {
    case Kind::kProcess: {
      ServiceProcess::Sample sample;
      if (!ServiceProcess(pid_, procRoot_).Read(sample, error)) return false;
      // A status read that succeeds but gives 0 KiB is refused rather than reported as 0 bytes.
      if (sample.residentKiB == 0) {
        error = where_ + " shows no resident memory";
        return false;
      }
      bytes = sample.residentKiB * 1024;
      return true;
    }
    case Kind::kMetrics: {
      const AdminClient::Answer answer = AdminClient::Get(host_, adminPort_, "/metrics", timeoutMs_);
      // Status 0 means no answer came back; AdminClient's error is passed on unchanged.
      if (answer.status == 0) {
        error = answer.error;
        return false;
      }
      const std::optional<uint64_t> resident = ParseResidentBytes(answer.body);
      // A non-200 answer and a 200 answer without the metric get the same message, with the
      // status, such as "… answered 200 without process_resident_memory_bytes".
      if (answer.status != 200 || !resident) {
        error = where_ + " answered " + std::to_string(answer.status) + " without " +
                kResidentMetric;
        return false;
      }
      bytes = *resident;
      return true;
    }
    case Kind::kUnavailable:
      break;
  }
  error = where_;
  return false;
}

std::optional<uint64_t> ResidentMemoryProbe::ParseResidentBytes(const std::string& metricsText) {
  std::istringstream lines(metricsText);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kResidentMetric, 0) != 0) continue;
    // sizeof counts the terminating null, so this is the metric name's length: the offset just
    // after the name.
    size_t at = sizeof kResidentMetric - 1;
    if (at < line.size() && line[at] == '{') {
      // Labels are skipped up to the first closing brace. A label set that never closes ends the
      // search with no value, instead of moving on to later lines.
      at = line.find('}', at);
      if (at == std::string::npos) return std::nullopt;
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') continue;  // a longer name that starts alike
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    // A sample value is a float ("1.2e+07" as well as "12000000"), a timestamp may follow.
    double value = 0;
    const char* first = line.data() + at;
    const char* last = line.data() + line.size();
    // from_chars reads "1.2533760e+07" as well as "12533760". The value must end the line or be
    // followed by a blank, which is where a timestamp would start.
    const auto [end, status] = std::from_chars(first, last, value);
    // The upper bound is 2^64, the first double the uint64_t cast cannot hold. NaN, infinity and
    // negatives are refused too, and the cast drops any fraction.
    if (status != std::errc() || (end != last && *end != ' ') || !std::isfinite(value) ||
        value < 0 || value >= 18446744073709551616.0) {
      return std::nullopt;
    }
    // Only the first line that carries the metric and a value is used; later lines are not read.
    return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

}  // namespace quorvel::halvoren::tools
