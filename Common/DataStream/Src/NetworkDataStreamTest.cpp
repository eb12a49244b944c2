/*
 * Tests the in-memory stream from the outside. They check the exact little-endian bytes of each
 * value type, that values follow one another with no framing, and how a failed stream refuses work
 * until ReadBytes or Rewind clears it. They also cover ReadBytes, GetRemaining, UnreadBytes,
 * SetPosition and Reset at their edges, and that every stream the factory hands out looks new,
 * even when it is a released stream being reused. The fixture makes one stream per test through
 * the factory, and most helpers go through the IDataStream interface. Global operator new is
 * replaced so one test can measure the largest allocation a string read makes.
 */
#include "NetworkDataStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The largest single allocation made by a thread while it watches. Global operator new is
// replaced for this test executable to observe what a read really reserves. Every plain
// form of new and delete is replaced, all forwarding to malloc and free, so allocations
// pair up as before and the sanitizers still see each block (they lose only their check
// that new[] meets delete[]). Kept out of line so the compiler does not pair an inlined
// free with a new expression and warn.
namespace {
// Thread-local, so only allocations made by the thread that switched watching on are recorded, and
// a watching test is not disturbed by other threads.
thread_local bool watchingAllocations = false;
// The test resets this to 0 just before watching, so allocations made while the stream was being
// filled do not count.
thread_local size_t largestAllocation = 0;

// malloc(0) may return null, which AllocateOrThrow would take as exhaustion; asking for one byte
// instead keeps a zero-size new from throwing.
void* Allocate(size_t size) noexcept {
  if (watchingAllocations && size > largestAllocation) largestAllocation = size;
  return std::malloc(size == 0 ? 1 : size);
}
// The throwing forms of new must report exhaustion with bad_alloc rather than return null, which
// the nothrow forms below are allowed to do.
void* AllocateOrThrow(size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
}  // namespace

// Both throwing forms record their size through Allocate, so a buffer reserved by std::string or
// std::vector is seen whichever form the library uses.
[[gnu::noinline]] void* operator new(size_t size) { return AllocateOrThrow(size); }
[[gnu::noinline]] void* operator new[](size_t size) { return AllocateOrThrow(size); }
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
[[gnu::noinline]] void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
// Every delete form frees with free, matching the malloc in Allocate; the sized forms ignore the
// size they are given.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test starts with a fresh stream from the factory, so there are no bytes, position or flags
// left over from another test.
class NetworkDataStreamTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so the body never dereferences a null stream_.
  void SetUp() override { ASSERT_EQ(S_OK, CreateNetworkDataStream(stream_)); }

  IDataStream& Stream() { return *stream_; }

  // WriteBytes adds no length prefix, so these bytes land at the end of the buffer exactly as
  // given.
  void Fill(const Bytes& bytes) {
    ASSERT_EQ(S_OK, Stream().WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }

  // The bytes from the read position to the end.
  Bytes Remaining() {
    // Uses EXPECT, not ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    std::string bytes;
    uint32_t length = 0;
    EXPECT_EQ(S_OK, Stream().GetRemaining(bytes, length));
    EXPECT_EQ(bytes.size(), length);
    return Bytes(bytes.begin(), bytes.end());
  }

  // Works on a failed stream too, which lets tests check that refused writes added nothing.
  uint32_t Size() {
    uint32_t size = 0;
    EXPECT_EQ(S_OK, Stream().GetSize(size));
    return size;
  }

  uint32_t Position() {
    // Starts at a value no test expects, so a GetPosition that fails without writing cannot pass
    // as 0.
    uint32_t position = 0xDEADBEEF;
    EXPECT_EQ(S_OK, Stream().GetPosition(position));
    return position;
  }

  // Leaves the stream failed by reading a 32-bit value from three bytes.
  void FailWithShortRead() {
    // ReadInt32 needs four bytes and finds three. It consumes them, leaving the position at 3 and
    // the size at 3, and fails the stream.
    Fill({1, 2, 3});
    int32_t value = 0;
    ASSERT_EQ(E_FAILED, Stream().ReadInt32(value));
  }

  RefPtr<IDataStream> stream_;
};

// One value: how it is written, the bytes it must produce, and that it reads back.
struct EncodingCase {
  const char* name;
  // Returns the Result so the loop can assert the write; readBack makes its own EXPECT checks.
  std::function<Result(IDataStream&)> write;
  Bytes bytes;
  std::function<void(IDataStream&)> readBack;
};

// Pointers to IDataStream's member functions let a single table cover every fixed-size type. The
// lambdas capture the value and the pointers by copy, so each case owns them after Row returns.
template <class T>
EncodingCase Row(const char* name, Result (IDataStream::*write)(T),
                 Result (IDataStream::*read)(T&), T value, Bytes bytes) {
  return {name, [=](IDataStream& s) { return (s.*write)(value); }, std::move(bytes),
          [=](IDataStream& s) {
            T got{};
            EXPECT_EQ(S_OK, (s.*read)(got));
            EXPECT_EQ(value, got);
          }};
}

EncodingCase StringRow(const char* name, std::string value, Bytes bytes) {
  return {name, [=](IDataStream& s) { return s.WriteString(value); }, std::move(bytes),
          [=](IDataStream& s) {
            // Starts non-empty, so a read that never assigns cannot match an expected empty
            // string.
            std::string got = "untouched";
            EXPECT_EQ(S_OK, s.ReadString(got));
            EXPECT_EQ(value, got);
          }};
}

TEST_F(NetworkDataStreamTest, EveryValueHasItsLittleEndianBytesAndReadsBack) {
  using I = IDataStream;
  const std::vector<EncodingCase> cases = {
      Row<int8_t>("int8 -2", &I::WriteInt8, &I::ReadInt8, -2, {0xFE}),
      Row<uint8_t>("uint8 0xAB", &I::WriteUInt8, &I::ReadUInt8, 0xAB, {0xAB}),
      Row<int16_t>("int16 -2", &I::WriteInt16, &I::ReadInt16, -2, {0xFE, 0xFF}),
      Row<uint16_t>("uint16 0x1234", &I::WriteUInt16, &I::ReadUInt16, 0x1234, {0x34, 0x12}),
      // The signed and unsigned variants of one width make the same bytes.
      Row<uint16_t>("uint16 0xFFFE", &I::WriteUInt16, &I::ReadUInt16, 0xFFFE, {0xFE, 0xFF}),
      Row<int32_t>("int32 -2", &I::WriteInt32, &I::ReadInt32, -2, {0xFE, 0xFF, 0xFF, 0xFF}),
      Row<uint32_t>("uint32 1", &I::WriteUInt32, &I::ReadUInt32, 1, {0x01, 0x00, 0x00, 0x00}),
      Row<uint32_t>("uint32 0x12345678", &I::WriteUInt32, &I::ReadUInt32, 0x12345678,
                    {0x78, 0x56, 0x34, 0x12}),
      Row<int64_t>("int64 min", &I::WriteInt64, &I::ReadInt64,
                   std::numeric_limits<int64_t>::min(), {0, 0, 0, 0, 0, 0, 0, 0x80}),
      Row<uint64_t>("uint64 0x0102030405060708", &I::WriteUInt64, &I::ReadUInt64,
                    0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}),
      Row<float>("float 1.0", &I::WriteFloat, &I::ReadFloat, 1.0f, {0x00, 0x00, 0x80, 0x3F}),
      Row<float>("float -2.5", &I::WriteFloat, &I::ReadFloat, -2.5f, {0x00, 0x00, 0x20, 0xC0}),
      Row<double>("double 1.0", &I::WriteDouble, &I::ReadDouble, 1.0,
                  {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
      Row<double>("double 0.1", &I::WriteDouble, &I::ReadDouble, 0.1,
                  {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}),
      Row<bool>("bool true", &I::WriteBool, &I::ReadBool, true, {0x01}),
      Row<bool>("bool false", &I::WriteBool, &I::ReadBool, false, {0x00}),
      StringRow("empty string", "", {0, 0, 0, 0}),
      StringRow("string AB", "AB", {0x02, 0, 0, 0, 0x41, 0x42}),
      // Content is copied as it is: no terminator, no conversion, embedded zeros kept.
      StringRow("binary string", std::string("\0\xFF\xC3\xA9", 4),
                {4, 0, 0, 0, 0x00, 0xFF, 0xC3, 0xA9}),
  };
  // Each case gets its own stream, so no earlier case's bytes come before the bytes being
  // compared.
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<IDataStream> stream;
    ASSERT_EQ(S_OK, CreateNetworkDataStream(stream));
    ASSERT_EQ(S_OK, c.write(*stream));
    std::string bytes;
    uint32_t length = 0;
    // Nothing has been read yet, so the remaining bytes are the whole encoding.
    ASSERT_EQ(S_OK, stream->GetRemaining(bytes, length));
    EXPECT_EQ(c.bytes, Bytes(bytes.begin(), bytes.end()));
    c.readBack(*stream);
    uint32_t position = 0;
    ASSERT_EQ(S_OK, stream->GetPosition(position));
    // For example, "string AB" must leave the position at 6: four length bytes plus two content
    // bytes.
    EXPECT_EQ(c.bytes.size(), position) << "a read takes exactly the bytes of its value";
  }
}

TEST_F(NetworkDataStreamTest, ValuesFollowEachOtherWithoutTagsOrPadding) {
  ASSERT_EQ(S_OK, Stream().WriteUInt8(0x01));
  ASSERT_EQ(S_OK, Stream().WriteString("Hi"));
  ASSERT_EQ(S_OK, Stream().WriteUInt16(0xBEEF));
  const uint8_t blob[] = {0xAA, 0xBB};
  ASSERT_EQ(S_OK, Stream().WriteBytes(blob, sizeof(blob)));
  // 0x01, then the length 2 as four bytes, then 'H' and 'i', then 0xBEEF low byte first, then the
  // blob as it is: 1 + 4 + 2 + 2 + 2 = 11 bytes.
  EXPECT_EQ((Bytes{0x01, 0x02, 0, 0, 0, 'H', 'i', 0xEF, 0xBE, 0xAA, 0xBB}), Remaining());
  EXPECT_EQ(11u, Size());
}

TEST_F(NetworkDataStreamTest, AnyNonZeroByteReadsAsTrue) {
  Fill({0x02, 0xFF, 0x00});
  bool value = false;
  ASSERT_EQ(S_OK, Stream().ReadBool(value));
  EXPECT_TRUE(value);
  ASSERT_EQ(S_OK, Stream().ReadBool(value));
  EXPECT_TRUE(value);
  ASSERT_EQ(S_OK, Stream().ReadBool(value));
  EXPECT_FALSE(value);
}

TEST_F(NetworkDataStreamTest, StringRunningPastTheEndYieldsTheBytesPresent) {
  // The declared length is 5, but only two content bytes follow the four length bytes.
  Fill({0x05, 0, 0, 0, 0x41, 0x42});
  std::string value;
  ASSERT_EQ(S_OK, Stream().ReadString(value));
  // A short string still answers S_OK. It takes the two bytes present and moves the position to 4
  // + 2 = 6.
  EXPECT_EQ("AB", value);
  EXPECT_EQ(6u, Position());  // not failed: the position can still be read
}

TEST_F(NetworkDataStreamTest, StringLengthLimit) {
  // A length above the limit must answer E_FAILED but keep the stream usable. Position() still
  // expects S_OK, which is also why Reset at the top of the next round can succeed.
  struct Case {
    uint32_t declared;
    Result result;
    std::string value;
    uint32_t positionAfter;
  };
  // A leading 32-bit value puts the length at offset 4, so a restored position is visible.
  const Case cases[] = {
      {IDataStream::MaxStringLength, S_OK, "AB", 10},
      {IDataStream::MaxStringLength + 1, E_FAILED, "untouched", 4},
      {0xFFFFFFFF, E_FAILED, "untouched", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    // Reset empties the buffer and sets the position back to 0, so every case lays out the same
    // bytes from the start.
    ASSERT_EQ(S_OK, Stream().Reset());
    ASSERT_EQ(S_OK, Stream().WriteUInt32(7));
    ASSERT_EQ(S_OK, Stream().WriteUInt32(c.declared));
    Fill({0x41, 0x42});
    uint32_t lead = 0;
    ASSERT_EQ(S_OK, Stream().ReadUInt32(lead));
    std::string value = "untouched";
    EXPECT_EQ(c.result, Stream().ReadString(value));
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.positionAfter, Position());
  }
}

TEST_F(NetworkDataStreamTest, ShortStringReservesOnlyWhatIsPresent) {
  // The declared length is the maximum, but only three bytes follow it: seven bytes in all.
  ASSERT_EQ(S_OK, Stream().WriteUInt32(IDataStream::MaxStringLength));
  Fill({0x41, 0x42, 0x43});
  std::string value;
  largestAllocation = 0;
  watchingAllocations = true;
  // Watching stops before the ASSERT, so any allocation gtest makes while reporting is not
  // counted.
  const Result result = Stream().ReadString(value);
  watchingAllocations = false;
  ASSERT_EQ(S_OK, result);
  EXPECT_EQ("ABC", value);
  EXPECT_LT(largestAllocation, 1024u) << "a 100 MiB length on a 7-byte stream";
}

TEST_F(NetworkDataStreamTest, StringWithoutWholeLengthFailsTheStream) {
  // Two bytes cannot hold a 32-bit length, so the read fails and the stream stays failed.
  Fill({0x05, 0x00});
  std::string value = "untouched";
  EXPECT_EQ(E_FAILED, Stream().ReadString(value));
  EXPECT_EQ("untouched", value);
  uint32_t position = 0;
  EXPECT_EQ(E_FAILED, Stream().GetPosition(position));
}

TEST_F(NetworkDataStreamTest, ShortFixedReadFailsUntilRewind) {
  FailWithShortRead();
  uint8_t byte = 0x55;
  // Refused because the stream is failed, not only because the position is at the end; byte keeps
  // 0x55.
  EXPECT_EQ(E_FAILED, Stream().ReadUInt8(byte));
  EXPECT_EQ(0x55, byte);
  // Rewind clears the flags and moves back to 0, so the first byte, 1, reads again.
  ASSERT_EQ(S_OK, Stream().Rewind());
  EXPECT_EQ(0u, Position());
  ASSERT_EQ(S_OK, Stream().ReadUInt8(byte));
  EXPECT_EQ(1, byte);
}

TEST_F(NetworkDataStreamTest, FailedStreamRefusesReadsWritesAndPositionChanges) {
  FailWithShortRead();
  // Covers reads, writes of each kind and position changes, and each must leave the stream failed
  // for the next one.
  const std::vector<std::pair<const char*, std::function<Result(IDataStream&)>>> refused = {
      {"ReadUInt8", [](IDataStream& s) { uint8_t v = 0; return s.ReadUInt8(v); }},
      {"ReadDouble", [](IDataStream& s) { double v = 0; return s.ReadDouble(v); }},
      {"ReadString", [](IDataStream& s) { std::string v; return s.ReadString(v); }},
      {"WriteUInt8", [](IDataStream& s) { return s.WriteUInt8(9); }},
      {"WriteUInt64", [](IDataStream& s) { return s.WriteUInt64(9); }},
      {"WriteString", [](IDataStream& s) { return s.WriteString("x"); }},
      {"WriteBytes", [](IDataStream& s) { const char b = 'x'; return s.WriteBytes(&b, 1); }},
      {"GetPosition", [](IDataStream& s) { uint32_t p = 0; return s.GetPosition(p); }},
      {"SetPosition", [](IDataStream& s) { return s.SetPosition(0); }},
  };
  for (const auto& [name, operation] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(E_FAILED, operation(Stream()));
    // GetSize still answers on a failed stream, so a size of 3 shows that no refused write
    // appended anything.
    EXPECT_EQ(3u, Size()) << "nothing was written";
  }
  // Still failed after all of them: Rewind is what brings it back, at position 0.
  ASSERT_EQ(S_OK, Stream().Rewind());
  // Shows that the position is back at 0 and that the three original bytes are all the buffer
  // holds.
  EXPECT_EQ((Bytes{1, 2, 3}), Remaining());
}

TEST_F(NetworkDataStreamTest, ReadBytesReportsShortReadsAndClearsTheFlags) {
  Fill({1, 2, 3, 4, 5});
  uint8_t buffer[8] = {};
  uint32_t got = 99;
  ASSERT_EQ(S_OK, Stream().ReadBytes(buffer, 2, got));
  EXPECT_EQ(2u, got);
  EXPECT_EQ(2, buffer[1]);
  // Asking for 8 bytes when 3 are left is a short read, not a failure: got is 3 and the result is
  // S_OK.
  ASSERT_EQ(S_OK, Stream().ReadBytes(buffer, 8, got));
  EXPECT_EQ(3u, got);
  EXPECT_EQ(5, buffer[2]);
  EXPECT_EQ(5u, Position());

  int16_t value = 0;
  // Two bytes are needed at the end of the buffer, so the stream fails.
  ASSERT_EQ(E_FAILED, Stream().ReadInt16(value));
  // On the failed stream nothing is copied, so got is 0, but the flags are cleared, so the next
  // write is accepted.
  ASSERT_EQ(S_OK, Stream().ReadBytes(buffer, 8, got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(5u, Position()) << "the flags are cleared where the failed read left off";
  EXPECT_EQ(S_OK, Stream().WriteUInt8(6));
  // The byte written after the failure is readable from position 5, where reading left off.
  EXPECT_EQ(S_OK, Stream().ReadBytes(buffer, 8, got));
  EXPECT_EQ(1u, got);
  EXPECT_EQ(6, buffer[0]);
}

TEST_F(NetworkDataStreamTest, NullBuffersAreRefusedUnlessEmpty) {
  uint32_t got = 7;
  EXPECT_EQ(E_INVALIDPOINTER, Stream().WriteBytes(nullptr, 3));
  // A null pointer with a count of 0 is accepted and writes nothing, so the size stays 0.
  EXPECT_EQ(S_OK, Stream().WriteBytes(nullptr, 0));
  EXPECT_EQ(0u, Size());
  Fill({1});
  // Refused without touching state, so the position stays 0 and got keeps 7 until the empty read
  // below sets it to 0.
  EXPECT_EQ(E_INVALIDPOINTER, Stream().ReadBytes(nullptr, 1, got));
  EXPECT_EQ(S_OK, Stream().ReadBytes(nullptr, 0, got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(0u, Position());
}

TEST_F(NetworkDataStreamTest, RewindReadsFromTheStartAgain) {
  Fill({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  uint32_t value = 0;
  ASSERT_EQ(S_OK, Stream().ReadUInt32(value));
  ASSERT_EQ(S_OK, Stream().Rewind());
  ASSERT_EQ(S_OK, Stream().ReadUInt32(value));
  // The first four bytes again, least significant first: 01 02 03 04 read as 0x04030201.
  EXPECT_EQ(0x04030201u, value);
}

TEST_F(NetworkDataStreamTest, RemainingIsFromTheReadPositionAndDoesNotMoveIt) {
  Fill({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  uint32_t value = 0;
  ASSERT_EQ(S_OK, Stream().ReadUInt32(value));
  EXPECT_EQ((Bytes{5, 6, 7, 8, 9, 10}), Remaining());
  EXPECT_EQ(4u, Position());
  EXPECT_EQ(10u, Size());
}

// Streams of this type are read in place, others (a derived type too) through GetRemaining:
// both give the bytes from the read position on.
TEST_F(NetworkDataStreamTest, UnreadBytesAreTheBytesFromTheReadPositionOfAnyStream) {
  // A subclass is not the exact type, so UnreadBytes has to take its copying path for it, while
  // the fixture's stream is read in place.
  class DerivedStream : public NetworkDataStream {};
  RefPtr<IDataStream> derived(new DerivedStream);
  for (IDataStream* stream : {&Stream(), derived.get()}) {
    const uint8_t bytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    ASSERT_EQ(S_OK, stream->WriteBytes(bytes, sizeof bytes));
    uint16_t skipped = 0;
    ASSERT_EQ(S_OK, stream->ReadUInt16(skipped));
    std::string scratch;
    EXPECT_EQ("cdef", UnreadBytes(*stream, scratch));
    // The GetPosition result is ignored here; the stream is not failed, so position holds the real
    // offset.
    EXPECT_EQ(2u, [&] {
      uint32_t position = 0;
      stream->GetPosition(position);
      return position;
    }()) << "the read position stays";
  }
}

TEST_F(NetworkDataStreamTest, RemainingOfFailedStreamIsTheWholeBufferAndFails) {
  FailWithShortRead();
  std::string bytes;
  uint32_t length = 0;
  // Unlike Remaining(), which expects S_OK, a failed stream returns the whole buffer, all three
  // bytes, with E_FAILED.
  EXPECT_EQ(E_FAILED, Stream().GetRemaining(bytes, length));
  EXPECT_EQ(std::string("\x01\x02\x03"), bytes);
  EXPECT_EQ(3u, length);
  EXPECT_EQ(3u, Size()) << "the size stays known on a failed stream";
}

TEST_F(NetworkDataStreamTest, SetPositionWithinAndBeyondTheEnd) {
  Fill({10, 11, 12, 13});
  uint8_t byte = 0;
  ASSERT_EQ(S_OK, Stream().SetPosition(2));
  ASSERT_EQ(S_OK, Stream().ReadUInt8(byte));
  EXPECT_EQ(12, byte);
  // The position may equal the size, 4, which is the end with nothing left to read.
  ASSERT_EQ(S_OK, Stream().SetPosition(4));
  EXPECT_EQ(4u, Position());
  // An offset of 5 is past the end, so the stream fails and GetPosition is refused until Rewind.
  EXPECT_EQ(E_FAILED, Stream().SetPosition(5));
  uint32_t position = 0;
  EXPECT_EQ(E_FAILED, Stream().GetPosition(position));
  ASSERT_EQ(S_OK, Stream().Rewind());
  EXPECT_EQ(0u, Position());
}

TEST_F(NetworkDataStreamTest, ResetEmptiesButKeepsTheFlags) {
  Fill({1, 2, 3, 4, 5});
  uint8_t byte = 0;
  ASSERT_EQ(S_OK, Stream().ReadUInt8(byte));
  ASSERT_EQ(S_OK, Stream().Reset());
  EXPECT_EQ(0u, Size());
  EXPECT_EQ(0u, Position());
  ASSERT_EQ(S_OK, Stream().WriteUInt8(9));
  ASSERT_EQ(S_OK, Stream().ReadUInt8(byte));
  EXPECT_EQ(9, byte);

  // The buffer is empty after the earlier read, so this read fails the stream.
  ASSERT_EQ(E_FAILED, Stream().ReadUInt8(byte));
  // Reset reports E_FAILED, yet Size() shows that it still emptied the buffer.
  EXPECT_EQ(E_FAILED, Stream().Reset());
  EXPECT_EQ(0u, Size());
  EXPECT_EQ(E_FAILED, Stream().WriteUInt8(1)) << "still failed after Reset";
}

TEST_F(NetworkDataStreamTest, FactoryHandsOverTheOnlyReference) {
  RefPtr<IDataStream> stream;
  ASSERT_EQ(S_OK, CreateNetworkDataStream(stream));
  ASSERT_TRUE(stream);
  // AddRef returns the new count, so 2 means the factory's reference was the only one; Release
  // brings it back to 1, which the RefPtr drops at scope end.
  EXPECT_EQ(2, stream->AddRef());
  EXPECT_EQ(1, stream->Release());
}

// Released streams are handed out again: whatever the last owner left in one (bytes, a read
// position, a failure, a large buffer), the next owner gets a stream as good as new, on the
// thread that released it or on any other.
TEST(NetworkDataStreamReuseTest, EveryStreamFromTheFactoryStartsEmptyAndSound) {
  const auto expectNew = [](IDataStream& stream) {
    // Start at 1 so that a getter that fails without writing cannot pass as 0.
    uint32_t size = 1;
    uint32_t position = 1;
    EXPECT_EQ(S_OK, stream.GetSize(size));
    EXPECT_EQ(S_OK, stream.GetPosition(position));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0u, position);
    // A write followed by a matching read proves the stream is not failed and reads from where
    // writing began.
    EXPECT_EQ(S_OK, stream.WriteUInt32(0x01020304));
    uint32_t value = 0;
    EXPECT_EQ(S_OK, stream.ReadUInt32(value));
    EXPECT_EQ(0x01020304u, value);
  };
  const auto misuse = [](IDataStream& stream, int how) {
    // Case 2 grows the buffer to 64 KiB, well past the initial capacity, to check that a large
    // buffer does not carry over.
    const std::string bytes(how == 2 ? 64 * 1024 : 100, 'x');
    stream.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint64_t value = 0;
    if (how == 0) stream.ReadUInt64(value);
    // Case 1 reads 100 bytes eight at a time: 12 reads succeed, and the 13th finds only 4 bytes
    // and fails the stream.
    if (how == 1) {
      while (Succeeded(stream.ReadUInt64(value))) {
      }
    }
  };
  std::vector<RefPtr<IDataStream>> released;
  // Streams are released on another thread in rounds 4, 9, 14 and so on. Other even rounds are
  // kept in released, and the rest are released at the end of the round.
  for (int round = 0; round < 30; ++round) {
    RefPtr<IDataStream> stream;
    ASSERT_EQ(S_OK, CreateNetworkDataStream(stream));
    expectNew(*stream);
    misuse(*stream, round % 3);
    // Some go at once, some a few at a time, some on another thread.
    if (round % 5 == 4) {
      // The stream's last reference is dropped on a new thread, and join waits for that release
      // before the next stream is created.
      std::thread([moved = std::move(stream)]() mutable { moved = nullptr; }).join();
    } else if (round % 2 == 0) {
      released.push_back(std::move(stream));
    }
    // When a fourth stream is held, all four are released together, more at once than single
    // releases give.
    if (released.size() > 3) released.clear();
  }
  RefPtr<IDataStream> onOtherThread;
  std::thread([&] {
    ASSERT_EQ(S_OK, CreateNetworkDataStream(onOtherThread));
    expectNew(*onOtherThread);
    misuse(*onOtherThread, 1);
  }).join();
  onOtherThread = nullptr;
  RefPtr<IDataStream> last;
  // May be a reused stream; expectNew checks that it still starts empty and sound.
  ASSERT_EQ(S_OK, CreateNetworkDataStream(last));
  expectNew(*last);
}

}  // namespace
}  // namespace quorvel
