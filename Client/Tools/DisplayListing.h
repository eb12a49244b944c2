#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DisplayEntry.h"

namespace quorvel::halvoren::tools {

using server::DisplayEntry;

// How vdsctl shows the displays of an enumeration. Names come from display hosts and may hold
// anything: the table shows control characters as escapes (\n, \x1b) so that one entry
// stays one line, and JSON replaces bytes that are not UTF-8 with U+FFFD instead of failing.
// Stateless; thread-safe.
class DisplayListing {
 public:
  // An aligned table with a header line: id, primary and secondary name, address, port, tag
  // and, for extended entries, the extension. The directory sends no update time, so
  // there is no age column.
  static void WriteTable(std::ostream& out, const std::vector<DisplayEntry>& entries,
                         bool extended);

  // {"count": N, "displays": [{"id", "primaryName", "secondaryName", "address", "port",
  // "tag"[, "extension"]}, ...]}; addresses as dotted text.
  static nlohmann::json ToJson(const std::vector<DisplayEntry>& entries, bool extended);

  // One JSON document, indented, ending in a newline.
  static std::string Dump(const nlohmann::json& document);

  // The text with control characters escaped (see above); other bytes are kept.
  static std::string Printable(const std::string& text);
};

}  // namespace quorvel::halvoren::tools
