#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "Logger.h"
#include "Result.h"

namespace quorvel {

// Where a method lives, for its log lines and crash-log lines: the fully qualified method
// name, the source path (e.g. "Common/Rpc/Src/Rpc") and the method's own line.
struct CodeLocation {
  const char* function;
  const char* source;
  int32_t line;
};

// One logging statement's site: knows where it is and whether its line is wanted.
class LogSite {
 public:
  LogSite(uint32_t level, uint32_t detail, const char* source, int32_t line, const char* function);
  LogSite(uint32_t level, uint32_t detail, const CodeLocation& where, int32_t line)
      : LogSite(level, detail, where.source, line, where.function) {}

  uint32_t level() const { return level_; }
  uint32_t detail() const { return detail_; }
  const char* source() const { return source_; }
  int32_t line() const { return line_; }
  const char* function() const { return function_; }
  bool enabled() const { return enabled_; }
  ILogger& logger() const { return *logger_; }

 private:
  RefPtr<ILogger> logger_;
  uint32_t level_;
  uint32_t detail_;
  const char* source_;
  int32_t line_;
  const char* function_;
  bool enabled_ = false;
};

// printf-style formatting without a length limit; empty on any failure.
std::string FormatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatMessageV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Logs the formatted text if the site is enabled. Never throws.
void LogMessage(const LogSite& site, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs "RETURN Result: 0x<hex> - <message>" at Severe (site's detail) for a negative code,
// at Spew with detail 3 otherwise; returns the code unchanged.
Result LogResult(const LogSite& site, Result result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
Result LogResultOnly(const LogSite& site, Result result);

// Whether the result line of a QRESULT site would be written (see LogResult).
inline bool IsResultLineWanted(Result result) {
  return Failed(result) ? IsLogLineWanted(LevelSevere, 0) : IsLogLineWanted(LevelSpew, 3);
}

}  // namespace quorvel

// Names the current method for the logging macros below. Each source file defines
// `kLogSource`, its source path, in an unnamed namespace.
#define QUORVEL_METHOD(name) const ::quorvel::CodeLocation qMethod{name, kLogSource, __LINE__}

// A line that is not wanted neither builds its site nor evaluates its arguments.
#define QLOG(level, detail, ...)                                                            \
  do {                                                                                      \
    if (::quorvel::IsLogLineWanted((level), (detail))) {                                    \
      ::quorvel::LogMessage(::quorvel::LogSite((level), (detail), qMethod, __LINE__),       \
                            __VA_ARGS__);                                                   \
    }                                                                                       \
  } while (false)
#define QLOG_SEVERE(...) QLOG(::quorvel::LevelSevere, 0, __VA_ARGS__)
#define QLOG_WARNING(...) QLOG(::quorvel::LevelWarning, 0, __VA_ARGS__)
#define QLOG_INFO(...) QLOG(::quorvel::LevelInformation, 0, __VA_ARGS__)
#define QLOG_SPEW(detail, ...) QLOG(::quorvel::LevelSpew, (detail), __VA_ARGS__)

// The code is evaluated once; the message's arguments only when its line is wanted.
#define QRESULT(code, ...)                                                                   \
  ([&](::quorvel::Result qResultCode) -> ::quorvel::Result {                                 \
    if (!::quorvel::IsResultLineWanted(qResultCode)) return qResultCode;                     \
    return ::quorvel::LogResult(::quorvel::LogSite(::quorvel::LevelSevere, 0, qMethod, __LINE__), \
                                qResultCode, __VA_ARGS__);                                   \
  }(code))
#define QRESULT_ONLY(code)                                                                   \
  ([&](::quorvel::Result qResultCode) -> ::quorvel::Result {                                 \
    if (!::quorvel::IsResultLineWanted(qResultCode)) return qResultCode;                     \
    return ::quorvel::LogResultOnly(                                                         \
        ::quorvel::LogSite(::quorvel::LevelSevere, 0, qMethod, __LINE__), qResultCode);      \
  }(code))
