#pragma once

#include <cstdint>
#include <string>

namespace quorvel::halvoren::client {

// IPv4 addresses as the directory carries them: one 32-bit value, the first part of the
// dotted text in the most significant byte (192.168.1.2 is 0xC0A80102), which is also how
// the directory's log lines show them in hexadecimal.

// Strict dotted-quad text: exactly four decimal parts of 0 to 255, nothing else (no spaces,
// no signs, no leading zeros beyond a single 0).
bool ParseIpv4(const std::string& text, uint32_t& address);

// "A.B.C.D".
std::string FormatIpv4(uint32_t address);

}  // namespace quorvel::halvoren::client
