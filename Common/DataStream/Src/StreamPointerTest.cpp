/*
 * Tests that pointers written to a network data stream take exactly their own eight bytes each and
 * read back equal, null included. It also checks that a read finding fewer bytes fails without
 * changing the target pointer.
 */
#include "StreamPointer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quorvel {
namespace {

class StreamPointerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateNetworkDataStream(stream_), S_OK); }

  RefPtr<IDataStream> stream_;
};

TEST_F(StreamPointerTest, PointersTravelAsTheirEightRawBytes) {
  int first = 1;
  std::string second = "two";
  ASSERT_EQ(WritePointer(*stream_, &first), S_OK);
  ASSERT_EQ(WritePointer(*stream_, &second), S_OK);
  ASSERT_EQ(WritePointer(*stream_, nullptr), S_OK);

  uint32_t size = 0;
  stream_->GetSize(size);
  // Three pointers, the null one included, make 3 × 8 = 24 bytes.
  EXPECT_EQ(size, 3 * kStreamPointerSize);
  std::string bytes;
  uint32_t length = 0;
  ASSERT_EQ(stream_->GetRemaining(bytes, length), S_OK);
  const int* written = &first;
  // The stream's first eight bytes must equal the bytes of &first itself, compared raw.
  EXPECT_EQ(std::memcmp(bytes.data(), &written, kStreamPointerSize), 0);

  int* readFirst = nullptr;
  std::string* readSecond = nullptr;
  // Starts non-null, so reading back the written null proves the read stored a value.
  void* readNull = &first;
  EXPECT_EQ(ReadPointer(*stream_, readFirst), S_OK);
  EXPECT_EQ(ReadPointer(*stream_, readSecond), S_OK);
  EXPECT_EQ(ReadPointer(*stream_, readNull), S_OK);
  EXPECT_EQ(readFirst, &first);
  EXPECT_EQ(readSecond, &second);
  EXPECT_EQ(readNull, nullptr);
}

TEST_F(StreamPointerTest, ShortReadFailsAndLeavesThePointerAlone) {
  // None, one, and one short of a whole pointer: every case is a short read.
  for (uint32_t present : {0u, 1u, 7u}) {
    SCOPED_TRACE(present);
    stream_->Reset();
    stream_->Rewind();
    const char bytes[kStreamPointerSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only the first present bytes go in, so the read that follows always comes up short.
    ASSERT_EQ(stream_->WriteBytes(bytes, present), S_OK);
    int value = 0;
    int* pointer = &value;
    EXPECT_EQ(ReadPointer(*stream_, pointer), E_FAILED);
    EXPECT_EQ(pointer, &value);
  }
}

}  // namespace
}  // namespace quorvel
