#include "Uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <random>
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

// 100-nanosecond intervals between the start of the Gregorian calendar (1582-10-15), where
// time-based identifiers count from, and the Unix epoch.
constexpr uint64_t kGregorianToUnix = 0x01B21DD213814000ull;

// The clock sequence and node of every identifier this process makes. libuuid is asked once
// only: without its daemon it keeps a descriptor on its clock file for each thread that asks,
// open for good after the thread ends, so asking from every thread that makes an identifier
// (short-lived ones included) would leak one each. The node is libuuid's (the host's hardware
// address where it finds one); the clock sequence is drawn at random for the process, so that
// two processes of one host that time an identifier in the same tick still make distinct ones.
const std::array<uint8_t, 8>& ClockSequenceAndNode() {
  static const std::array<uint8_t, 8> clockSequenceAndNode = [] {
    uuid_t bytes;
    uuid_generate_time(bytes);
    std::array<uint8_t, 8> made{};
    std::copy(bytes + 8, bytes + 16, made.begin());
    const auto sequence = static_cast<uint16_t>(std::random_device()());
    made[0] = static_cast<uint8_t>(0x80 | ((sequence >> 8) & 0x3F));  // the RFC 4122 variant
    made[1] = static_cast<uint8_t>(sequence);
    return made;
  }();
  return clockSequenceAndNode;
}

// The wall clock in 100-nanosecond intervals, moved strictly past every timestamp handed out
// before in this process: identifiers made in one tick, or after the clock was set back,
// stay distinct.
uint64_t NextTimestamp() {
  static std::atomic<uint64_t> last{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t clock = kGregorianToUnix + static_cast<uint64_t>(now.tv_sec) * 10'000'000ull +
                         static_cast<uint64_t>(now.tv_nsec) / 100;
  uint64_t previous = last.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = std::max(clock, previous + 1);
  } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
  return next;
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
  const uint64_t timestamp = NextTimestamp();
  data1_ = static_cast<uint32_t>(timestamp);
  data2_ = static_cast<uint16_t>(timestamp >> 32);
  data3_ = static_cast<uint16_t>(0x1000 | ((timestamp >> 48) & 0x0FFF));  // version 1
  const std::array<uint8_t, 8>& clockSequenceAndNode = ClockSequenceAndNode();
  std::copy(clockSequenceAndNode.begin(), clockSequenceAndNode.end(), data4_.begin());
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

void UUID::FromStreamBytes(std::span<const uint8_t, kStreamSize> bytes) {
  data1_ = 0;
  for (size_t i = 0; i < 4; ++i) data1_ |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  data2_ = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  data3_ = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
  std::copy(bytes.begin() + 8, bytes.end(), data4_.begin());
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
