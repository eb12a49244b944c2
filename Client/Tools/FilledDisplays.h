#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DirectoryClient.h"
#include "Uuid.h"

namespace quorvel::halvoren::tools {

// The displays an enumeration load fills in, and the check of an enumeration against them,
// at one byte per display: the i-th display's id and fields follow from i, so that ten
// million displays can be checked without keeping ten million entries.
//
// The ids of one set share 96 bits drawn at random when it is made (sets of two runs do not
// meet in the table) and carry the index in their first 32 bits, multiplied by an odd
// constant: an id gives its index back through the inverse multiplier, and the displays
// spread over the directory's key order as the ids of many hosts do, instead of arriving in
// increasing order, which would show the directory's key order at its best.
//
// Thread-safety: Id and Write only read the object and may run on any number of threads;
// Check changes it and runs on one thread at a time.
class FilledDisplays {
 public:
  // What Check keeps per display.
  static constexpr uint64_t kBytesPerDisplay = 1;

  // count displays whose ids share random bits.
  explicit FilledDisplays(uint32_t count);
  // count displays whose ids share the last 96 bits of base (tests choose them).
  FilledDisplays(uint32_t count, const UUID& base);

  uint32_t count() const { return static_cast<uint32_t>(arrivals_.size()); }

  UUID Id(uint32_t index) const;
  // The index of a display of this set, nothing for any other id.
  std::optional<uint32_t> IndexOf(const UUID& id) const;
  // The display at index, written over entry (whose strings keep their storage, so that a
  // loop that reuses one entry allocates nothing after the first).
  void Write(uint32_t index, client::DisplayEntry& entry) const;

  struct Findings {
    uint64_t problems = 0;  // displays of the set absent, more than once or changed
    uint64_t others = 0;    // entries that are not of the set
    std::string firstProblem;  // of the display with the lowest index
  };
  // Whether every display of the set arrived exactly once, unchanged (the extension compared
  // only when extended).
  Findings Check(const std::vector<client::DisplayEntry>& entries, bool extended);

 private:
  const UUID base_;
  // Per display, for the enumeration being checked: how many times it arrived (counting
  // stops at 127) and whether it arrived changed.
  std::vector<uint8_t> arrivals_;
};

}  // namespace quorvel::halvoren::tools
