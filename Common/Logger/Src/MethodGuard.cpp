/*
 * Writes the crash-log lines that Guarded produces when an exception escapes a guarded method, and
 * formats log timestamps. Each record opens CrashLog.txt in the data folder for appending, writes
 * one CRLF-terminated line, and FileCloser closes the file at the end of the scope, so no handle
 * is kept between records. A standard exception gets a local-time line with the exception kind and
 * its what() text. Any other exception gets a tab-separated CRASH DUMP line with a millisecond
 * timestamp, the thread id and the function. Every failure while recording is swallowed, so the
 * guard's rethrow is never replaced by another exception.
 */
#include "MethodGuard.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "Clock.h"
#include "DataFolder.h"

namespace quorvel {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using CrashFile = std::unique_ptr<FILE, FileCloser>;

// Empty names give the Quorvel folder under PROGRAMDATA, which is where the MethodGuardTest
// fixture reads the file. Binary append mode writes the \r\n endings exactly as given.
CrashFile OpenCrashLog() {
  const std::string path = GetDataFolderPath("", "", "", true, false) + "/CrashLog.txt";
  return CrashFile(std::fopen(path.c_str(), "ab"));
}

// localtime_r fills a caller-owned tm, so guards on several threads do not share the library's
// static result.
std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[512] = {};
  // The C library's own date and time form, as the crash log has always shown it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
  std::strftime(text, sizeof text, "%c", &local);
#pragma GCC diagnostic pop
  return text;
}

// The try catches allocation failures from building the path or the time text; an exception
// leaving this noexcept function would terminate the program.
void RecordStandard(const char* kind, const CodeLocation& where, const char* what) noexcept {
  try {
    CrashFile file = OpenCrashLog();
    if (!file) return;
    std::fprintf(file.get(), "%s: %s: %s, File: %s Line#:%d\r\n", LocalTimeText().c_str(), kind,
                 what, where.source, where.line);
  } catch (...) {
    // The line is lost; the exception still propagates from the guard.
  }
}

}  // namespace

// Splits the milliseconds into whole seconds, rounded toward negative infinity, and a remainder
// from 0 to 999. It then formats the seconds as UTC fields: the value is already a local clock
// reading, so no time zone is applied a second time.
std::string FormatLogTimestamp(int64_t localTimeMs) {
  // Floor division. For -1, seconds is (-1 - 999) / 1000 = -1 and milliseconds is -1 - (-1000) =
  // 999. Plain division would give 0 and -1.
  const int64_t seconds = localTimeMs >= 0 ? localTimeMs / 1000 : (localTimeMs - 999) / 1000;
  const int milliseconds = static_cast<int>(localTimeMs - seconds * 1000);
  const std::time_t asTime = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&asTime, &fields);
  char text[64] = {};
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d.%03d", fields.tm_mon + 1,
                fields.tm_mday, fields.tm_year + 1900, fields.tm_hour, fields.tm_min,
                fields.tm_sec, milliseconds);
  return text;
}

void RecordRuntimeError(const CodeLocation& where, const std::runtime_error& error) noexcept {
  RecordStandard("Std runtime error", where, error.what());
}

void RecordStdException(const CodeLocation& where, const std::exception& error) noexcept {
  RecordStandard("Std Exception", where, error.what());
}

// The timestamp is built once, so a second line written by the inner catch carries the same time.
// That second line has a fixed placeholder in place of CATCH.
void RecordUnknownException(const CodeLocation& where) noexcept {
  try {
    CrashFile file = OpenCrashLog();
    if (!file) return;
    const std::string timestamp = FormatLogTimestamp(NowLocalMs());
    try {
      std::fprintf(file.get(), "%s\t%d\tCRASH DUMP\t%s\t%s\t%s\t%d\r\n", timestamp.c_str(),
                   static_cast<int>(CurrentThreadId()), where.function, "CATCH", where.source,
                   where.line);
    } catch (...) {
      std::fprintf(file.get(),
                   "%s\t%d\tCRASH DUMP\t%s\t<bad user message - please check the caller>\t%s\t%d\r\n",
                   timestamp.c_str(), static_cast<int>(CurrentThreadId()), where.function,
                   where.source, where.line);
    }
  } catch (...) {
    // The line is lost; the exception still propagates from the guard.
  }
}

}  // namespace quorvel
