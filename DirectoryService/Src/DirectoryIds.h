#pragma once

#include "Uuid.h"

namespace quorvel::halvoren::server {

// The object identifier of the directory: its stub is registered under it on the request
// channel, and enumeration callbacks are addressed to it on the callback channel.
inline const UUID& DirectoryObjectId() {
  static const UUID id("a0a14dd0-daad-11e3-9c1a-0800200c9a66");
  return id;
}

// Marks an extended enumeration chunk; written as these 36 raw bytes, then version 1.
inline constexpr char kExtendedHeaderMarker[] = "70c61d80-58b3-4b56-822a-35ed79be5840";
inline constexpr uint16_t kExtendedHeaderVersion = 1;
inline constexpr uint32_t kMaxEntriesPerChunk = 1000;

// Method identifiers of the directory object.
enum DirectoryMethod : uint16_t {
  MethodAddNotify = 0,             // request channel: pair the callback connection
  MethodRemoveNotify = 1,
  MethodRequestEnumeration = 2,
  MethodUpdateDisplay = 4,
  MethodEnumerationChunk = 0,      // callback channel: one chunk of an enumeration
};

}  // namespace quorvel::halvoren::server
