#include "Handshake.h"


#include "WireFormat.h"

namespace quorvel {
namespace {

constexpr size_t kVersionOffset = wire::kHandshakeMagicSize;
constexpr size_t kVersionSize = 4;
constexpr size_t kOptionMarkerOffset = wire::kHandshakeCoreSize;
constexpr size_t kTlsFlagOffset = wire::kHandshakeCoreSize + 1;

// What a "%s" scan of a C string stops at: the end of the string or white space.
bool IsBlank(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The token a peer of another version puts where ours says "0002": non-blank characters
// from the version's first byte on, no more than four. Unlike a "%4s" scan this never
// skips blanks, so a token cannot be found at a shifted place.
std::string VersionToken(std::string_view received) {
  std::string token;
  for (size_t i = kVersionOffset; i < received.size() && token.size() < kVersionSize; ++i) {
    if (IsBlank(received[i])) break;
    token += received[i];
  }
  return token;
}

bool IsUuidText(std::string_view text) {
  if (text.size() != wire::kHandshakeIdSize) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dashPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (dashPlace ? text[i] != '-' : !IsHexDigit(text[i])) {
      return false;
    }
  }
  return true;
}

uint8_t ByteAt(std::string_view received, size_t offset) {
  return offset < received.size() ? static_cast<uint8_t>(received[offset]) : 0;
}

}  // namespace

Handshake Handshake::Read(std::string_view received) {
  Handshake handshake;
  if (received.substr(0, wire::kHandshakeMagicSize) != wire::kHandshakeMagic) return handshake;
  handshake.versionToken = VersionToken(received);
  handshake.scanCount = handshake.versionToken.empty() ? 0 : 1;
  if (received.size() < wire::kHandshakeCoreSize ||
      received.substr(kVersionOffset, kVersionSize) != wire::kTransportProtocolVersion) {
    return handshake;
  }
  const std::string_view id = received.substr(wire::kHandshakeIdOffset, wire::kHandshakeIdSize);
  if (!IsUuidText(id)) return handshake;

  handshake.accepted = true;
  handshake.connectionId = UUID(std::string(id));
  const uint8_t marker = ByteAt(received, kOptionMarkerOffset);
  handshake.announcesTls = marker != 0 && (ByteAt(received, kTlsFlagOffset) & 1) != 0;
  return handshake;
}

}  // namespace quorvel
