#pragma once

#include <exception>
#include <stdexcept>
#include <utility>

#include "LogSite.h"

namespace quorvel {

// Appends one line for an exception that escapes a guarded method to CrashLog.txt in the
// data folder. Never throws.
void RecordRuntimeError(const CodeLocation& where, const std::runtime_error& error) noexcept;
void RecordStdException(const CodeLocation& where, const std::exception& error) noexcept;
void RecordUnknownException(const CodeLocation& where) noexcept;

// Formats a local time in milliseconds as the log timestamp "MM/DD/YYYY HH:MM:SS.mmm".
std::string FormatLogTimestamp(int64_t localTimeMs);

// Runs the body of a public method. An exception that leaves the body is recorded in the
// crash log and re-thrown unchanged, so one exception passing through several guarded
// methods leaves one line per method.
template <class Body>
decltype(auto) Guarded(const CodeLocation& where, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::runtime_error& error) {
    RecordRuntimeError(where, error);
    throw;
  } catch (const std::exception& error) {
    RecordStdException(where, error);
    throw;
  } catch (...) {
    RecordUnknownException(where);
    throw;
  }
}

}  // namespace quorvel

// Wraps a method body: `QUORVEL_METHOD("quorvel::X::Y"); return QGUARD([&] { ... });`
#define QGUARD(...) ::quorvel::Guarded(qMethod, __VA_ARGS__)
