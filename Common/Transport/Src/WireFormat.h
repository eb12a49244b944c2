#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Uuid.h"

// The bytes that cross a transport connection. All integers are little-endian.
namespace quorvel::wire {

// Sent by the accepting side before anything else: magic, version, the connection identifier
// in text form, an option marker (1) and the TLS flag.
constexpr char kHandshakeMagic[] = "QRVTRPT";
constexpr char kTransportProtocolVersion[] = "0002";
constexpr size_t kHandshakeMagicSize = 7;
constexpr size_t kHandshakeIdOffset = 11;
constexpr size_t kHandshakeIdSize = 36;
// Magic, version and identifier; the option marker and the TLS flag follow.
constexpr size_t kHandshakeCoreSize = 47;
constexpr size_t kHandshakeSize = 49;

// Binary frame header: the magic with its zero byte, the body length, the message type.
constexpr uint8_t kFrameMagic[7] = {'Q', 'R', 'V', 'M', 'S', 'G', 0};
constexpr size_t kFrameMagicSize = sizeof kFrameMagic;
constexpr size_t kFrameLengthOffset = 7;
constexpr size_t kFrameTypeOffset = 11;
constexpr size_t kFrameTypeSize = 16;
constexpr size_t kFrameHeaderSize = 27;
// Largest body a frame may carry (100 MiB); a longer announced length is noise.
constexpr uint32_t kMaxMessageSize = 104857600;

// The body length a frame announces; header: its first kFrameTypeOffset bytes at least.
inline uint32_t FrameBodyLength(const uint8_t* header) {
  const uint8_t* const length = header + kFrameLengthOffset;
  return static_cast<uint32_t>(length[0]) | static_cast<uint32_t>(length[1]) << 8 |
         static_cast<uint32_t>(length[2]) << 16 | static_cast<uint32_t>(length[3]) << 24;
}

// Appends a frame's header: magic, body length and message type.
inline void AppendFrameHeader(const UUID& messageType, uint32_t bodyLength, std::string& out) {
  // Put together first, then appended at once: every frame passes here.
  char header[kFrameHeaderSize];
  static_assert(kFrameHeaderSize == kFrameTypeOffset + UUID::kStreamSize);
  std::memcpy(header, kFrameMagic, kFrameMagicSize);
  for (size_t i = 0; i < sizeof bodyLength; ++i) {
    header[kFrameLengthOffset + i] = static_cast<char>(bodyLength >> (8 * i));
  }
  const auto type = messageType.StreamBytes();
  std::memcpy(header + kFrameTypeOffset, type.data(), type.size());
  out.append(header, sizeof header);
}

// Text frame: the prefix (sent in upper case, accepted in any case), then the text with ';'
// as its last byte, at most kMaxTextSize bytes including the ';'.
constexpr char kTextPrefix[] = "QRVMSG:";
constexpr size_t kTextPrefixSize = 7;
constexpr char kTextTerminator = ';';
constexpr size_t kMaxTextSize = 101;

// Raw data: one receive of at most this many bytes is one unit.
constexpr size_t kRawUnitSize = 10240;

// Message types the transport interprets itself.
// "2783ffd0-7ec7-11e2-9e96-0800200c9a66": body = ping interval, keep-alive time-out (ms).
inline UUID KeepAliveConfigType() { return UUID(0x2783ffd0, 0x7ec7, 0x11e2, 0x9e960800200c9a66ull); }
// "2783ffd1-7ec7-11e2-9e96-0800200c9a66": empty body.
inline UUID KeepAlivePingType() { return UUID(0x2783ffd1, 0x7ec7, 0x11e2, 0x9e960800200c9a66ull); }

}  // namespace quorvel::wire
