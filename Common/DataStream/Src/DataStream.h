#pragma once

#include <cstdint>
#include <string>

#include "RefCount.h"
#include "Result.h"

namespace quorvel {

// The one serialisation buffer: fixed-width little-endian values, strings as a 32-bit
// length and the bytes, no tags. Writes append at the end; reads advance an independent
// read position. Once a read runs past the end the stream is failed: every later read,
// write or position operation reports E_FAILED until ReadBytes or Rewind clears it.
// Not safe for concurrent use: one thread at a time owns a stream.
class IDataStream : public virtual IRefCount {
 public:
  // Longest string ReadString accepts (100 MiB).
  static constexpr uint32_t MaxStringLength = 0x6400000;

  virtual Result GetSize(uint32_t& size) = 0;
  virtual Result WriteInt8(int8_t value) = 0;
  virtual Result WriteUInt8(uint8_t value) = 0;
  virtual Result WriteInt16(int16_t value) = 0;
  virtual Result WriteUInt16(uint16_t value) = 0;
  virtual Result WriteInt32(int32_t value) = 0;
  virtual Result WriteUInt32(uint32_t value) = 0;
  virtual Result WriteInt64(int64_t value) = 0;
  virtual Result WriteUInt64(uint64_t value) = 0;
  virtual Result WriteFloat(float value) = 0;
  virtual Result WriteDouble(double value) = 0;
  virtual Result WriteBool(bool value) = 0;
  virtual Result WriteString(const std::string& value) = 0;
  virtual Result WriteBytes(const void* data, uint32_t count) = 0;
  virtual Result ReadInt8(int8_t& value) = 0;
  virtual Result ReadUInt8(uint8_t& value) = 0;
  virtual Result ReadInt16(int16_t& value) = 0;
  virtual Result ReadUInt16(uint16_t& value) = 0;
  virtual Result ReadInt32(int32_t& value) = 0;
  virtual Result ReadUInt32(uint32_t& value) = 0;
  virtual Result ReadInt64(int64_t& value) = 0;
  virtual Result ReadUInt64(uint64_t& value) = 0;
  virtual Result ReadFloat(float& value) = 0;
  virtual Result ReadDouble(double& value) = 0;
  virtual Result ReadBool(bool& value) = 0;
  // A length above MaxStringLength fails and leaves the read position before the length;
  // a length that runs past the end yields the bytes that are there, with S_OK.
  virtual Result ReadString(std::string& value) = 0;
  // Reads up to count bytes, reports how many in got, clears the error flags; always S_OK.
  virtual Result ReadBytes(void* buffer, uint32_t count, uint32_t& got) = 0;
  // The bytes from the read position to the end; the read position does not move.
  virtual Result GetRemaining(std::string& bytes, uint32_t& length) = 0;
  virtual Result GetPosition(uint32_t& position) = 0;
  virtual Result SetPosition(uint32_t position) = 0;
  virtual Result Reset() = 0;
  virtual Result Rewind() = 0;
};

// Makes a new, empty stream; the holder adopts its initial reference.
Result CreateNetworkDataStream(RefPtr<IDataStream>& stream);

}  // namespace quorvel
