#pragma once

#include <string>
#include <string_view>

#include "Uuid.h"

namespace quorvel {

// The accepting side's handshake as the connecting side reads it. Accepted only when the
// magic "QRVTRPT", the version "0002" and the connection identifier in UUID text form
// (8-4-4-4-12 hexadecimal digits, either letter case) stand at their places exactly; the
// option marker and the TLS flag that may follow are optional. A refusal carries what its
// log line reports. Pure: no input or output, no logging; safe from any thread.
struct Handshake {
  // Reads the bytes that arrived, in order: the 47 fixed bytes (what a short read left in
  // the buffer), then the option marker and the TLS flag where they came. Option bytes that
  // did not come count as zero; bytes after the TLS flag are not looked at.
  static Handshake Read(std::string_view received);

  bool accepted = false;
  UUID connectionId;          // the accepting side's identifier, when accepted
  bool announcesTls = false;  // option marker non-zero and bit 0 of the TLS flag set
  // For a refusal's log line: the version token found at the version's place (up to four
  // characters, ending at the first blank), empty when the magic is not there, and whether
  // a token was found (1) or not (0).
  std::string versionToken;
  int scanCount = 0;
};

}  // namespace quorvel
