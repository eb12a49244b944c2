#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "AdminServer.h"
#include "DirectoryService.h"
#include "DisplayPage.h"
#include "RefCount.h"

namespace quorvel::halvoren::server {

// What the administration listener serves, made from the service's directory and process:
//   GET /              the status page (HTML)
//   GET /metrics       Prometheus text
//   GET /healthz       200 "ok" when the directory serves, else 503 and why, in one line
//   GET /status.json   the figures as JSON
//   GET /displays.json?offset=&limit=&q=&sort=&order=   a page of the display table
// Anything else is 404; a query argument out of range is 400.
//
// Thread-safety: SetDirectory from the controlling thread; Answer on the listener's thread.
class AdminContent {
 public:
  AdminContent(uint16_t requestPort, std::string adminAddress);

  // The directory to show, once its Initialize has returned (null: none, for a stop or a
  // directory that could not be made).
  void SetDirectory(RefPtr<HalvorenDirectoryService> directory, std::string problem = {});

  AdminServer::Response Answer(std::string_view path, const AdminServer::Arguments& arguments);

  // The figures as of now.
  ServiceFigures Figures();

 private:
  RefPtr<HalvorenDirectoryService> Directory(std::string& problem);
  AdminServer::Response Displays(const AdminServer::Arguments& arguments, bool html);
  static bool ParseQuery(const AdminServer::Arguments& arguments, DisplayPage::Query& query,
                         std::string& problem);

  const uint16_t requestPort_;
  const std::string adminAddress_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex lock_;
  RefPtr<HalvorenDirectoryService> directory_;  // guarded by lock_
  std::string problem_ = "the directory is starting";  // guarded by lock_
};

}  // namespace quorvel::halvoren::server
