#pragma once

// Fuzz targets only: reading a fuzz input as a sequence of choices, and writing the seeds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DataStream.h"

namespace quorvel::test {

// Takes values from the front of a fuzz input. Past the end every value is zero or empty,
// so a target never needs to check before taking; Empty() ends its loop.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  size_t Left() const { return Empty() ? 0 : size_ - at_; }

  uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  uint16_t UInt16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t UInt32() { return static_cast<uint32_t>(UInt16()) | static_cast<uint32_t>(UInt16()) << 16; }
  // Up to count bytes (fewer at the end of the input).
  std::string Bytes(size_t count) {
    const size_t taken = std::min(count, Left());
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), taken);
    at_ += taken;
    return bytes;
  }
  // A length byte (below limit), then that many bytes.
  std::string ShortBytes(size_t limit) { return Bytes(Byte() % limit); }
  std::string Rest() { return Bytes(Left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A seed: its file name and its bytes.
using FuzzSeeds = std::vector<std::pair<std::string, std::string>>;

// Called from LLVMFuzzerInitialize. When VDS_WRITE_FUZZ_SEEDS names a folder, writes the
// seeds there, one file each, and ends the process: how scripts/fuzz.sh --write-seeds
// refreshes the seeds kept in the tree. Otherwise does nothing.
inline void WriteFuzzSeedsIfAsked(const FuzzSeeds& seeds) {
  const char* folder = std::getenv("VDS_WRITE_FUZZ_SEEDS");
  if (folder == nullptr || *folder == '\0') return;
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write seed %s in %s\n", name.c_str(), folder);
      std::exit(1);
    }
  }
  std::exit(0);
}

// Defines the target's LLVMFuzzerInitialize, which only writes the seeds when asked; makeSeeds
// names the target's function that makes them. A target with more to do at start-up defines
// its own and calls WriteFuzzSeedsIfAsked first.
#define QUORVEL_FUZZ_SEEDS(makeSeeds)                                \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {               \
    ::quorvel::test::WriteFuzzSeedsIfAsked(makeSeeds());             \
    return 0;                                                        \
  }

// The bytes a stream holds, from its start, whatever its read position.
inline std::string StreamBytes(IDataStream& stream) {
  uint32_t position = 0;
  const bool positioned = Succeeded(stream.GetPosition(position));
  stream.Rewind();
  std::string bytes;
  uint32_t length = 0;
  stream.GetRemaining(bytes, length);
  if (positioned) stream.SetPosition(position);
  return bytes;
}

// Stops the fuzz run with a message when a promise of the code under test is broken.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

}  // namespace quorvel::test
