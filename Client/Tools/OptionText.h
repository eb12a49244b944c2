#pragma once

#include <cstdint>
#include <string>

#include "Uuid.h"

namespace quorvel::halvoren::tools {

// Strict readers of option values given as text. Each answers false for text it does not
// accept, and then sets error to one sentence that names the option and says what it
// expects, for example "--port: '70000' is not a port number (1 to 65535)". Nothing is
// trimmed or guessed: " 80", "80x" and "+80" are refused like "eighty".

// The 36-character form 0badc0de-0000-4000-8000-000000000001, either letter case.
bool ParseUuidOption(const std::string& option, const std::string& text, UUID& id,
                     std::string& error);
// Dotted IPv4 text A.B.C.D (see Ipv4Address.h for the value it gives).
bool ParseIpv4Option(const std::string& option, const std::string& text, uint32_t& address,
                     std::string& error);
// 1 to 65535.
bool ParsePortOption(const std::string& option, const std::string& text, uint16_t& port,
                     std::string& error);
// A decimal whole number from minimum to maximum; what names what is counted in the message
// ("a tag", "a number of connections").
bool ParseWholeOption(const std::string& option, const std::string& text, const char* what,
                      uint64_t minimum, uint64_t maximum, uint64_t& value, std::string& error);
// A number of seconds above 0 and at most maximumSeconds, decimals allowed ("0.5"), given
// back in whole milliseconds (at least 1).
bool ParseSecondsOption(const std::string& option, const std::string& text,
                        uint32_t maximumSeconds, uint32_t& milliseconds, std::string& error);
// A keep-alive setting INTERVAL/TIMEOUT in whole milliseconds ("5000/15000"): each from 1 to
// maximumMs, the time-out not below the interval (the peer would otherwise expire between
// two pings).
bool ParseKeepAliveOption(const std::string& option, const std::string& text,
                          uint32_t maximumMs, uint32_t& intervalMs, uint32_t& timeoutMs,
                          std::string& error);

}  // namespace quorvel::halvoren::tools
