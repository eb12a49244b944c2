#pragma once

#include <set>
#include <string>

#include "FileCompareName.h"
#include "IFileEntry.h"

namespace quorvel {

// Collects the regular files of one folder whose names end in an extension, in
// FileCompareName order. Not thread-safe; use one finder per listing.
class FileFinder : public IFileEntry {
 public:
  using Entries = std::set<FileEntry, FileCompareName>;

  // Lists the folder (not its sub-folders) for names whose lower-case form ends in the
  // extension (given in lower case, e.g. ".log"), replacing what an earlier call found.
  // False when the folder cannot be read; the list is then empty.
  bool Find(const std::string& folder, const std::string& extension);

  const Entries& entries() const { return entries_; }

  void OnFile(const FileEntry& entry) override;
  void OnDirectory(const std::string& folder, const std::string& name) override;

 private:
  std::string extension_;
  Entries entries_;
};

}  // namespace quorvel
