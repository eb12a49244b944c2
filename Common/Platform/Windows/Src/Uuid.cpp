#include "Uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>

#include "DataStream.h"

namespace quorvel {

namespace {

// Reads a whole group of at most maxDigits hexadecimal digits (either case). Anything
// else (empty, too long, a stray character, a sign or prefix) gives 0.
uint64_t ParseHexGroup(std::string_view group, size_t maxDigits) {
  if (group.empty() || group.size() > maxDigits) return 0;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
  if (error != std::errc() || end != group.data() + group.size()) return 0;
  return value;
}

using RawUuid = unsigned char[16];

uint64_t BigEndianAt(const RawUuid bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

// libuuid keeps its clock state per thread, with a clock sequence drawn at random by each
// thread; two threads that drew the same sequence would make equal identifiers within one
// clock tick. Moving every timestamp strictly past the previous one issued in this process
// makes identifiers unique across threads (uniqueness across processes still rests on the
// clock sequence and node, as libuuid intends).
void MakeTimestampIncrease(RawUuid bytes) {
  static std::mutex mutex;
  static uint64_t lastTimestamp = 0;

  const uint64_t timeLow = BigEndianAt(bytes, 0, 4);
  const uint64_t timeMid = BigEndianAt(bytes, 4, 2);
  const uint64_t timeHigh = BigEndianAt(bytes, 6, 2) & 0x0FFF;  // below the version nibble
  uint64_t timestamp = (timeHigh << 48) | (timeMid << 32) | timeLow;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (timestamp <= lastTimestamp) timestamp = lastTimestamp + 1;
    lastTimestamp = timestamp;
  }
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(timestamp >> (8 * (3 - i)));
  bytes[4] = static_cast<unsigned char>(timestamp >> 40);
  bytes[5] = static_cast<unsigned char>(timestamp >> 32);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0xF0) | ((timestamp >> 56) & 0x0F));
  bytes[7] = static_cast<unsigned char>(timestamp >> 48);
}

}  // namespace

UUID::UUID(const std::string& text) {
  const std::string_view view(text);
  const size_t first = view.find('-');
  if (first == std::string_view::npos) return;
  data1_ = static_cast<uint32_t>(ParseHexGroup(view.substr(0, first), 8));

  const size_t second = view.find('-', first + 1);
  if (second == std::string_view::npos) return;
  data2_ = static_cast<uint16_t>(ParseHexGroup(view.substr(first + 1, second - first - 1), 4));

  const size_t third = view.find('-', second + 1);
  if (third == std::string_view::npos) return;
  data3_ = static_cast<uint16_t>(ParseHexGroup(view.substr(second + 1, third - second - 1), 4));

  const size_t fourth = view.find('-', third + 1);
  if (fourth == std::string_view::npos) return;
  std::string joined(view.substr(third + 1, fourth - third - 1));
  joined.append(view.substr(fourth + 1));
  data4_ = SplitData4(ParseHexGroup(joined, 16));
}

void UUID::Create() {
  RawUuid bytes;
  uuid_generate_time(bytes);
  MakeTimestampIncrease(bytes);
  // libuuid's byte order is the text order, so its text form and ours agree.
  data1_ = static_cast<uint32_t>(BigEndianAt(bytes, 0, 4));
  data2_ = static_cast<uint16_t>(BigEndianAt(bytes, 4, 2));
  data3_ = static_cast<uint16_t>(BigEndianAt(bytes, 6, 2));
  for (size_t i = 0; i < data4_.size(); ++i) data4_[i] = bytes[8 + i];
}

UUID UUID::Generate() {
  UUID id;
  id.Create();
  return id;
}

std::string UUID::ToString() const {
  // Written digit by digit: identifiers are turned into text on hot paths (table keys, log
  // lines), where a printf costs more than everything else around it.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(36, '-');
  size_t at = 0;
  const auto put = [&](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text[at++] = kDigits[(value >> shift) & 0xF];
  };
  put(data1_, 8);
  ++at;
  put(data2_, 4);
  ++at;
  put(data3_, 4);
  ++at;
  put(data4_[0], 2);
  put(data4_[1], 2);
  ++at;
  for (size_t i = 2; i < data4_.size(); ++i) put(data4_[i], 2);
  return text;
}

Result UUID::Deserialize(IDataStream* stream) {
  if (stream == nullptr) return E_INVALIDPOINTER;
  stream->ReadUInt32(data1_);
  stream->ReadUInt16(data2_);
  stream->ReadUInt16(data3_);
  // The eight bytes in one read: identifiers head every remote-call message. Read as a
  // little-endian number, the first byte on the wire is the lowest.
  uint64_t data4 = 0;
  if (Succeeded(stream->ReadUInt64(data4))) {
    for (size_t i = 0; i < data4_.size(); ++i) data4_[i] = static_cast<uint8_t>(data4 >> (8 * i));
  }
  return S_OK;
}

std::array<uint8_t, UUID::kStreamSize> UUID::StreamBytes() const {
  std::array<uint8_t, kStreamSize> bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(data1_ >> (8 * i));
  for (size_t i = 0; i < 2; ++i) bytes[4 + i] = static_cast<uint8_t>(data2_ >> (8 * i));
  for (size_t i = 0; i < 2; ++i) bytes[6 + i] = static_cast<uint8_t>(data3_ >> (8 * i));
  std::copy(data4_.begin(), data4_.end(), bytes.begin() + 8);
  return bytes;
}

Result UUID::Serialize(IDataStream* stream) const {
  if (stream == nullptr) return E_INVALIDPOINTER;
  // One write instead of eleven: identifiers head every remote-call message.
  const std::array<uint8_t, kStreamSize> bytes = StreamBytes();
  stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return S_OK;
}

std::ostream& operator<<(std::ostream& out, const UUID& id) { return out << id.ToString(); }

}  // namespace quorvel

size_t std::hash<quorvel::UUID>::operator()(const quorvel::UUID& id) const noexcept {
  uint64_t high = (static_cast<uint64_t>(id.Data1()) << 32) |
                  (static_cast<uint64_t>(id.Data2()) << 16) | id.Data3();
  uint64_t low = id.Data4Value();
  // Mix the halves so that ids differing only in Data4 (or only in time) still spread.
  return std::hash<uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull + (high << 6) + (high >> 2)));
}
