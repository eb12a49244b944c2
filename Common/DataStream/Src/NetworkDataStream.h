#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DataStream.h"

namespace quorvel {

// The in-memory IDataStream: a growable byte buffer written at its end and read from an
// independent read position. Every multi-byte value is little-endian whatever the host.
//
// Error state: `failed_` (an operation did not complete, e.g. a read ran past the end or a
// position was out of range) and `bad_` (memory ran out while growing the buffer). While
// either is set, reads, writes and position changes do nothing and answer E_FAILED;
// ReadBytes and Rewind clear both. Reset empties the buffer but keeps them.
//
// Not thread-safe: one thread at a time owns a stream (the reference count itself is
// thread-safe, so ownership may be handed across threads).
//
// Reuse: streams come and go with every message, so a thread keeps a few of the streams last
// released on it, emptied but with their (small) buffers, and CreateNetworkDataStream hands
// them out again before it allocates. A reused stream is indistinguishable from a new one.
// Not under AddressSanitizer, which is to see every stream freed.
class NetworkDataStream : public IDataStream, public IRefCountImpl {
 public:
  NetworkDataStream() = default;

  // Reports the whole buffer's size, also on a failed stream (the size never depends on
  // the read position, so there is nothing that could not be determined).
  Result GetSize(uint32_t& size) override;
  Result WriteInt8(int8_t value) override;
  Result WriteUInt8(uint8_t value) override;
  Result WriteInt16(int16_t value) override;
  Result WriteUInt16(uint16_t value) override;
  Result WriteInt32(int32_t value) override;
  Result WriteUInt32(uint32_t value) override;
  Result WriteInt64(int64_t value) override;
  Result WriteUInt64(uint64_t value) override;
  Result WriteFloat(float value) override;
  Result WriteDouble(double value) override;
  Result WriteBool(bool value) override;
  Result WriteString(const std::string& value) override;
  // data may be null only when count is 0 (E_INVALIDPOINTER otherwise, nothing written).
  Result WriteBytes(const void* data, uint32_t count) override;
  // A fixed-size read that runs short consumes what is there, fails the stream and leaves
  // the out value unchanged.
  Result ReadInt8(int8_t& value) override;
  Result ReadUInt8(uint8_t& value) override;
  Result ReadInt16(int16_t& value) override;
  Result ReadUInt16(uint16_t& value) override;
  Result ReadInt32(int32_t& value) override;
  Result ReadUInt32(uint32_t& value) override;
  Result ReadInt64(int64_t& value) override;
  Result ReadUInt64(uint64_t& value) override;
  Result ReadFloat(float& value) override;
  Result ReadDouble(double& value) override;
  // Any non-zero byte reads as true.
  Result ReadBool(bool& value) override;
  // Memory taken is bounded by the bytes actually present, not by the declared length.
  Result ReadString(std::string& value) override;
  // buffer may be null only when count is 0 (E_INVALIDPOINTER otherwise, state untouched).
  // On a failed stream nothing is copied (got is 0) before the flags are cleared.
  Result ReadBytes(void* buffer, uint32_t count, uint32_t& got) override;
  // On a failed stream: the whole buffer, and E_FAILED.
  Result GetRemaining(std::string& bytes, uint32_t& length) override;
  // What GetRemaining would copy, without copying: valid until the stream next changes.
  std::string_view RemainingView() const;
  Result GetPosition(uint32_t& position) override;
  // An offset past the end fails the stream and leaves the position where it was.
  Result SetPosition(uint32_t position) override;
  Result Reset() override;
  // Always returns the read position to 0 and clears the flags, also on a failed stream.
  Result Rewind() override;

 protected:
  ~NetworkDataStream() override = default;
  // Keeps the stream on this thread's shelf when there is room, else destroys it.
  void OnLastRelease() override;

 private:
  friend Result CreateNetworkDataStream(RefPtr<IDataStream>& stream);
  class Shelf;

  // Positions and sizes travel as 32-bit values, so the buffer never grows past this.
  static constexpr size_t kMaxBufferSize = UINT32_MAX;
  // The first growth takes this much at once: most messages fit, in one allocation.
  static constexpr size_t kInitialCapacity = 128;

  bool HasError() const { return failed_ || bad_; }
  Result State() const { return HasError() ? E_FAILED : S_OK; }
  size_t Available() const { return buffer_.size() - readPosition_; }

  // Appends the low `width` bytes of bits, least significant first.
  Result WriteLittleEndian(uint64_t bits, size_t width);
  // Takes sizeof(Bits) bytes, least significant first; false (stream failed) when short.
  template <class Bits>
  bool ReadLittleEndian(Bits& bits);
  // Appends head then tail, both or neither.
  Result Append(std::span<const uint8_t> head, std::span<const uint8_t> tail);

  template <class T>
  Result WriteValue(T value);
  template <class T>
  Result ReadValue(T& value);

  std::vector<uint8_t> buffer_;
  size_t readPosition_ = 0;
  bool failed_ = false;
  bool bad_ = false;
};

// The unread bytes of any stream: a view into a NetworkDataStream, else a copy kept in
// scratch. Valid until the stream or scratch next changes.
std::string_view UnreadBytes(IDataStream& stream, std::string& scratch);

}  // namespace quorvel
