/*
 * Parses log file names into prefix, date text and number, and orders them by those three in turn.
 */
#include "FileCompareName.h"

#include <limits>
#include <tuple>

namespace quorvel {
namespace {

uint32_t LeadingNumber(const std::string& text, size_t from) {
  uint64_t value = 0;
  // Reading stops at the first non-digit, so "05.log" gives 5 and "_.log" gives 0. Once the value
  // passes 32 bits, the clamp is returned at once.
  for (size_t at = from; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

FileCompareName::Parts FileCompareName::Split(const std::string& name) {
  size_t underscores[4] = {};
  size_t found = 0;
  for (size_t at = name.size(); at > 0 && found < 4; --at) {
    // Scanning from the end, underscores[0] is the last "_" and underscores[3] the fourth from
    // last. In "My_Service_2026_01_02_100.log" these bound the date text, which leaves
    // "My_Service" as the prefix.
    if (name[at - 1] == '_') underscores[found++] = at - 1;
  }
  if (found < 4) return {};
  const size_t last = underscores[0];
  const size_t fourth = underscores[3];
  return Parts{name.substr(0, fourth), name.substr(fourth + 1, last - fourth - 1),
               LeadingNumber(name, last + 1)};
}

bool FileCompareName::operator()(const std::string& left, const std::string& right) const {
  const Parts a = Split(left);
  const Parts b = Split(right);
  return std::tie(a.prefix, a.date, a.number) < std::tie(b.prefix, b.date, b.number);
}

}  // namespace quorvel
