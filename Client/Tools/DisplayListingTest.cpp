/*
 * Checks DisplayListing's output for a fixed pair of entries: table alignment when a name holds
 * multi-byte characters, the optional extension column, the header-only table, escaping of control
 * characters, and the JSON fields. TwoDisplays builds the entries, and Lines splits output at
 * newlines. ColumnOf finds where text starts on a line, counting characters by the same lead-byte
 * rule the table uses. Positions are therefore compared in characters, not bytes.
 */
#include "DisplayListing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorvel::halvoren::tools {
namespace {

std::vector<DisplayEntry> TwoDisplays() {
  std::vector<DisplayEntry> entries(2);
  // The second entry leaves secondaryName and extension empty, which exercises empty cells.
  entries[0].id = UUID("0badc0de-0000-4000-8000-000000000001");
  entries[0].primaryName = "Lobby";
  entries[0].secondaryName = "Screen 2";
  entries[0].address = 0xC0A80102;
  entries[0].port = 9000;
  entries[0].tag = 42;
  entries[0].extension = "4k";
  entries[1].id = UUID("0badc0de-0000-4000-8000-000000000002");
  entries[1].primaryName = "Salle \xC3\xA9t\xC3\xA9";  // "Salle été": 9 columns, 11 bytes
  entries[1].address = 0x0A000001;
  entries[1].port = 80;
  entries[1].tag = 1;
  return entries;
}

// getline drops the newlines, so a table of N entries yields N + 1 strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Column where the text starts on the line, counted in characters.
size_t ColumnOf(const std::string& line, const std::string& text) {
  const size_t at = line.find(text);
  size_t column = 0;
  // Only non-continuation bytes before the match are counted, so an "é" earlier on the line moves
  // the column by one, not two.
  for (size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

TEST(DisplayListingTest, TableAlignsColumnsByCharactersNotBytes) {
  std::ostringstream out;
  DisplayListing::WriteTable(out, TwoDisplays(), false);
  const auto lines = Lines(out.str());
  // One header line plus one line per entry.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 only matches at the start, so this checks that the line begins with
  // "ID".
  EXPECT_EQ(lines[0].rfind("ID", 0), 0u);
  EXPECT_EQ(lines[0].find("EXTENSION"), std::string::npos);
  const size_t address = ColumnOf(lines[0], "ADDRESS");
  // NAME comes before ADDRESS, and the second row's name is two bytes longer than its width. Byte
  // offsets therefore differ between rows while character columns must match.
  EXPECT_EQ(ColumnOf(lines[1], "192.168.1.2"), address);
  EXPECT_EQ(ColumnOf(lines[2], "10.0.0.1"), address);
  const size_t secondary = ColumnOf(lines[0], "SECONDARY");
  EXPECT_EQ(ColumnOf(lines[1], "Screen 2"), secondary);
  EXPECT_EQ(ColumnOf(lines[2], "10.0.0.1"), address);
  // The PORT column is four wide ("PORT", "9000", "80"), so 9000 is followed by exactly the
  // two-space gap before the tag.
  EXPECT_NE(lines[1].find("9000  42"), std::string::npos) << lines[1];
}

TEST(DisplayListingTest, ExtendedTableHasTheExtensionColumn) {
  std::ostringstream out;
  DisplayListing::WriteTable(out, TwoDisplays(), true);
  const auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 3u);
  const size_t extension = ColumnOf(lines[0], "EXTENSION");
  EXPECT_EQ(ColumnOf(lines[1], "4k"), extension);
}

TEST(DisplayListingTest, EmptyListIsTheHeaderAlone) {
  std::ostringstream out;
  DisplayListing::WriteTable(out, {}, false);
  // Each header word is its own column width, so words are separated by the gap alone, and TAG,
  // being last, has no trailing spaces.
  EXPECT_EQ(out.str(), "ID  NAME  SECONDARY  ADDRESS  PORT  TAG\n");
}

TEST(DisplayListingTest, ControlCharactersCannotBreakTheTable) {
  // Newline and tab become \n and \t, ESC becomes \x1b, and a backslash is doubled so the escapes
  // cannot be confused with text.
  EXPECT_EQ(DisplayListing::Printable("two\nlines\tand \x1b[31mred\\"),
            "two\\nlines\\tand \\x1b[31mred\\\\");
  // Bytes at 0x80 and above are not control characters, so UTF-8 "é" stays as it is.
  EXPECT_EQ(DisplayListing::Printable("caf\xC3\xA9"), "caf\xC3\xA9");
  auto entries = TwoDisplays();
  entries[0].primaryName = "evil\nname";
  std::ostringstream out;
  DisplayListing::WriteTable(out, entries, false);
  // A newline inside a name must not add a line: still one header and two rows.
  EXPECT_EQ(Lines(out.str()).size(), 3u);
}

TEST(DisplayListingTest, JsonCarriesEveryFieldAndSurvivesBytesThatAreNotUtf8) {
  auto entries = TwoDisplays();
  // 0xFF never occurs in valid UTF-8, so Dump must replace it.
  entries[1].secondaryName = "bad \xFF byte";
  const auto document = nlohmann::json::parse(DisplayListing::Dump(DisplayListing::ToJson(entries, true)));
  EXPECT_EQ(document["count"], 2);
  const auto& first = document["displays"][0];
  EXPECT_EQ(first["id"], "0badc0de-0000-4000-8000-000000000001");
  EXPECT_EQ(first["primaryName"], "Lobby");
  EXPECT_EQ(first["secondaryName"], "Screen 2");
  EXPECT_EQ(first["address"], "192.168.1.2");
  EXPECT_EQ(first["port"], 9000);
  EXPECT_EQ(first["tag"], 42);
  EXPECT_EQ(first["extension"], "4k");
  // EF BF BD is the UTF-8 encoding of U+FFFD, the replacement character.
  EXPECT_EQ(document["displays"][1]["secondaryName"], "bad \xEF\xBF\xBD byte");
  const auto plain = DisplayListing::ToJson(TwoDisplays(), false);
  EXPECT_FALSE(plain["displays"][0].contains("extension"));
  // An empty list still gives a count of 0 and an empty array, not null.
  EXPECT_EQ(DisplayListing::ToJson({}, false).dump(), R"({"count":0,"displays":[]})");
}

}  // namespace
}  // namespace quorvel::halvoren::tools
