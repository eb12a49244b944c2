// Parses arbitrary bytes as an enumeration chunk, plain or extended, and checks that a chunk
// the parser accepts encodes back, as the directory writes it, to the very bytes it came from.
// Input: mode byte (bit 0: extended enumeration), then the chunk.

#include <string>

#include "DataStream.h"
#include "DirectoryIds.h"
#include "EnumerationChunk.h"
#include "FuzzInput.h"

namespace quorvel::test {
namespace {

using halvoren::client::EnumerationChunk;
using halvoren::server::DisplayEntry;

// The directory's layout of a chunk.
std::string Encode(const EnumerationChunk& chunk, bool extended) {
  RefPtr<IDataStream> out;
  CreateNetworkDataStream(out);
  if (chunk.extendedHeader) {
    out->WriteBytes(halvoren::server::kExtendedHeaderMarker,
                    sizeof halvoren::server::kExtendedHeaderMarker - 1);
    out->WriteUInt16(halvoren::server::kExtendedHeaderVersion);
  }
  out->WriteUInt32(static_cast<uint32_t>(chunk.entries.size()));
  for (const DisplayEntry& entry : chunk.entries) {
    entry.id.Serialize(out.get());
    out->WriteString(entry.secondaryName);
    out->WriteString(entry.primaryName);
    out->WriteUInt32(entry.address);
    out->WriteUInt16(entry.port);
    out->WriteUInt32(entry.tag);
    if (extended) out->WriteString(entry.extension);
  }
  out->WriteBool(chunk.last);
  return StreamBytes(*out);
}

DisplayEntry Entry(uint32_t number) {
  DisplayEntry entry;
  entry.id = UUID(0x51000000u + number, 0x1234, 0x5678, 0x9abcdef012345678ull);
  entry.primaryName = "Display " + std::to_string(number);
  entry.secondaryName = "Room " + std::to_string(number);
  entry.address = 0x0a000000u + number;
  entry.port = static_cast<uint16_t>(8000 + number);
  entry.tag = number;
  entry.extension = number % 2 ? "4k" : "";
  return entry;
}

FuzzSeeds Seeds() {
  EnumerationChunk plain;
  plain.entries = {Entry(1), Entry(2)};
  plain.last = true;
  EnumerationChunk extended = plain;
  extended.extendedHeader = true;
  extended.last = false;
  const EnumerationChunk empty{false, {}, true};
  return {
      {"plain-two-entries", '\0' + Encode(plain, false)},
      {"extended-two-entries", '\1' + Encode(extended, true)},
      {"empty-table", '\1' + Encode(empty, true)},
  };
}

}  // namespace
}  // namespace quorvel::test

QUORVEL_FUZZ_SEEDS(quorvel::test::Seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  using namespace quorvel::test;
  FuzzInput input(data, size);
  const bool extended = (input.Byte() & 1) != 0;
  const std::string bytes = input.Rest();
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));

  EnumerationChunk chunk;
  std::string error;
  if (!EnumerationChunk::Parse(*stream, extended, chunk, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(chunk.entries.size() <= halvoren::server::kMaxEntriesPerChunk);
  for (const auto& entry : chunk.entries) FUZZ_CHECK(entry.lastUpdateTime == 0);
  // The last-chunk flag is one byte read as "not zero"; everything else comes back as sent.
  const std::string encoded = Encode(chunk, extended);
  FUZZ_CHECK(!bytes.empty() && encoded.size() == bytes.size());
  FUZZ_CHECK(encoded.compare(0, encoded.size() - 1, bytes, 0, bytes.size() - 1) == 0);
  FUZZ_CHECK((bytes.back() != 0) == chunk.last);
  return 0;
}
