/*
 * Turns enumerated display entries into either an aligned text table or a JSON document. For the
 * table, each entry becomes a row of strings, with its texts escaped by Printable. Column widths
 * are the widest cell, counted in UTF-8 characters, and every cell but the last is padded to that
 * width plus a two-space gap. ToJson builds the count and the array of display objects. Dump
 * serializes that document with two-space indents, replacing bytes that are not valid UTF-8
 * instead of failing.
 */
#include "DisplayListing.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "Ipv4Address.h"

namespace quorvel::halvoren::tools {
namespace {

constexpr size_t kColumnGap = 2;

// Width on a terminal, counting each UTF-8 sequence once (wide characters are rare in
// display names and are not measured).
size_t DisplayWidth(const std::string& text) {
  size_t width = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only ASCII and lead bytes count: "é" (C3
    // A9) adds 1, and "Salle été" measures 9 for its 11 bytes.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

// Cell order matches the header built in WriteTable, and the extension cell is appended last only
// when extended, so header and rows keep the same column count.
std::vector<std::string> Row(const DisplayEntry& entry, bool extended) {
  std::vector<std::string> row = {entry.id.ToString(),
                                  DisplayListing::Printable(entry.primaryName),
                                  DisplayListing::Printable(entry.secondaryName),
                                  client::FormatIpv4(entry.address),
                                  std::to_string(entry.port),
                                  std::to_string(entry.tag)};
  if (extended) row.push_back(DisplayListing::Printable(entry.extension));
  return row;
}

}  // namespace

std::string DisplayListing::Printable(const std::string& text) {
  std::string shown;
  // Escapes only lengthen the text, so the input size is a lower bound for the result.
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      // ESC (0x1B) becomes the four characters \x1b; eight bytes hold them and the terminator with
      // room to spare.
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      shown += escaped.data();
    } else {
      // Bytes from 0x80 up land here, so UTF-8 sequences pass through unchanged.
      shown += c;
    }
  }
  return shown;
}

void DisplayListing::WriteTable(std::ostream& out, const std::vector<DisplayEntry>& entries,
                                bool extended) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "NAME", "SECONDARY", "ADDRESS", "PORT", "TAG"});
  if (extended) rows.front().push_back("EXTENSION");
  for (const DisplayEntry& entry : entries) rows.push_back(Row(entry, extended));

  // Sized from the header, since every row has exactly the header's column count.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], DisplayWidth(row[column]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t column = 0; column < row.size(); ++column) {
      line += row[column];
      // The last column gets no padding, so no line ends in spaces.
      if (column + 1 < row.size()) {
        // This cannot underflow, because widths[column] is the maximum over all rows, including
        // this one. With no entries, "ID" is its own width and gets just the two-space gap.
        line.append(widths[column] - DisplayWidth(row[column]) + kColumnGap, ' ');
      }
    }
    out << line << '\n';
  }
}

nlohmann::json DisplayListing::ToJson(const std::vector<DisplayEntry>& entries, bool extended) {
  nlohmann::json displays = nlohmann::json::array();
  for (const DisplayEntry& entry : entries) {
    nlohmann::json display = {{"id", entry.id.ToString()},
                              {"primaryName", entry.primaryName},
                              {"secondaryName", entry.secondaryName},
                              {"address", client::FormatIpv4(entry.address)},
                              {"port", entry.port},
                              {"tag", entry.tag}};
    if (extended) display["extension"] = entry.extension;
    displays.push_back(std::move(display));
  }
  // count is taken from the input, so it always equals the length of the displays array.
  return {{"count", entries.size()}, {"displays", std::move(displays)}};
}

std::string DisplayListing::Dump(const nlohmann::json& document) {
  // Indent 2 and ensure_ascii false keep non-ASCII UTF-8 as it is; the replace handler writes
  // U+FFFD for invalid bytes where dump would otherwise throw.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace quorvel::halvoren::tools
