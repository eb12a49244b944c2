/*
 * Filters a single-folder listing by extension. Entries arrive through the sink callbacks and are
 * kept in a set ordered by FileCompareName.
 */
#include "FileFinder.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "Directory.h"

namespace quorvel {
namespace {

bool EndsInLowerCase(const std::string& name, const std::string& extension) {
  if (name.size() < extension.size()) return false;
  // Only the name is lowered, so an extension given with capitals never matches.
  return std::equal(extension.begin(), extension.end(), name.end() - static_cast<std::ptrdiff_t>(extension.size()),
                    [](char wanted, char actual) {
                      return wanted == static_cast<char>(std::tolower(static_cast<unsigned char>(actual)));
                    });
}

}  // namespace

bool FileFinder::Find(const std::string& folder, const std::string& extension) {
  extension_ = extension;
  // Clearing before listing keeps a failed call from returning the previous folder's entries.
  entries_.clear();
  return Directory::List(folder, *this);
}

void FileFinder::OnFile(const FileEntry& entry) {
  if (EndsInLowerCase(entry.name, extension_)) entries_.insert(entry);
}

void FileFinder::OnDirectory(const std::string& /*folder*/, const std::string& /*name*/) {}

}  // namespace quorvel
