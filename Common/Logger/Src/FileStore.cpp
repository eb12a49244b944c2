/*
 * Appends formatted log lines to rotating, date-named files under one lock. Each Write first
 * rotates when the open file has grown past the limit, opens a file when none is open, and cleans
 * up old files only after an open; then it writes the line whole. Opening walks forward through
 * sequence numbers, passing names that cannot be opened or are already too large. Cleanup deletes
 * all but the newest seven files of the base name.
 */
#include "FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "Clock.h"
#include "FileWrite.h"
#include "FileCompareName.h"
#include "FileFinder.h"
#include "LogSite.h"
#include "MethodGuard.h"

namespace quorvel {
namespace {

constexpr char kLogSource[] = "Common/Logger/Src/FileStore";
constexpr int kOpenAttempts = 5;
constexpr size_t kFilesKept = 7;

// Today's local date as the date text of file names, "YYYY_MM_DD".
std::string TodayText() {
  const int64_t localMs = NowLocalMs();
  // Divides rounding down, so -1 ms gives second -1 rather than 0.
  const std::time_t seconds = static_cast<std::time_t>(localMs >= 0 ? localMs / 1000 : (localMs - 999) / 1000);
  std::tm fields{};
  gmtime_r(&seconds, &fields);  // the value already counts local time
  return FormatMessage("%d_%02d_%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

std::string WithSeparator(const std::string& folder) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder;
  return folder + "/";
}

int64_t FileSize(int file) {
  struct stat info {};
  return ::fstat(file, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Opens for appending, creating the file when missing. Non-blocking open, and anything but a
// regular file refused, so that a pipe or device planted under the name cannot stall logging.
int OpenForAppend(const std::string& path) {
  const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (file < 0) return -1;
  struct stat info {};
  if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(file);
    return -1;
  }
  return file;
}

std::string FormatLine(uint32_t level, const std::string& sourceFile, const std::string& function,
                       uint32_t threadId, int32_t line, const std::string& text) {
  std::string formatted = FormatLogTimestamp(NowLocalMs());
  formatted.reserve(formatted.size() + function.size() + text.size() + sourceFile.size() + 48);
  formatted += '\t';
  // Thread ids above 2147483647 print as negative numbers.
  formatted += std::to_string(static_cast<int32_t>(threadId));
  formatted += '\t';
  formatted += LevelDisplayName(level);
  formatted += '\t';
  formatted += function;
  formatted += '\t';
  formatted += text;
  formatted += '\t';
  formatted += sourceFile;
  formatted += '\t';
  formatted += std::to_string(line);
  formatted += "\r\n";
  return formatted;
}

}  // namespace

FileStore::FileStore(const std::string& baseName, const std::string& folder, uint32_t maxSize,
                     uint32_t noSizeLimit)
    : baseName_(baseName), folder_(WithSeparator(folder)), maxSize_(maxSize), noSizeLimit_(noSizeLimit) {
  const std::string today = TodayText();
  FileFinder finder;
  finder.Find(folder_, ".log");
  for (const FileEntry& entry : finder.entries()) {
    const FileCompareName::Parts parts = FileCompareName::Split(entry.name);
    // Files from other days do not raise the number, so a restart on a new day begins again at 00.
    if (parts.prefix == baseName_ && parts.date == today && parts.number > sequence_) {
      sequence_ = parts.number;
    }
  }
}

FileStore::~FileStore() { CloseFile(); }

void FileStore::Write(uint32_t level, const std::string& sourceFile, const std::string& function,
                      int64_t /*localTimeMs*/, uint32_t threadId, int32_t line, const std::string& text) {
  try {
    CriticalSectionGuard guard(lock_);
    // The size is checked before writing, so a file may pass the limit by one line. With 77-byte
    // lines and a limit of 100, the second line brings the file to 154 bytes and the third line
    // starts file 01.
    if (file_ >= 0 && noSizeLimit_ == 0 && FileSize(file_) > static_cast<int64_t>(maxSize_)) {
      CloseFile();
      ++sequence_;
      OpenNextFile();
      CleanUp();
    }
    // Reached on the first line and after any failed open, so a folder that later becomes writable
    // starts receiving lines again.
    if (file_ < 0) {
      OpenNextFile();
      CleanUp();
    }
    if (file_ >= 0) WriteWhole(file_, FormatLine(level, sourceFile, function, threadId, line, text));
  } catch (...) {
    // A line that cannot be formatted (out of memory) is lost; logging never fails its caller.
  }
}

uint32_t FileStore::SequenceNumber() {
  CriticalSectionGuard guard(lock_);
  return sequence_;
}

std::string FileStore::CurrentPath() {
  CriticalSectionGuard guard(lock_);
  return file_ >= 0 ? folder_ + currentName_ : std::string();
}

std::string FileStore::PathFor(uint32_t number) const {
  // The date is read on each call, so a file opened on a new day carries the new date while the
  // sequence continues from where it was. %02u pads to two digits but writes 100 in full.
  return FormatMessage("%s%s_%s_%02u.log", folder_.c_str(), baseName_.c_str(), TodayText().c_str(), number);
}

void FileStore::OpenNextFile() {
  // Each failed attempt, or a file already past the limit, moves on to the next number. After five
  // misses no file is open and sequence_ has advanced by five.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const std::string path = PathFor(sequence_);
    const int file = OpenForAppend(path);
    if (file >= 0 && (noSizeLimit_ != 0 || FileSize(file) <= static_cast<int64_t>(maxSize_))) {
      file_ = file;
      currentName_ = path.substr(folder_.size());
      return;
    }
    if (file >= 0) ::close(file);
    ++sequence_;
  }
}

void FileStore::CleanUp() {
  FileFinder finder;
  finder.Find(folder_, ".log");
  // Only this store's own files count: another base name that merely starts with ours is not
  // ours to delete.
  std::vector<std::string> own;
  // The finder's list is in FileCompareName order, so own runs oldest first and its last seven
  // entries are the newest.
  for (const FileEntry& entry : finder.entries()) {
    if (FileCompareName::Split(entry.name).prefix == baseName_) own.push_back(entry.name);
  }
  if (own.size() <= kFilesKept) return;

  const std::string today = TodayText();
  const size_t oldest = own.size() - kFilesKept;
  for (size_t index = 0; index < own.size(); ++index) {
    const bool tooOld = index < oldest;
    // Among the seven kept, a date text that sorts byte-wise after today's is removed too,
    // including one that merely extends today's text. With nine own files, indices 0 and 1 are the
    // too-old ones.
    const bool future = !tooOld && FileCompareName::Split(own[index]).date > today;
    // The file being written is never deleted under the writer, whatever its name sorts as.
    if ((tooOld || future) && own[index] != currentName_) ::unlink((folder_ + own[index]).c_str());
  }
}

void FileStore::CloseFile() {
  if (file_ < 0) return;
  ::close(file_);
  file_ = -1;
  currentName_.clear();
}

Result CreateFileStore(const std::string& baseName, const std::string& folder, uint32_t maxSize,
                       uint32_t noSizeLimit, RefPtr<ILogStore>& store) {
  QUORVEL_METHOD("quorvel::CreateFileStore");
  return QGUARD([&]() -> Result {
    store = RefPtr<ILogStore>(new FileStore(baseName, folder, maxSize, noSizeLimit));
    return QRESULT_ONLY(S_OK);
  });
}

}  // namespace quorvel
