/*
 * Converts strict dotted-quad text to a 32-bit value, with the first part in the top byte, and
 * formats such a value back into text.
 */
#include "Ipv4Address.h"

namespace quorvel::halvoren::client {

bool ParseIpv4(const std::string& text, uint32_t& address) {
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    uint32_t number = 0;
    // Reads at most three digits, so "1234.0.0.0" stops after "123" and then fails because the
    // next character is not a dot.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      number = number * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    const size_t digits = at - start;
    // Refuses "01" but accepts a lone "0".
    if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0')) return false;
    value = (value << 8) | number;
  }
  if (at != text.size()) return false;
  address = value;
  return true;
}

std::string FormatIpv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace quorvel::halvoren::client
