/*
 * Builds every answer of the administration listener. Answer routes a path to the metrics text,
 * the health line, the status JSON or the display table, which is sent as JSON or as the HTML
 * page. Figures gathers the version, uptime, ports, the directory's own counters and process
 * statistics into one ServiceFigures, which the metrics, health, status and HTML answers all read.
 * SetDirectory stores the directory and its problem together under lock_, and Directory reads them
 * back together, so a request on the listener's thread sees a matching pair while the controlling
 * thread replaces them.
 */
#include "AdminContent.h"

#include <charconv>

#include "Clock.h"
#include "MetricsText.h"
#include "ProcessStatistics.h"
#include "StatusPage.h"

namespace quorvel::halvoren::server {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";

// Every plain-text answer ends in a newline, so a healthy /healthz body is "ok\n".
AdminServer::Response Text(unsigned status, std::string body) {
  return AdminServer::Response{status, kText, std::move(body) + "\n"};
}

// An absent or empty argument counts as valid and leaves value unchanged, so the query's default
// stands. Any other text must be wholly a decimal that fits size_t: "-1", "80x" and an overflowing
// number all fail.
bool ParseCount(const std::optional<std::string>& text, size_t& value) {
  if (!text || text->empty()) return true;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  return error == std::errc() && stop == end;
}

}  // namespace

AdminContent::AdminContent(uint16_t requestPort, std::string adminAddress)
    : requestPort_(requestPort), adminAddress_(std::move(adminAddress)) {}

void AdminContent::SetDirectory(RefPtr<HalvorenDirectoryService> directory, std::string problem) {
  std::lock_guard<std::mutex> guard(lock_);
  directory_ = std::move(directory);
  problem_ = std::move(problem);
}

// The problem is copied under the same lock as the pointer, so the caller never pairs one
// directory with another's problem.
RefPtr<HalvorenDirectoryService> AdminContent::Directory(std::string& problem) {
  std::lock_guard<std::mutex> guard(lock_);
  problem = problem_;
  return directory_;
}

ServiceFigures AdminContent::Figures() {
  ServiceFigures figures;
  figures.version = VDS_VERSION;
  figures.adminAddress = adminAddress_;
  // The steady clock keeps uptime from jumping when the wall clock is set.
  figures.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  figures.requests.port = requestPort_;
  figures.callbacks.port = static_cast<uint16_t>(requestPort_ + 1);
  std::string problem;
  const RefPtr<HalvorenDirectoryService> directory = Directory(problem);
  // With no directory, only the stored problem is used; it is "the directory is starting" until
  // SetDirectory replaces it.
  if (directory) {
    directory->ReadFigures(figures);
    figures.healthy = directory->Serving();
    // A directory that was set without a problem but does not serve gives its own StartProblem as
    // the reason, for example the callback port that could not be opened.
    if (!figures.healthy && problem.empty()) problem = directory->StartProblem();
  }
  figures.healthReason = figures.healthy ? "ok" : problem;
  figures.residentBytes = process_statistics::WorkingSetBytes();
  figures.virtualBytes = process_statistics::VirtualMemoryBytes();
  figures.cpuSeconds = process_statistics::CpuSeconds();
  figures.openDescriptors = process_statistics::OpenDescriptorCount();
  figures.maxDescriptors = process_statistics::MaxDescriptors();
  figures.startTimeSeconds = process_statistics::StartTimeSeconds();
  figures.threads = process_statistics::ThreadCount();
  return figures;
}

bool AdminContent::ParseQuery(const AdminServer::Arguments& arguments, DisplayPage::Query& query,
                               std::string& problem) {
  // Unparsable counts and a limit above kMaxLimit share one 400 answer. For example, limit=5000 is
  // refused in the end-to-end test.
  if (!ParseCount(arguments("offset"), query.offset) || !ParseCount(arguments("limit"), query.limit) ||
      query.limit > DisplayPage::kMaxLimit) {
    problem = "offset and limit are whole numbers; limit at most " +
              std::to_string(DisplayPage::kMaxLimit);
    return false;
  }
  query.filter = arguments("q").value_or("");
  const std::string sort = arguments("sort").value_or("id");
  // An empty sort= is read as id, just like an absent one.
  if (!DisplayPage::ColumnNamed(sort.empty() ? "id" : sort, query.column)) {
    problem = "sort is one of id, primaryName, secondaryName, address, port, tag, lastUpdate";
    return false;
  }
  const std::string order = arguments("order").value_or("asc");
  // An empty order counts as ascending. Only the exact lowercase "desc" sorts descending, so
  // "DESC" is refused.
  if (order != "asc" && order != "desc" && !order.empty()) {
    problem = "order is asc or desc";
    return false;
  }
  query.descending = order == "desc";
  return true;
}

AdminServer::Response AdminContent::Displays(const AdminServer::Arguments& arguments, bool html) {
  DisplayPage::Query query;
  std::string problem;
  if (!ParseQuery(arguments, query, problem)) return Text(400, problem);
  const RefPtr<HalvorenDirectoryService> directory = Directory(problem);
  DisplayPage page;
  // Without a directory, the page stays empty and the purge age falls back to DirectoryTiming's
  // default.
  uint64_t maxAgeMs = DirectoryTiming().maxAgeMs;
  if (directory) {
    maxAgeMs = directory->MaxAgeMs();
    // Read refuses a filtered or sorted page that reaches past kMaxDepth entries, and this becomes
    // a 400 answer.
    if (!page.Read(directory->Displays(), query)) {
      return Text(400, "a filtered or sorted page ends within the first " +
                           std::to_string(DisplayPage::kMaxDepth) + " entries");
    }
  }
  const uint64_t now = NowUtcMs();
  if (html) {
    // Only the HTML form gathers Figures, because the page shows the service's figures above the
    // table.
    return {200, StatusPage::kHtmlType, StatusPage::Html(Figures(), page, query, now, maxAgeMs)};
  }
  return {200, StatusPage::kJsonType, StatusPage::DisplaysJson(page, query, now, maxAgeMs)};
}

AdminServer::Response AdminContent::Answer(std::string_view path,
                                            const AdminServer::Arguments& arguments) {
  if (path == "/metrics") return {200, MetricsText::kContentType, MetricsText::Build(Figures())};
  if (path == "/healthz") {
    const ServiceFigures figures = Figures();
    return Text(figures.healthy ? 200 : 503, figures.healthReason);
  }
  if (path == "/status.json") return {200, StatusPage::kJsonType, StatusPage::StatusJson(Figures())};
  if (path == "/displays.json") return Displays(arguments, false);
  // "/" and "/index.html" give the same HTML page, and both take the same query arguments as
  // /displays.json.
  if (path == "/" || path == "/index.html") return Displays(arguments, true);
  return Text(404, "not found; try /, /metrics, /healthz, /status.json or /displays.json");
}

}  // namespace quorvel::halvoren::server
