#include "NetworkDataStream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <span>
#include <typeinfo>

// g++ says so with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QUORVEL_ADDRESS_SANITIZER
#define QUORVEL_ADDRESS_SANITIZER 0
#endif

namespace quorvel {

namespace {

// The unsigned integer whose bits carry a value of N bytes on the wire.
template <size_t N>
struct WireBits;
template <>
struct WireBits<1> { using Type = uint8_t; };
template <>
struct WireBits<2> { using Type = uint16_t; };
template <>
struct WireBits<4> { using Type = uint32_t; };
template <>
struct WireBits<8> { using Type = uint64_t; };

constexpr size_t kLengthPrefixSize = sizeof(uint32_t);

void EncodeLittleEndian(uint64_t bits, size_t width, uint8_t* out) {
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

template <class T>
Result NetworkDataStream::WriteValue(T value) {
  using Bits = typename WireBits<sizeof(T)>::Type;
  return WriteLittleEndian(std::bit_cast<Bits>(value), sizeof(T));
}

template <class Bits>
bool NetworkDataStream::ReadLittleEndian(Bits& bits) {
  if (HasError()) return false;
  if (Available() < sizeof bits) {
    readPosition_ = buffer_.size();
    failed_ = true;
    return false;
  }
  // Values head every message: one load of the fixed width, not a loop over bytes.
  std::memcpy(&bits, buffer_.data() + readPosition_, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) {
    uint8_t bytes[sizeof bits];
    std::memcpy(bytes, &bits, sizeof bits);
    bits = 0;
    for (size_t i = 0; i < sizeof bits; ++i) bits |= static_cast<Bits>(Bits{bytes[i]} << (8 * i));
  }
  readPosition_ += sizeof bits;
  return true;
}

template <class T>
Result NetworkDataStream::ReadValue(T& value) {
  using Bits = typename WireBits<sizeof(T)>::Type;
  Bits bits = 0;
  if (!ReadLittleEndian(bits)) return E_FAILED;
  value = std::bit_cast<T>(bits);
  return S_OK;
}

Result NetworkDataStream::Append(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  if (HasError()) return E_FAILED;
  const size_t oldSize = buffer_.size();
  if (head.size() + tail.size() > kMaxBufferSize - oldSize) {
    failed_ = true;
    return E_FAILED;
  }
  try {
    const size_t needed = oldSize + head.size() + tail.size();
    // Doubling from a few bytes would allocate once per value of a small message.
    if (needed > buffer_.capacity()) {
      buffer_.reserve(
          std::max({needed, std::min(2 * buffer_.capacity(), kMaxBufferSize), kInitialCapacity}));
    }
    buffer_.insert(buffer_.end(), head.begin(), head.end());
    buffer_.insert(buffer_.end(), tail.begin(), tail.end());
  } catch (const std::bad_alloc&) {
    // A value is written whole or not at all, so that a reader never meets half of one.
    buffer_.resize(oldSize);
    bad_ = true;
    return E_FAILED;
  }
  return S_OK;
}

Result NetworkDataStream::WriteLittleEndian(uint64_t bits, size_t width) {
  uint8_t bytes[sizeof(uint64_t)];
  EncodeLittleEndian(bits, width, bytes);
  return Append({bytes, width}, {});
}

Result NetworkDataStream::GetSize(uint32_t& size) {
  size = static_cast<uint32_t>(buffer_.size());
  return S_OK;
}

Result NetworkDataStream::WriteInt8(int8_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteUInt8(uint8_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteInt16(int16_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteUInt16(uint16_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteInt32(int32_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteUInt32(uint32_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteInt64(int64_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteUInt64(uint64_t value) { return WriteValue(value); }
Result NetworkDataStream::WriteFloat(float value) { return WriteValue(value); }
Result NetworkDataStream::WriteDouble(double value) { return WriteValue(value); }
Result NetworkDataStream::WriteBool(bool value) { return WriteValue<uint8_t>(value ? 1 : 0); }

Result NetworkDataStream::WriteString(const std::string& value) {
  if (HasError()) return E_FAILED;
  if (value.size() > kMaxBufferSize - kLengthPrefixSize) {
    failed_ = true;
    return E_FAILED;
  }
  uint8_t prefix[kLengthPrefixSize];
  EncodeLittleEndian(value.size(), kLengthPrefixSize, prefix);
  return Append(prefix, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

Result NetworkDataStream::WriteBytes(const void* data, uint32_t count) {
  if (count == 0) return State();
  if (data == nullptr) return E_INVALIDPOINTER;
  return Append({static_cast<const uint8_t*>(data), count}, {});
}

Result NetworkDataStream::ReadInt8(int8_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadUInt8(uint8_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadInt16(int16_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadUInt16(uint16_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadInt32(int32_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadUInt32(uint32_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadInt64(int64_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadUInt64(uint64_t& value) { return ReadValue(value); }
Result NetworkDataStream::ReadFloat(float& value) { return ReadValue(value); }
Result NetworkDataStream::ReadDouble(double& value) { return ReadValue(value); }

Result NetworkDataStream::ReadBool(bool& value) {
  // Storing an arbitrary byte into a bool is undefined, so every non-zero byte is true.
  uint8_t byte = 0;
  const Result result = ReadValue(byte);
  if (Succeeded(result)) value = byte != 0;
  return result;
}

Result NetworkDataStream::ReadString(std::string& value) {
  const size_t lengthPosition = readPosition_;
  uint32_t length = 0;
  const Result result = ReadUInt32(length);
  if (Failed(result)) return result;
  if (length > MaxStringLength) {
    readPosition_ = lengthPosition;
    return E_FAILED;
  }
  // A declared length that runs past the end yields what is there; sizing the copy by the
  // bytes present keeps a short hostile message from reserving 100 MiB.
  const size_t present = std::min<size_t>(length, Available());
  const char* const first =
      present == 0 ? "" : reinterpret_cast<const char*>(buffer_.data() + readPosition_);
  try {
    // Into the caller's string, whose room a caller reading many values reuses; on failure
    // it keeps what it held.
    value.assign(first, present);
  } catch (const std::bad_alloc&) {
    readPosition_ = lengthPosition;
    bad_ = true;
    return E_FAILED;
  }
  readPosition_ += present;
  return S_OK;
}

Result NetworkDataStream::ReadBytes(void* buffer, uint32_t count, uint32_t& got) {
  if (buffer == nullptr && count > 0) return E_INVALIDPOINTER;
  got = 0;
  if (!HasError()) {
    const size_t taken = std::min<size_t>(count, Available());
    if (taken > 0) std::memcpy(buffer, buffer_.data() + readPosition_, taken);
    readPosition_ += taken;
    got = static_cast<uint32_t>(taken);
  }
  failed_ = false;
  bad_ = false;
  return S_OK;
}

Result NetworkDataStream::GetRemaining(std::string& bytes, uint32_t& length) {
  const size_t from = HasError() ? 0 : readPosition_;
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(from);
  try {
    bytes.assign(first, buffer_.end());
  } catch (const std::bad_alloc&) {
    bad_ = true;
    return E_FAILED;
  }
  length = static_cast<uint32_t>(buffer_.size() - from);
  return State();
}

std::string_view NetworkDataStream::RemainingView() const {
  const size_t from = HasError() ? 0 : readPosition_;
  return {reinterpret_cast<const char*>(buffer_.data()) + from, buffer_.size() - from};
}

std::string_view UnreadBytes(IDataStream& stream, std::string& scratch) {
  // An exact type check: this runs for every stream of every frame sent, where a
  // dynamic_cast's walk of the class hierarchy shows in the profile. Streams of other types,
  // derived ones included, copy through the interface.
  if (typeid(stream) == typeid(NetworkDataStream)) {
    return static_cast<const NetworkDataStream&>(stream).RemainingView();
  }
  uint32_t length = 0;
  stream.GetRemaining(scratch, length);
  return scratch;
}

Result NetworkDataStream::GetPosition(uint32_t& position) {
  if (HasError()) return E_FAILED;
  position = static_cast<uint32_t>(readPosition_);
  return S_OK;
}

Result NetworkDataStream::SetPosition(uint32_t position) {
  if (HasError()) return E_FAILED;
  if (position > buffer_.size()) {
    failed_ = true;
    return E_FAILED;
  }
  readPosition_ = position;
  return S_OK;
}

Result NetworkDataStream::Reset() {
  std::vector<uint8_t>().swap(buffer_);  // gives the memory back, not just the contents
  readPosition_ = 0;
  return State();
}

Result NetworkDataStream::Rewind() {
  readPosition_ = 0;
  failed_ = false;
  bad_ = false;
  return S_OK;
}

// The streams a thread released last, for the streams it makes next. The shelf goes with its
// thread; a stream released on the thread after that is destroyed.
class NetworkDataStream::Shelf {
 public:
  // A kept stream, revived (count 1) and empty; null when none is kept.
  static NetworkDataStream* Take() {
    if (kCapacity == 0 || closed_) return nullptr;
    Shelf& shelf = Local();
    if (shelf.count_ == 0) return nullptr;
    NetworkDataStream* const stream = shelf.kept_[--shelf.count_];
    stream->Revive();
    return stream;
  }
  // Empties the released stream and keeps it; false when it is not to be kept.
  static bool Keep(NetworkDataStream* stream) {
    if (kCapacity == 0 || closed_ || stream->buffer_.capacity() > kKeptBufferCapacity) {
      return false;
    }
    Shelf& shelf = Local();
    if (shelf.count_ == kCapacity) return false;
    stream->buffer_.clear();  // keeps the room, unlike Reset
    stream->Rewind();
    shelf.kept_[shelf.count_++] = stream;
    return true;
  }

 private:
#if QUORVEL_ADDRESS_SANITIZER
  static constexpr size_t kCapacity = 0;
#else
  // One message in flight needs three: its payload, the reply and the response.
  static constexpr size_t kCapacity = 8;
#endif
  static constexpr size_t kKeptBufferCapacity = 1024;

  static Shelf& Local() {
    thread_local Shelf shelf;
    return shelf;
  }
  ~Shelf() {
    closed_ = true;
    for (size_t i = 0; i < count_; ++i) delete kept_[i];
  }

  // Set once the thread's shelf is gone; trivially destructible, so readable until the
  // thread's very end.
  static thread_local bool closed_;
  std::array<NetworkDataStream*, kCapacity> kept_{};
  size_t count_ = 0;
};

thread_local bool NetworkDataStream::Shelf::closed_ = false;

void NetworkDataStream::OnLastRelease() {
  // A derived type's object is not this type's to reuse.
  if (typeid(*this) != typeid(NetworkDataStream) || !Shelf::Keep(this)) delete this;
}

Result CreateNetworkDataStream(RefPtr<IDataStream>& stream) {
  NetworkDataStream* created = NetworkDataStream::Shelf::Take();
  if (created == nullptr) created = new (std::nothrow) NetworkDataStream();
  if (created == nullptr) return E_FAILED;
  stream.reset(created);
  return S_OK;
}

}  // namespace quorvel
