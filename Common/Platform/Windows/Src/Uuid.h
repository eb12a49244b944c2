#pragma once

#include <array>
#include <cstdint>
#include <ostream>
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
  UUID() = default;
  // Data4 byte 0 is the most significant byte of data4.
  UUID(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4);
  // Parses the text form (either letter case). Groups that are missing or not hexadecimal
  // leave their fields 0; text without any '-' gives the nil UUID.
  explicit UUID(const std::string& text);
  UUID(const UUID&) = default;
  UUID& operator=(const UUID&) = default;
  virtual ~UUID() = default;

  // A new time-based, sequential identifier.
  void Create();
  static UUID Generate();

  std::string ToString() const;
  bool IsNil() const;

  Result Deserialize(IDataStream* stream) override;
  Result Serialize(IDataStream* stream) const override;

  uint32_t Data1() const { return data1_; }
  uint16_t Data2() const { return data2_; }
  uint16_t Data3() const { return data3_; }
  const std::array<uint8_t, 8>& Data4() const { return data4_; }

  friend bool operator==(const UUID& a, const UUID& b);
  friend bool operator<(const UUID& a, const UUID& b);

 private:
  uint32_t data1_ = 0;
  uint16_t data2_ = 0;
  uint16_t data3_ = 0;
  std::array<uint8_t, 8> data4_{};
};

std::ostream& operator<<(std::ostream& out, const UUID& id);

}  // namespace quorvel
