/*
 * Turns the bytes of one enumeration chunk, read from the callback connection, into an
 * EnumerationChunk. FieldReader computes how many bytes are left from the stream's size and
 * position. It checks that count before each read and keeps only the first failure reason. Parse
 * resets the chunk, then runs ReadHeader and ReadBody in that order. On failure it copies out the
 * reader's error, which ReadBody may have prefixed with the entry it failed in.
 */
#include "EnumerationChunk.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "DirectoryIds.h"

namespace quorvel::halvoren::client {
namespace {

using server::kExtendedHeaderMarker;
using server::kExtendedHeaderVersion;
using server::kMaxEntriesPerChunk;

// sizeof counts the marker's terminating zero, which is not sent, so one byte is taken off. The
// fuzz encoder writes the marker with the same length.
constexpr uint32_t kMarkerLength = sizeof kExtendedHeaderMarker - 1;
// The smallest entry: the 16-byte id, two empty strings, address, port and tag.
constexpr uint32_t kSmallestEntry = 16 + 4 + 4 + 4 + 2 + 4;

// Reads fields while keeping count of the bytes left, so that a field cut short is reported
// by name instead of reading as zero or as a shortened string.
class FieldReader {
 public:
  // left_ stays 0 if the size or position cannot be read, or if the position is past the end.
  // Every later read then fails as cut short.
  explicit FieldReader(IDataStream& stream) : stream_(stream) {
    uint32_t size = 0;
    uint32_t position = 0;
    if (Succeeded(stream.GetSize(size)) && Succeeded(stream.GetPosition(position)) &&
        position <= size) {
      left_ = size - position;
    }
  }

  uint32_t left() const { return left_; }
  const std::string& error() const { return error_; }

  // Only the first reason is kept. Returning false lets callers write return Fail(...).
  bool Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }
  // Puts where the failure happened in front of its reason.
  bool Within(const std::string& where) {
    // For example, "port is cut short" becomes "entry 3 of 10: port is cut short".
    error_ = where + ": " + error_;
    return false;
  }

  template <class T>
  bool Read(T& value, Result (IDataStream::*read)(T&), const char* field) {
    // The bound is checked before the read. For example, with 1 byte left, a uint16_t port fails
    // without reading anything.
    if (left_ < sizeof(T) || Failed((stream_.*read)(value))) {
      return Fail(std::string(field) + " is cut short");
    }
    left_ -= static_cast<uint32_t>(sizeof(T));
    return true;
  }

  bool ReadString(std::string& value, const char* field) {
    uint32_t length = 0;
    if (!Read(length, &IDataStream::ReadUInt32, field)) return false;
    // The bound is checked after the 4-byte length prefix is consumed. A length of 10 with 4 bytes
    // left fails here, naming both numbers.
    if (length > left_) {
      return Fail(std::string(field) + " claims " + std::to_string(length) + " bytes but only " +
                  std::to_string(left_) + " remain");
    }
    return ReadRaw(value, length, field);
  }

  bool ReadRaw(std::string& value, uint32_t length, const char* field) {
    value.resize(length);
    uint32_t got = 0;
    // The bound is checked again here because ReadHeader calls ReadRaw directly.
    if (length > left_ || Failed(stream_.ReadBytes(value.data(), length, got)) || got != length) {
      return Fail(std::string(field) + " is cut short");
    }
    left_ -= length;
    return true;
  }

  bool ReadId(UUID& id, const char* field) {
    // The 16-byte check is done here because the result of Deserialize is not looked at.
    if (left_ < 16) return Fail(std::string(field) + " is cut short");
    id.Deserialize(&stream_);
    left_ -= 16;
    return true;
  }

  // True when the next bytes are the extended header marker; consumes nothing.
  bool MarkerFollows() {
    if (left_ < kMarkerLength) return false;
    uint32_t position = 0;
    if (Failed(stream_.GetPosition(position))) return false;
    char bytes[kMarkerLength];
    uint32_t got = 0;
    stream_.ReadBytes(bytes, kMarkerLength, got);
    // The old position is restored, so without a marker the same bytes are read again as the entry
    // count.
    stream_.SetPosition(position);
    return got == kMarkerLength && std::memcmp(bytes, kExtendedHeaderMarker, kMarkerLength) == 0;
  }

 private:
  IDataStream& stream_;
  uint32_t left_ = 0;
  std::string error_;
};

bool ReadEntry(FieldReader& reader, bool extended, DisplayEntry& entry) {
  // Field order on the wire: id, secondary name, primary name, address, port, tag. The extension
  // comes last and only when the enumeration is extended.
  return reader.ReadId(entry.id, "display id") &&
         reader.ReadString(entry.secondaryName, "secondary name") &&
         reader.ReadString(entry.primaryName, "primary name") &&
         reader.Read(entry.address, &IDataStream::ReadUInt32, "address") &&
         reader.Read(entry.port, &IDataStream::ReadUInt16, "port") &&
         reader.Read(entry.tag, &IDataStream::ReadUInt32, "tag") &&
         (!extended || reader.ReadString(entry.extension, "extension"));
}

bool ReadHeader(FieldReader& reader, bool extended, EnumerationChunk& chunk) {
  // Even an extended enumeration may lack the header, as for an empty table. The chunk then keeps
  // extendedHeader false.
  if (!extended || !reader.MarkerFollows()) return true;
  std::string marker;
  uint16_t version = 0;
  if (!reader.ReadRaw(marker, kMarkerLength, "extended header") ||
      !reader.Read(version, &IDataStream::ReadUInt16, "extended header version")) {
    return false;
  }
  if (version != kExtendedHeaderVersion) {
    return reader.Fail("extended header version " + std::to_string(version) +
                       " is not supported (expected " + std::to_string(kExtendedHeaderVersion) +
                       ")");
  }
  chunk.extendedHeader = true;
  return true;
}

bool ReadBody(FieldReader& reader, bool extended, EnumerationChunk& chunk) {
  uint32_t count = 0;
  if (!reader.Read(count, &IDataStream::ReadUInt32, "entry count")) return false;
  if (count > kMaxEntriesPerChunk) {
    return reader.Fail("entry count " + std::to_string(count) + " is above the limit of " +
                       std::to_string(kMaxEntriesPerChunk));
  }
  // An extended enumeration is allowed to omit the header only when the chunk has no entries.
  if (extended && count > 0 && !chunk.extendedHeader) {
    return reader.Fail("extended entries arrived without the extended header");
  }
  // Checked before reserving, so a lying count cannot make us allocate for nothing.
  if (static_cast<uint64_t>(count) * kSmallestEntry > reader.left()) {
    // For example, a count of 1 with only the 1-byte flag after it fails because 34 > 1.
    return reader.Fail("entry count " + std::to_string(count) + " does not fit in the " +
                       std::to_string(reader.left()) + " bytes that follow it");
  }
  // The resize happens only after the fit check, so the memory allocated is bounded by the bytes
  // actually present.
  chunk.entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadEntry(reader, extended, chunk.entries[i])) {
      return reader.Within("entry " + std::to_string(i + 1) + " of " + std::to_string(count));
    }
  }
  uint8_t last = 0;
  // The flag is one byte, and any nonzero value means last.
  if (!reader.Read(last, &IDataStream::ReadUInt8, "last-chunk flag")) return false;
  chunk.last = last != 0;
  // The chunk must end exactly at the end of the stream.
  if (reader.left() != 0) {
    return reader.Fail(std::to_string(reader.left()) + " unexpected bytes after the last-chunk flag");
  }
  return true;
}

}  // namespace

bool EnumerationChunk::Parse(IDataStream& stream, bool extended, EnumerationChunk& chunk,
                             std::string& error) {
  // The chunk is reset first, so a reused chunk keeps no old entries. After a failure it may hold
  // partly read entries, and error is written only then.
  chunk = EnumerationChunk();
  FieldReader reader(stream);
  if (ReadHeader(reader, extended, chunk) && ReadBody(reader, extended, chunk)) return true;
  error = reader.error();
  return false;
}

}  // namespace quorvel::halvoren::client
