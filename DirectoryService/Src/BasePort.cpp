/*
 * Chooses the base port from an override text, keeping the default and recording why when the text
 * is not a whole number in range.
 */
#include "BasePort.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quorvel {

BasePort BasePort::FromEnvironment() { return FromText(std::getenv(kVariable)); }

BasePort BasePort::FromText(const char* text) {
  // Unset or empty means no override, and so no problem.
  if (text == nullptr || text[0] == '\0') return BasePort(kDefault, {});
  const char* end = text + std::strlen(text);
  unsigned value = 0;
  // from_chars takes no sign or leading space, so "-5" and " 4000" fail; stop == end rejects
  // trailing text such as "4000x".
  const auto [stop, error] = std::from_chars(text, end, value);
  // The callback channel takes the port above, so 65535 cannot be a base.
  if (error == std::errc() && stop == end && value >= 1 && value <= 65534) {
    return BasePort(static_cast<uint16_t>(value), {});
  }
  return BasePort(kDefault, std::string(kVariable) + ": '" + text +
                                "' is not a port number from 1 to 65534; using " +
                                std::to_string(kDefault));
}

}  // namespace quorvel
