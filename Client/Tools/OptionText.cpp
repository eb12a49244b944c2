/*
 * Checks option values given as text against strict forms. On refusal it builds one error sentence
 * through Quoted, which names the option and repeats the text. Each parser writes its output only
 * on success and returns false otherwise. AllDigits guards every strtoull call, so signs, blanks
 * and hex are refused before any conversion. ParseKeepAliveOption reuses ParseWholeOption for both
 * halves and replaces its message with its own.
 */
#include "OptionText.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "Ipv4Address.h"

namespace quorvel::halvoren::tools {
namespace {

std::string Quoted(const std::string& option, const std::string& text) {
  return option + ": '" + text + "'";
}

bool AllDigits(const std::string& text) {
  // Twenty digits is the length of the largest uint64_t, so longer text is refused outright.
  // Twenty-digit text above that range still reaches strtoull and is caught by ERANGE or by the
  // caller's range check.
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool ParseUuidOption(const std::string& option, const std::string& text, UUID& id,
                     std::string& error) {
  // The pattern is static, so it is compiled once. regex_match needs the whole text to match, so a
  // leading blank or a 13th digit in the last group is refused.
  static const std::regex form(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  if (!std::regex_match(text, form)) {
    error = Quoted(option, text) +
            " is not a UUID (expected the form 0badc0de-0000-4000-8000-000000000001)";
    return false;
  }
  id = UUID(text);
  return true;
}

bool ParseIpv4Option(const std::string& option, const std::string& text, uint32_t& address,
                     std::string& error) {
  if (client::ParseIpv4(text, address)) return true;
  error = Quoted(option, text) + " is not an IPv4 address (expected A.B.C.D, each part 0 to 255)";
  return false;
}

bool ParsePortOption(const std::string& option, const std::string& text, uint16_t& port,
                     std::string& error) {
  uint64_t value = 0;
  // The assignment runs only when AllDigits passed. Text that overflows strtoull comes back as
  // ULLONG_MAX and fails the 65535 check.
  if (!AllDigits(text) || (value = std::strtoull(text.c_str(), nullptr, 10)) < 1 ||
      value > 65535) {
    error = Quoted(option, text) + " is not a port number (1 to 65535)";
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParseWholeOption(const std::string& option, const std::string& text, const char* what,
                      uint64_t minimum, uint64_t maximum, uint64_t& value, std::string& error) {
  // errno is cleared first because strtoull sets it only on overflow. This matters when maximum is
  // UINT64_MAX: the ULLONG_MAX that strtoull returns for "18446744073709551616" would pass the
  // range check alone.
  errno = 0;
  const uint64_t number = AllDigits(text) ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!AllDigits(text) || errno == ERANGE || number < minimum || number > maximum) {
    error = Quoted(option, text) + " is not " + what + " (a whole number from " +
            std::to_string(minimum) + " to " + std::to_string(maximum) + ")";
    return false;
  }
  value = number;
  return true;
}

bool ParseSecondsOption(const std::string& option, const std::string& text,
                        uint32_t maximumSeconds, uint32_t& milliseconds, std::string& error) {
  // The form allows up to 9 whole digits and 6 decimals, or a leading point (".25"). No sign,
  // exponent or unit is allowed, so "1e3" and "5s" fail here, become -1 and are refused below.
  static const std::regex form("[0-9]{1,9}(\\.[0-9]{1,6})?|\\.[0-9]{1,6}");
  const double seconds = std::regex_match(text, form) ? std::strtod(text.c_str(), nullptr) : -1;
  // The test is written as !(seconds > 0) so that zero and the -1 marker both fail.
  if (!(seconds > 0) || seconds > maximumSeconds) {
    error = Quoted(option, text) + " is not a number of seconds (above 0, at most " +
            std::to_string(maximumSeconds) + ")";
    return false;
  }
  // Rounds to the nearest millisecond and lifts anything that rounds to 0 up to 1. For example,
  // "0.0001" is 0.1 ms, rounds to 0, and gives 1.
  milliseconds = static_cast<uint32_t>(std::max(1.0, std::round(seconds * 1000)));
  return true;
}

bool ParseKeepAliveOption(const std::string& option, const std::string& text,
                          uint32_t maximumMs, uint32_t& intervalMs, uint32_t& timeoutMs,
                          std::string& error) {
  // Splits at the first slash only. So "5000/15000/1" leaves "15000/1" as the time-out, which
  // AllDigits refuses.
  const size_t slash = text.find('/');
  uint64_t interval = 0;
  uint64_t timeout = 0;
  std::string ignored;
  // Both halves are parsed with an empty what, and their messages are thrown away in ignored. A
  // missing half ("5000/" or "/15000") is empty text and fails AllDigits.
  if (slash == std::string::npos ||
      !ParseWholeOption(option, text.substr(0, slash), "", 1, maximumMs, interval, ignored) ||
      !ParseWholeOption(option, text.substr(slash + 1), "", 1, maximumMs, timeout, ignored) ||
      timeout < interval) {
    error = Quoted(option, text) +
            " is not a keep-alive setting (INTERVAL/TIMEOUT in milliseconds, each from 1 to " +
            std::to_string(maximumMs) + ", the time-out not below the interval)";
    return false;
  }
  intervalMs = static_cast<uint32_t>(interval);
  timeoutMs = static_cast<uint32_t>(timeout);
  return true;
}

}  // namespace quorvel::halvoren::tools
