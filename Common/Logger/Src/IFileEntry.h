#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// One regular file found in a folder listing.
struct FileEntry {
  std::string name;    // the file's name, without its folder
  std::string folder;  // the folder as it was given to the listing
  uint64_t size = 0;
  int64_t lastWriteMs = 0;  // milliseconds since 1970-01-01 00:00 UTC
};

// Receives the entries of a folder listing, one call per entry, on the listing's thread.
class IFileEntry {
 public:
  virtual ~IFileEntry() = default;
  virtual void OnFile(const FileEntry& entry) = 0;
  // A sub-folder (never "." or ".."); it is reported, not entered.
  virtual void OnDirectory(const std::string& folder, const std::string& name) = 0;
};

}  // namespace quorvel
