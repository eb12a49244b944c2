#pragma once

#include <cstdint>
#include <string>

#include "DisplayPage.h"
#include "ServiceFigures.h"

namespace quorvel::halvoren::server {

// What the administration listener shows a person and a script: the status page (one HTML
// document with its CSS and script inline, nothing fetched from elsewhere), the figures as
// JSON (/status.json) and a page of the display table as JSON (/displays.json).
//
// The page arrives with its first page of displays already in it, so it shows them without
// running its script; the script then pages, sorts and filters through /displays.json and
// refreshes the figures and rows every few seconds.
//
// Texts from display hosts are escaped for HTML and replaced where they are not UTF-8.
//
// Thread-safety: stateless.
class StatusPage {
 public:
  static constexpr char kHtmlType[] = "text/html; charset=utf-8";
  static constexpr char kJsonType[] = "application/json";
  static constexpr uint64_t kRefreshMs = 5000;

  static std::string Html(const ServiceFigures& figures, const DisplayPage& page,
                          const DisplayPage::Query& query, uint64_t nowMs, uint64_t maxAgeMs);
  static std::string StatusJson(const ServiceFigures& figures);
  static std::string DisplaysJson(const DisplayPage& page, const DisplayPage::Query& query,
                                  uint64_t nowMs, uint64_t maxAgeMs);
};

}  // namespace quorvel::halvoren::server
