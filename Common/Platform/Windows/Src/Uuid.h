#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "Result.h"

namespace quorvel {

class IDataStream;

class ISerialize {
 public:
  virtual Result Deserialize(IDataStream* stream) = 0;
  virtual Result Serialize(IDataStream* stream) const = 0;

 protected:
  ~ISerialize() = default;
};

// The 128-bit identifier of connections, objects, calls, message types and displays.
// Text form: lower-case "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x". Stream form:
// Data1 as 32-bit, Data2 and Data3 as 16-bit little-endian values, then the eight Data4
// bytes in text order. Ordered field by field (the key order of every map of UUIDs).
class UUID : public ISerialize {
 public:
  constexpr UUID() = default;
  // Data4 byte 0 is the most significant byte of data4. Usable in constant expressions, so
  // fixed identifiers can be compile-time constants.
  constexpr UUID(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4)
      : data1_(data1), data2_(data2), data3_(data3), data4_(SplitData4(data4)) {}
  // Parses the text form (either letter case). Groups that are missing or not hexadecimal
  // leave their fields 0; text without any '-' gives the nil UUID.
  explicit UUID(const std::string& text);
  constexpr UUID(const UUID&) = default;
  // Not constexpr: clang 14 refuses a defaulted constexpr assignment for this class.
  UUID& operator=(const UUID&) = default;
  // Written out because GCC 12 rejects a defaulted virtual destructor in constant expressions.
  constexpr virtual ~UUID() {}  // NOLINT(modernize-use-equals-default)

  // Replaces the value by a new time-based (version 1) identifier. Identifiers made in
  // one process are distinct and their timestamps strictly increase, also across threads;
  // they share one clock sequence (random per process) and libuuid's node. Thread-safe, and
  // keeps nothing open per thread.
  void Create();
  static UUID Generate();

  std::string ToString() const;
  constexpr bool IsNil() const { return *this == UUID(); }

  // Both answer E_INVALIDPOINTER for a null stream and S_OK otherwise, whatever the stream
  // reported: a short stream is left failed for the caller to see.
  Result Deserialize(IDataStream* stream) override;
  Result Serialize(IDataStream* stream) const override;

  // The 16 bytes of the stream form.
  static constexpr size_t kStreamSize = 16;
  std::array<uint8_t, kStreamSize> StreamBytes() const;
  // Takes the identifier from its stream form (the inverse of StreamBytes).
  void FromStreamBytes(std::span<const uint8_t, kStreamSize> bytes);

  constexpr uint32_t Data1() const { return data1_; }
  constexpr uint16_t Data2() const { return data2_; }
  constexpr uint16_t Data3() const { return data3_; }
  constexpr const std::array<uint8_t, 8>& Data4() const { return data4_; }
  // Data4 as one number with byte 0 most significant: compares as the bytes do, in one step
  // (these comparisons run in every map of UUIDs).
  constexpr uint64_t Data4Value() const {
    uint64_t value = 0;
    for (uint8_t byte : data4_) value = value << 8 | byte;
    return value;
  }

  friend constexpr bool operator==(const UUID& a, const UUID& b) {
    return a.data1_ == b.data1_ && a.data2_ == b.data2_ && a.data3_ == b.data3_ &&
           a.Data4Value() == b.Data4Value();
  }
  // Data1, then Data2, then Data3, then the Data4 bytes from byte 0, all unsigned.
  friend constexpr bool operator<(const UUID& a, const UUID& b) {
    if (a.data1_ != b.data1_) return a.data1_ < b.data1_;
    if (a.data2_ != b.data2_) return a.data2_ < b.data2_;
    if (a.data3_ != b.data3_) return a.data3_ < b.data3_;
    return a.Data4Value() < b.Data4Value();
  }

 private:
  static constexpr std::array<uint8_t, 8> SplitData4(uint64_t data4) {
    std::array<uint8_t, 8> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(data4 >> (8 * (bytes.size() - 1 - i)));
    }
    return bytes;
  }

  uint32_t data1_ = 0;
  uint16_t data2_ = 0;
  uint16_t data3_ = 0;
  std::array<uint8_t, 8> data4_{};
};

std::ostream& operator<<(std::ostream& out, const UUID& id);

}  // namespace quorvel

template <>
struct std::hash<quorvel::UUID> {
  size_t operator()(const quorvel::UUID& id) const noexcept;
};
