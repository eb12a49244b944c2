// Runs a sequence of stream operations chosen by the input against the stream and against a
// plain model of it (the bytes, the read position, the error flag), and checks that every
// answer, every value read and every count matches: a read never returns more than was
// asked or than was present.
// Input: one operation byte each, followed by that operation's arguments.

#include <bit>
#include <cstring>
#include <string>

#include "DataStream.h"
#include "FuzzInput.h"

namespace quorvel::test {
namespace {

// What the stream should be.
struct Model {
  // Every byte written since the last Reset, in wire order.
  std::string bytes;
  size_t position = 0;
  // Set by a short read or by a SetPosition past the end. While set, reads fail and Append
  // refuses, until ReadBytes or Rewind clears it.
  bool failed = false;

  size_t Available() const { return bytes.size() - position; }

  // A fixed-size read: the little-endian value, or nothing (and the stream failed).
  bool Take(size_t width, uint64_t& bits) {
    // A failed model neither reads nor moves.
    if (failed) return false;
    // A short read: with 3 bytes, position 1 and width 4, only 2 bytes are available, so position
    // becomes 3 and the model fails.
    if (Available() < width) {
      position = bytes.size();
      failed = true;
      return false;
    }
    // Byte i supplies bits 8*i and up, so the bytes 01 02 give 0x0201.
    bits = 0;
    for (size_t i = 0; i < width; ++i) {
      bits |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[position + i])) << (8 * i);
    }
    position += width;
    return true;
  }

  // Refused without appending while failed, mirroring the stream's E_FAILED.
  Result Append(const std::string& more) {
    if (failed) return E_FAILED;
    bytes += more;
    return S_OK;
  }
};

// Low byte first: 0x0102 at width 2 gives the bytes 02 01.
std::string LittleEndian(uint64_t bits, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) out += static_cast<char>(bits >> (8 * i));
  return out;
}

template <class T>
void CheckFixedRead(IDataStream& stream, Model& model, Result (IDataStream::*read)(T&)) {
  using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
               std::conditional_t<sizeof(T) == 2, uint16_t,
               std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  // A sentinel bit pattern in the output, so a failed read that writes the value anyway is caught.
  const T before = std::bit_cast<T>(static_cast<Bits>(0x5a5a5a5a5a5a5a5aull));
  T value = before;
  uint64_t bits = 0;
  const bool expected = model.Take(sizeof(T), bits);
  const Result result = (stream.*read)(value);
  FUZZ_CHECK(Succeeded(result) == expected);
  const T wanted = expected ? std::bit_cast<T>(static_cast<Bits>(bits)) : before;
  // Compared bit for bit, since a float or double NaN never equals itself under ==.
  FUZZ_CHECK(std::memcmp(&value, &wanted, sizeof(T)) == 0);
}

template <class T>
void CheckFixedWrite(IDataStream& stream, Model& model, Result (IDataStream::*write)(T), T value) {
  using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
               std::conditional_t<sizeof(T) == 2, uint16_t,
               std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  // The expected result is taken from the model before the write, so both see the same failed
  // flag.
  const Result expected = model.Append(LittleEndian(std::bit_cast<Bits>(value), sizeof(T)));
  FUZZ_CHECK((stream.*write)(value) == expected);
}

void CheckReadString(IDataStream& stream, Model& model) {
  std::string value = "untouched";
  // Kept so that an over-long length can put the model back before the prefix, as the stream does.
  const size_t lengthPosition = model.position;
  uint64_t length = 0;
  Result expected = E_FAILED;
  std::string wanted = value;
  if (model.Take(4, length)) {
    // Too long: the position is restored, the model is not failed, the value stays untouched, and
    // the result is E_FAILED.
    if (length > IDataStream::MaxStringLength) {
      model.position = lengthPosition;
    } else {
      // A length past the end yields only the bytes present: a length of 10 with 3 bytes left
      // gives those 3, moves to the end and succeeds.
      const size_t present = std::min<size_t>(length, model.Available());
      wanted = model.bytes.substr(model.position, present);
      model.position += present;
      expected = S_OK;
    }
  }
  FUZZ_CHECK(stream.ReadString(value) == expected);
  FUZZ_CHECK(value == wanted);
}

void CheckReadBytes(IDataStream& stream, Model& model, uint32_t count) {
  std::string buffer(count, '\0');
  // Preset to a value no read here can return, so a call that leaves got unset is caught.
  uint32_t got = 12345;
  FUZZ_CHECK(stream.ReadBytes(buffer.data(), count, got) == S_OK);
  size_t taken = 0;
  // A failed stream gives nothing even when bytes remain; either way the flag is cleared
  // afterwards.
  if (!model.failed) taken = std::min<size_t>(count, model.Available());
  FUZZ_CHECK(got == taken && got <= count);
  FUZZ_CHECK(buffer.compare(0, got, model.bytes, model.position, taken) == 0);
  model.position += taken;
  model.failed = false;
}

void CheckRemaining(IDataStream& stream, const Model& model) {
  std::string bytes;
  uint32_t length = 0;
  const Result result = stream.GetRemaining(bytes, length);
  // While failed, the remaining bytes are the whole buffer from offset 0, with E_FAILED.
  const size_t from = model.failed ? 0 : model.position;
  FUZZ_CHECK(result == (model.failed ? E_FAILED : S_OK));
  FUZZ_CHECK(bytes == model.bytes.substr(from) && length == bytes.size());
}

void CheckPosition(IDataStream& stream, const Model& model) {
  uint32_t position = 0;
  uint32_t size = 0;
  // Size answers even while failed; position answers only when not failed.
  FUZZ_CHECK(stream.GetSize(size) == S_OK && size == model.bytes.size());
  const Result result = stream.GetPosition(position);
  FUZZ_CHECK(result == (model.failed ? E_FAILED : S_OK));
  if (!model.failed) FUZZ_CHECK(position == model.position);
}

void RunOperation(FuzzInput& input, IDataStream& stream, Model& model) {
  // The result picks one of 27 operations: 0 to 9 are fixed reads, then come bool, string, bytes,
  // remaining, position, seek, Rewind, Reset and the writes, and 26 falls to the float write.
  switch (input.Byte() % 27) {
    case 0: CheckFixedRead<int8_t>(stream, model, &IDataStream::ReadInt8); break;
    case 1: CheckFixedRead<uint8_t>(stream, model, &IDataStream::ReadUInt8); break;
    case 2: CheckFixedRead<int16_t>(stream, model, &IDataStream::ReadInt16); break;
    case 3: CheckFixedRead<uint16_t>(stream, model, &IDataStream::ReadUInt16); break;
    case 4: CheckFixedRead<int32_t>(stream, model, &IDataStream::ReadInt32); break;
    case 5: CheckFixedRead<uint32_t>(stream, model, &IDataStream::ReadUInt32); break;
    case 6: CheckFixedRead<int64_t>(stream, model, &IDataStream::ReadInt64); break;
    case 7: CheckFixedRead<uint64_t>(stream, model, &IDataStream::ReadUInt64); break;
    case 8: CheckFixedRead<float>(stream, model, &IDataStream::ReadFloat); break;
    case 9: CheckFixedRead<double>(stream, model, &IDataStream::ReadDouble); break;
    case 10: {
      bool value = false;
      uint64_t bits = 0;
      const bool expected = model.Take(1, bits);
      FUZZ_CHECK(Succeeded(stream.ReadBool(value)) == expected);
      FUZZ_CHECK(value == (expected && bits != 0));
      break;
    }
    case 11: CheckReadString(stream, model); break;
    // Counts below 512, often beyond the bytes present.
    case 12: CheckReadBytes(stream, model, input.UInt16() % 512); break;
    case 13: CheckRemaining(stream, model); break;
    case 14: CheckPosition(stream, model); break;
    case 15: {
      // Below 600, so positions past the end occur.
      const uint32_t position = input.UInt16() % 600;
      Result expected = E_FAILED;
      // A position past the end fails the stream without moving it; an already failed stream
      // refuses with no change.
      if (!model.failed && position > model.bytes.size()) {
        model.failed = true;
      } else if (!model.failed) {
        model.position = position;
        expected = S_OK;
      }
      FUZZ_CHECK(stream.SetPosition(position) == expected);
      break;
    }
    case 16:
      FUZZ_CHECK(stream.Rewind() == S_OK);
      model.position = 0;
      model.failed = false;
      break;
    case 17:
      // Reset empties the buffer even when failed, but then answers E_FAILED and leaves the flag
      // set.
      FUZZ_CHECK(stream.Reset() == (model.failed ? E_FAILED : S_OK));
      model.bytes.clear();
      model.position = 0;
      break;
    case 18: CheckFixedWrite<uint8_t>(stream, model, &IDataStream::WriteUInt8, input.Byte()); break;
    case 19: CheckFixedWrite<uint16_t>(stream, model, &IDataStream::WriteUInt16, input.UInt16()); break;
    case 20: CheckFixedWrite<uint32_t>(stream, model, &IDataStream::WriteUInt32, input.UInt32()); break;
    case 21:
      CheckFixedWrite<int64_t>(stream, model, &IDataStream::WriteInt64,
                               static_cast<int64_t>(uint64_t{input.UInt32()} << 32 | input.UInt32()));
      break;
    case 22: {
      const uint8_t byte = input.Byte();
      // Only the low bit is used; true is written as the byte 1.
      FUZZ_CHECK(stream.WriteBool(byte & 1) == model.Append(std::string(1, (byte & 1) ? '\1' : '\0')));
      break;
    }
    case 23: {
      const std::string value = input.ShortBytes(64);
      // The expected encoding is the 4-byte little-endian length followed by the bytes.
      FUZZ_CHECK(stream.WriteString(value) == model.Append(LittleEndian(value.size(), 4) + value));
      break;
    }
    case 24: {
      // Raw bytes, possibly a length prefix that promises more than follows.
      const std::string bytes = input.ShortBytes(64);
      // An empty write appends nothing and reports only whether the stream is failed.
      const Result expected = bytes.empty() ? (model.failed ? E_FAILED : S_OK) : model.Append(bytes);
      FUZZ_CHECK(stream.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size())) == expected);
      break;
    }
    case 25: {
      const uint32_t length = input.UInt32();
      // A bare 32-bit value that a later ReadString may take as a length longer than what follows,
      // or above MaxStringLength.
      FUZZ_CHECK(stream.WriteUInt32(length) == model.Append(LittleEndian(length, 4)));
      break;
    }
    default: {
      float value = 0;
      const uint32_t bits = input.UInt32();
      // The raw bits are copied in, so NaN payloads and infinities are written too.
      std::memcpy(&value, &bits, sizeof value);
      CheckFixedWrite<float>(stream, model, &IDataStream::WriteFloat, value);
      break;
    }
  }
}

// Each seed is built with an explicit length, so embedded zero bytes stay part of the input.
FuzzSeeds Seeds() {
  // Operation bytes as RunOperation reads them.
  return {
      {"write-then-read-each", std::string("\x17\x05hello\x14\x01\x02\x03\x04\x0b\x05\x0e", 14)},
      {"long-string-claim", std::string("\x19\xff\xff\xff\x7f\x18\x03\x61\x62\x63\x0b\x0d", 12)},
      {"short-reads", std::string("\x12\x07\x07\x0e\x0c\x10\x00\x10\x0e\x0f\x05\x00\x0e", 13)},
  };
}

}  // namespace
}  // namespace quorvel::test

QUORVEL_FUZZ_SEEDS(quorvel::test::Seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  using namespace quorvel::test;
  FuzzInput input(data, size);
  RefPtr<IDataStream> stream;
  // Empty at the start, like the fresh Model.
  CreateNetworkDataStream(stream);
  Model model;
  while (!input.Empty()) RunOperation(input, *stream, model);
  // A final check that the unread bytes, or the whole buffer if the stream is failed, match the
  // model.
  CheckRemaining(*stream, model);
  return 0;
}
