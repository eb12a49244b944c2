#pragma once

#include <cstdint>
#include <string>

#include "IFileEntry.h"

namespace quorvel {

// Orders log file names "<prefix>_<YYYY>_<MM>_<DD>_<NN>.log": by prefix, then by date text
// (both byte-wise), then by number as a number, so that number 100 of a day comes after 99.
// Names that split into equal parts compare equal.
struct FileCompareName {
  struct Parts {
    std::string prefix;  // the base name
    std::string date;    // e.g. "2026_12_06"
    uint32_t number = 0;
  };

  // Splits at the fourth "_" from the end: the prefix before it, the date text up to the last
  // "_", then the decimal number up to the extension. A name with fewer than four "_" has an
  // empty prefix and date and number 0. A number too large for 32 bits reads as the largest.
  static Parts Split(const std::string& name);

  bool operator()(const std::string& left, const std::string& right) const;
  bool operator()(const FileEntry& left, const FileEntry& right) const {
    return (*this)(left.name, right.name);
  }
};

}  // namespace quorvel
