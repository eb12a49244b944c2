#include "FilledDisplays.h"

#include <algorithm>
#include <charconv>
#include <random>

namespace quorvel::halvoren::tools {
namespace {

using client::DisplayEntry;

// Odd, so that multiplying by it modulo 2^32 is a bijection; the golden ratio's, so that
// consecutive indices land far apart in the key order.
constexpr uint32_t kSpread = 0x9E3779B1u;

// The multiplicative inverse of an odd number modulo 2^32 by Newton's iteration: x = a is
// right in its low 3 bits (a * a = 1 modulo 8), and each step doubles the right bits.
constexpr uint32_t InverseOf(uint32_t odd) {
  uint32_t inverse = odd;
  for (int step = 0; step < 4; ++step) inverse *= 2u - odd * inverse;
  return inverse;
}
constexpr uint32_t kGather = InverseOf(kSpread);
static_assert(kSpread * kGather == 1u);

constexpr uint8_t kCountMask = 0x7F;
constexpr uint8_t kChanged = 0x80;

// A version 4 (random) identifier, of which the first 32 bits will be replaced.
UUID RandomBase() {
  std::random_device device;
  std::mt19937_64 bits(uint64_t{device()} << 32 | device());
  const uint64_t high = bits();
  const uint64_t low = bits();
  return UUID(0, static_cast<uint16_t>(high >> 16),
              static_cast<uint16_t>((high & 0x0FFF) | 0x4000),
              (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull);
}

// text followed by n + 1, in place of what s held.
void AssignNumbered(std::string& s, const char* text, uint32_t n) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, uint64_t{n} + 1).ptr;
  s.assign(text);
  s.append(digits, end);
}

bool Same(const DisplayEntry& a, const DisplayEntry& b, bool extended) {
  return a.primaryName == b.primaryName && a.secondaryName == b.secondaryName &&
         a.address == b.address && a.port == b.port && a.tag == b.tag &&
         (!extended || a.extension == b.extension);
}

}  // namespace

FilledDisplays::FilledDisplays(uint32_t count) : FilledDisplays(count, RandomBase()) {}

FilledDisplays::FilledDisplays(uint32_t count, const UUID& base)
    : base_(0, base.Data2(), base.Data3(), base.Data4Value()), arrivals_(count, 0) {}

UUID FilledDisplays::Id(uint32_t index) const {
  return UUID(index * kSpread, base_.Data2(), base_.Data3(), base_.Data4Value());
}

std::optional<uint32_t> FilledDisplays::IndexOf(const UUID& id) const {
  if (id.Data2() != base_.Data2() || id.Data3() != base_.Data3() || id.Data4() != base_.Data4()) {
    return std::nullopt;
  }
  const uint32_t index = id.Data1() * kGather;
  if (index >= arrivals_.size()) return std::nullopt;
  return index;
}

void FilledDisplays::Write(uint32_t index, DisplayEntry& entry) const {
  entry.id = Id(index);
  AssignNumbered(entry.primaryName, "vdsbench display ", index);
  entry.secondaryName.assign("enumeration load");
  entry.address = 0x0A000000u + index;
  entry.port = static_cast<uint16_t>(10000 + index % 50000);
  entry.tag = index;
  AssignNumbered(entry.extension, "extension ", index);
  entry.lastUpdateTime = 0;
}

FilledDisplays::Findings FilledDisplays::Check(const std::vector<DisplayEntry>& entries,
                                               bool extended) {
  std::fill(arrivals_.begin(), arrivals_.end(), uint8_t{0});
  Findings findings;
  DisplayEntry expected;
  for (const DisplayEntry& entry : entries) {
    const std::optional<uint32_t> index = IndexOf(entry.id);
    if (!index) {
      ++findings.others;
      continue;
    }
    uint8_t& arrival = arrivals_[*index];
    if ((arrival & kCountMask) != kCountMask) ++arrival;
    Write(*index, expected);
    if (!Same(entry, expected, extended)) arrival |= kChanged;
  }
  for (uint32_t index = 0; index < arrivals_.size(); ++index) {
    const uint8_t arrival = arrivals_[index];
    if (arrival == 1) continue;
    ++findings.problems;
    if (!findings.firstProblem.empty()) continue;
    const std::string display = "display " + Id(index).ToString();
    if ((arrival & kChanged) != 0) {
      findings.firstProblem = display + " arrived changed";
    } else if (arrival == 0) {
      findings.firstProblem = display + " did not arrive";
    } else if (arrival == kCountMask) {
      findings.firstProblem = display + " arrived " + std::to_string(kCountMask) +
                              " times or more";
    } else {
      findings.firstProblem = display + " arrived " + std::to_string(arrival) + " times";
    }
  }
  return findings;
}

}  // namespace quorvel::halvoren::tools
