/*
 * Reads one folder's entries and stats each one relative to the open folder, without following
 * links. Sub-folders and regular files are reported to the sink as they are read.
 */
#include "Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace quorvel {
namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

int64_t ModifiedMs(const struct stat& info) {
  // Whole seconds plus milliseconds with the rest cut off: 1700000000 s and 250000000 ns give
  // 1700000000250.
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

}  // namespace

bool Directory::List(const std::string& folder, IFileEntry& sink) {
  // The deleter closes the stream on every return; a null result from opendir is never passed to
  // it.
  const std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
  if (!directory) return false;
  const int descriptor = ::dirfd(directory.get());
  while (const dirent* item = ::readdir(directory.get())) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    // Links are not followed: a listing reports what is in this folder, nothing elsewhere.
    struct stat info {};
    // An entry that vanishes or cannot be stat'ed after readdir is skipped; it does not end the
    // listing.
    if (::fstatat(descriptor, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      sink.OnDirectory(folder, item->d_name);
    } else if (S_ISREG(info.st_mode)) {
      sink.OnFile(FileEntry{item->d_name, folder, static_cast<uint64_t>(info.st_size), ModifiedMs(info)});
    }
  }
  return true;
}

}  // namespace quorvel
