/*
 * Builds and writes log lines for logging sites: a LogSite takes the process logger and asks it
 * once whether its level and detail are wanted, then LogMessage and the result loggers format
 * printf-style text with FormatMessageV and pass it, with time, thread and location, to the
 * logger's Log. The result loggers pick their level from the code's success or failure, not from
 * the site. Each entry point catches every exception so logging cannot fail its caller.
 */
#include "LogSite.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "Clock.h"

namespace quorvel {
namespace {

void Emit(const LogSite& site, uint32_t level, const std::string& text) {
  site.logger().Log(level, site.source(), site.function(), NowLocalMs(), CurrentThreadId(),
                    site.line(), text);
}

// The level a result line is written at: Severe with the site's detail for a failure,
// Spew with detail 3 otherwise. Zero when that line is not wanted.
uint32_t ResultLevel(const LogSite& site, Result result) {
  const bool failed = Failed(result);
  const uint32_t level = failed ? LevelSevere : LevelSpew;
  bool enabled = false;
  site.logger().IsEnabled(level, failed ? site.detail() : 3, enabled);
  return enabled ? level : 0;
}

void EmitResult(const LogSite& site, uint32_t level, Result result, const std::string& message) {
  Emit(site, level,
       FormatMessage("RETURN Result: 0x%x - ", static_cast<uint32_t>(result)) + message);
}

}  // namespace

LogSite::LogSite(uint32_t level, uint32_t detail, const char* source, int32_t line,
                 const char* function)
    : logger_(GetLogger()), level_(level), detail_(detail), source_(source), line_(line),
      function_(function) {
  // enabled_ is decided once here; later changes to the logger's filter don't reach an existing
  // site.
  logger_->IsEnabled(level, detail, enabled_);
}

std::string FormatMessageV(const char* format, va_list arguments) {
  if (format == nullptr) return {};
  va_list measuring;
  va_copy(measuring, arguments);
  // A null buffer of size 0 only measures; the copy is used because this pass consumes the list,
  // which the real write still needs.
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  // A zero or negative length, from empty output or a format error, gives empty text.
  if (length <= 0) return {};
  // One extra byte for the terminator vsnprintf writes.
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  if (std::vsnprintf(buffer.data(), buffer.size(), format, arguments) != length) return {};
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string FormatMessage(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatMessageV(format, arguments);
  va_end(arguments);
  return text;
}

void LogMessage(const LogSite& site, const char* format, ...) {
  if (!site.enabled()) return;
  try {
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatMessageV(format, arguments);
    va_end(arguments);
    Emit(site, site.level(), text);
  } catch (...) {
    // Logging never fails its caller.
  }
}

Result LogResult(const LogSite& site, Result result, const char* format, ...) {
  try {
    const uint32_t level = ResultLevel(site, result);
    // Returning before va_start skips formatting the message when its line isn't wanted; the code
    // still comes back unchanged.
    if (level == 0) return result;
    va_list arguments;
    va_start(arguments, format);
    std::string message = FormatMessageV(format, arguments);
    va_end(arguments);
    EmitResult(site, level, result, message);
  } catch (...) {
    // Logging never fails its caller.
  }
  return result;
}

Result LogResultOnly(const LogSite& site, Result result) {
  try {
    const uint32_t level = ResultLevel(site, result);
    if (level != 0) EmitResult(site, level, result, {});
  } catch (...) {
    // Logging never fails its caller.
  }
  return result;
}

}  // namespace quorvel
