#pragma once

#include <cstdint>
#include <string>

#include "CriticalSection.h"
#include "Logger.h"
#include "Result.h"

namespace quorvel {

// The log store that writes lines to text files in one folder, named
// "<base>_<YYYY>_<MM>_<DD>_<NN>.log" after the local date on which each file is opened and a
// sequence number. A file that has grown past the size limit is replaced by the next number,
// and of the files of this base name only the seven newest are kept.
//
// Each line is "<MM/DD/YYYY HH:MM:SS.mmm>\t<thread>\t<level>\t<function>\t<text>\t<source>\t<line>"
// ending in CR LF, stamped with the local time at which it is formatted.
//
// Thread-safe: Write may be called from any thread; each line is written whole, in one piece,
// under the store's lock. A folder that cannot be created or written loses lines silently;
// Write never fails its caller and never waits for anything but the lock and the file system.
class FileStore : public ILogStore, public IRefCountImpl {
 public:
  // No file is opened yet. The sequence number starts at the largest number among today's
  // files of this base name already in the folder, so a restart appends to the day's last file.
  // A folder ending in neither "/" nor "\" gets "/" appended.
  FileStore(const std::string& baseName, const std::string& folder, uint32_t maxSize,
            uint32_t noSizeLimit);

  void Write(uint32_t level, const std::string& sourceFile, const std::string& function,
             int64_t localTimeMs, uint32_t threadId, int32_t line, const std::string& text) override;

  const std::string& folder() const { return folder_; }
  // The number of the current file (or of the next one to open).
  uint32_t SequenceNumber();
  // The full path of the open file; empty while none is open.
  std::string CurrentPath();

 private:
  ~FileStore() override;

  // Both run under lock_.
  void OpenNextFile();
  void CleanUp();
  void CloseFile();
  std::string PathFor(uint32_t number) const;

  const std::string baseName_;
  const std::string folder_;
  const uint32_t maxSize_;
  const uint32_t noSizeLimit_;

  CriticalSection lock_;
  uint32_t sequence_ = 0;    // guarded by lock_
  int file_ = -1;            // guarded by lock_
  std::string currentName_;  // guarded by lock_; the open file's name, without the folder
};

// Makes a file store (see FileStore) with its count at 1 for the caller. Always S_OK.
Result CreateFileStore(const std::string& baseName, const std::string& folder, uint32_t maxSize,
                       uint32_t noSizeLimit, RefPtr<ILogStore>& store);

}  // namespace quorvel
