#pragma once

#include <string>

#include "IFileEntry.h"

namespace quorvel {

// Lists one folder without entering its sub-folders.
class Directory {
 public:
  // Reports every regular file and sub-folder directly in the folder to the sink; other kinds
  // of entries (links, devices, pipes) are skipped. False when the folder cannot be read.
  static bool List(const std::string& folder, IFileEntry& sink);
};

}  // namespace quorvel
