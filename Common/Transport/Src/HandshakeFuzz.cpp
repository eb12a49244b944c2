// Reads arbitrary bytes as the accepting side's handshake and checks the verdict against the
// layout: accepted exactly when magic, version and identifier text stand at their places.

#include <algorithm>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "Handshake.h"
#include "WireFormat.h"

namespace quorvel::test {
namespace {

// Digits and a-f in either letter case, because the identifier may arrive in either case.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Lower-cases ASCII letters only, without depending on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The acceptance rule restated from the layout: at least the core size, magic and version as the
// first 11 bytes, and a 36-character identifier with dashes at 8, 13, 18 and 23 and hex digits
// everywhere else.
bool FollowsTheLayout(std::string_view bytes) {
  if (bytes.size() < wire::kHandshakeCoreSize) return false;
  if (bytes.substr(0, 11) != std::string(wire::kHandshakeMagic) + wire::kTransportProtocolVersion) {
    return false;
  }
  const std::string_view id = bytes.substr(wire::kHandshakeIdOffset, wire::kHandshakeIdSize);
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !IsHex(id[i])) return false;
  }
  return true;
}

// What an accepting side sends: magic, version, identifier text, then the given option bytes.
std::string Sent(const UUID& id, std::string_view options) {
  return std::string(wire::kHandshakeMagic) + wire::kTransportProtocolVersion + id.ToString() +
         std::string(options);
}

FuzzSeeds Seeds() {
  const UUID id = UUID::Generate();
  return {
      {"plain", Sent(id, std::string("\1\0", 2))},
      {"tls", Sent(id, "\1\1")},
      {"core-only", Sent(id, "")},
      {"older-version", "QRVTRPT0001" + id.ToString() + std::string("\1\0", 2)},
  };
}

}  // namespace
}  // namespace quorvel::test

QUORVEL_FUZZ_SEEDS(quorvel::test::Seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  using namespace quorvel::test;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Handshake handshake = Handshake::Read(bytes);
  // Read must accept exactly the inputs the layout rule accepts, no more and no fewer.
  FUZZ_CHECK(handshake.accepted == FollowsTheLayout(bytes));
  if (handshake.accepted) {
    std::string idText(bytes.substr(wire::kHandshakeIdOffset, wire::kHandshakeIdSize));
    // Lower-cased because the identifier may arrive in upper case, while ToString is compared in
    // lower case.
    for (char& c : idText) c = Lower(c);
    FUZZ_CHECK(handshake.connectionId.ToString() == idText);
    // Option bytes that did not arrive count as zero.
    const bool marker = size > wire::kHandshakeCoreSize && data[wire::kHandshakeCoreSize] != 0;
    const bool flag = size > wire::kHandshakeCoreSize + 1 && (data[wire::kHandshakeCoreSize + 1] & 1) != 0;
    FUZZ_CHECK(handshake.announcesTls == (marker && flag));
  } else {
    FUZZ_CHECK(handshake.connectionId.IsNil() && !handshake.announcesTls);
    FUZZ_CHECK(handshake.versionToken.size() <= 4);
    FUZZ_CHECK(handshake.scanCount == (handshake.versionToken.empty() ? 0 : 1));
    // The token must hold none of the blanks, including the zero byte that the seven-character
    // literal spells out.
    FUZZ_CHECK(handshake.versionToken.find_first_of(std::string(" \t\n\v\f\r\0", 7)) == std::string::npos);
    // The token must be the bytes right after the magic. std::min keeps substr from starting past
    // the end when the input is shorter than the magic.
    FUZZ_CHECK(bytes.substr(std::min(size, wire::kHandshakeMagicSize)).starts_with(handshake.versionToken));
  }
  return 0;
}
