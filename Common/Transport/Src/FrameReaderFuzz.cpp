// Drives the frame reader with a byte stream cut into pieces chosen by the input, and checks
// that it finds exactly the frames a one-byte-at-a-time scan of the whole stream finds.
// Input: mode byte (bit 0: text frames), piece-size seed, then the stream.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "DataStream.h"
#include "FrameReader.h"
#include "FuzzInput.h"
#include "WireFormat.h"

namespace quorvel::test {
namespace {

// One frame as both sides of the check record it: the type (nil for text frames) and the body
// bytes, with the terminator kept for text frames. Defaulted equality lets the two vectors be
// compared whole at the end.
struct Message {
  UUID type;
  std::string bytes;
  bool operator==(const Message&) const = default;
};

// Reads the first four bytes as an unsigned number, lowest byte first: bytes 05 01 00 00 give 5 +
// 1*256 = 261. The caller must pass at least four bytes.
uint32_t LittleEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return value;
}

// Gets the UUID by writing the type bytes into a network data stream and deserializing them, the
// reverse of how Frame below writes a type.
UUID TypeFrom(std::string_view bytes) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  UUID type;
  type.Deserialize(stream.get());
  return type;
}

// The frames of the whole stream, found the slow way: a window moved one byte at a time.
std::vector<Message> ScanBinary(std::string_view stream) {
  const std::string_view magic(reinterpret_cast<const char*>(wire::kFrameMagic), wire::kFrameMagicSize);
  std::vector<Message> found;
  size_t at = 0;
  // A window needs the whole magic inside the stream, so a trailing piece of magic never starts a
  // frame.
  while (at + wire::kFrameMagicSize <= stream.size()) {
    if (stream.substr(at, wire::kFrameMagicSize) != magic) {
      ++at;
      continue;
    }
    // A header cut off before its type ends the scan, because nothing after it can be delivered.
    if (at + wire::kFrameTypeOffset > stream.size()) break;
    const uint32_t length = LittleEndian32(stream.substr(at + wire::kFrameLengthOffset, 4));
    at += wire::kFrameTypeOffset;
    // For an oversized length, only the magic and the length are dropped, since at is already past
    // them. The search goes on at the type bytes, where another magic would start the next frame.
    if (length > wire::kMaxMessageSize) continue;
    // A frame whose type and body are not all in the stream is incomplete, so nothing after it
    // counts.
    if (at + wire::kFrameTypeSize + length > stream.size()) break;
    found.push_back({TypeFrom(stream.substr(at, wire::kFrameTypeSize)),
                     std::string(stream.substr(at + wire::kFrameTypeSize, length))});
    // The scan resumes after the body, so a magic inside a body is never taken for a frame.
    at += wire::kFrameTypeSize + length;
  }
  return found;
}

// Upper-cases each byte before comparing, so "qrvmsg:" and "QRVMSG:" both match. The caller must
// pass kTextPrefixSize bytes.
bool IsTextPrefix(std::string_view bytes) {
  for (size_t i = 0; i < wire::kTextPrefixSize; ++i) {
    if (std::toupper(static_cast<unsigned char>(bytes[i])) != wire::kTextPrefix[i]) return false;
  }
  return true;
}

std::vector<Message> ScanText(std::string_view stream) {
  std::vector<Message> found;
  size_t at = 0;
  while (at + wire::kTextPrefixSize <= stream.size()) {
    if (!IsTextPrefix(stream.substr(at, wire::kTextPrefixSize))) {
      ++at;
      continue;
    }
    at += wire::kTextPrefixSize;
    // Only kMaxTextSize bytes after the prefix are searched for the terminator. substr clips the
    // window at the end of the stream.
    const std::string_view window = stream.substr(at, wire::kMaxTextSize);
    const size_t end = window.find(wire::kTextTerminator);
    if (end != std::string_view::npos) {
      found.push_back({UUID(), std::string(window.substr(0, end + 1))});
      at += end + 1;
    } else if (window.size() == wire::kMaxTextSize) {
      at += wire::kMaxTextSize;
    } else {
      break;
    }
  }
  return found;
}

// Piece sizes from a small generator seeded by the input: mostly small, now and then large.
class PieceSizes {
 public:
  // Spreads the 256 seeds over the 32-bit state by a multiplicative hash. The +1 keeps seed 0 from
  // starting at zero.
  explicit PieceSizes(uint8_t seed) : state_(seed * 2654435761u + 1) {}
  size_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    const uint32_t r = state_ >> 8;
    // Roughly one draw in eight (r divisible by 8) gives 1..20000 bytes and the rest give 1..40,
    // so tiny pieces and pieces spanning large bodies both occur. The result is never zero.
    return (r % 8 == 0) ? 1 + r % 20000 : 1 + r % 40;
  }

 private:
  uint32_t state_;
};

std::string Frame(const UUID& type, const std::string& body) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteBytes(wire::kFrameMagic, wire::kFrameMagicSize);
  stream->WriteUInt32(static_cast<uint32_t>(body.size()));
  type.Serialize(stream.get());
  stream->WriteBytes(body.data(), static_cast<uint32_t>(body.size()));
  return StreamBytes(*stream);
}

FuzzSeeds Seeds() {
  const UUID type(0x7A49FB65u, 0x09ABu, 0x11DEu, 0x8C300800200C9A66ull);
  const std::string noise = "noise QRVMS";
  // An empty frame whose length byte is then raised, to seed the path that skips oversized
  // lengths.
  std::string oversized = Frame(type, "");
  oversized[wire::kFrameLengthOffset + 3] = 0x07;  // announces more than the largest body
  // Each seed starts with the mode byte and the piece-size seed byte that LLVMFuzzerTestOneInput
  // reads, followed by the stream.
  return {
      {"binary-two-frames", std::string("\0\1", 2) + Frame(type, "hello") + noise +
                                Frame(wire::KeepAlivePingType(), "")},
      {"binary-large-body", std::string("\0\7", 2) + Frame(type, std::string(3000, 'b'))},
      {"binary-oversized-then-frame", std::string("\0\3", 2) + oversized + Frame(type, "after")},
      {"text-frames", std::string("\1\1", 2) + "QRVMSG:first;" + noise + "qrvmsg:second;"},
      {"text-too-long", std::string("\1\2", 2) + "QRVMSG:" + std::string(120, 'x') + ";QRVMSG:ok;"},
  };
}

}  // namespace
}  // namespace quorvel::test

QUORVEL_FUZZ_SEEDS(quorvel::test::Seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  using namespace quorvel::test;
  FuzzInput input(data, size);
  const bool text = (input.Byte() & 1) != 0;
  PieceSizes pieces(input.Byte());
  const std::string stream = input.Rest();

  FrameReader reader(text ? FrameReader::Mode::TextFrames : FrameReader::Mode::BinaryFrames);
  std::vector<Message> found;
  size_t sent = 0;
  while (sent < stream.size()) {
    const std::span<uint8_t> space = reader.ReceiveSpace();
    // An empty space would leave count at zero and this loop would never end.
    FUZZ_CHECK(!space.empty());
    // Never zero here: Next() is at least 1, space is non-empty and sent is below the stream size.
    const size_t count = std::min({pieces.Next(), space.size(), stream.size() - sent});
    std::memcpy(space.data(), stream.data() + sent, count);
    reader.Commit(count);
    sent += count;
    // Advance is called until NeedMore, so every frame completed by the committed bytes is taken
    // before the next piece.
    for (;;) {
      const FrameReader::Step step = reader.Advance();
      if (step == FrameReader::Step::NeedMore) break;
      if (step == FrameReader::Step::HeaderFound) {
        // A header is reported only in binary mode and only for a length within the limit.
        // Oversized lengths must be skipped without a report.
        FUZZ_CHECK(!text && reader.BodyLength() <= wire::kMaxMessageSize);
        continue;
      }
      const std::string_view message = reader.Message();
      if (text) {
        // A text message must end at its first terminator, fit the window and carry no type, which
        // is what ScanText records.
        FUZZ_CHECK(!message.empty() && message.back() == wire::kTextTerminator);
        FUZZ_CHECK(message.size() <= wire::kMaxTextSize);
        FUZZ_CHECK(message.find(wire::kTextTerminator) == message.size() - 1);
        FUZZ_CHECK(reader.MessageType().IsNil());
      }
      found.push_back({reader.MessageType(), std::string(message)});
    }
  }
  // The result fed in pieces must equal the one-byte scan: the same frames, in the same order,
  // with the same bytes.
  FUZZ_CHECK(found == (text ? ScanText(stream) : ScanBinary(stream)));
  return 0;
}
