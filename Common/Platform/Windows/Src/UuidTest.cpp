/*
 * Tests UUID's parsing, text form, ordering, equality and hashing, stream form, and time-based
 * generation. kMessageType, a compile-time constant, serves as the reference value. Timestamp puts
 * back together the 60-bit time that Create splits over Data1, Data2 and the low 12 bits of Data3.
 * The stream tests write into a network data stream and read back from it. The generation tests
 * compare against libuuid itself, and check uniqueness across threads and the count of open
 * descriptors.
 */
#include "Uuid.h"

#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "DataStream.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

// The 64-bit Data4 argument is split with byte 0 most significant, so the bytes run 0x8c, 0x30,
// ... 0x66.
constexpr UUID kMessageType(0x7a49fb65, 0x09ab, 0x11de, 0x8c300800200c9a66ull);
static_assert(kMessageType.Data4()[0] == 0x8c && kMessageType.Data4()[7] == 0x66,
              "Data4 byte 0 is the most significant byte of the 64-bit value");
static_assert(UUID().IsNil() && !kMessageType.IsNil());

// The 60-bit timestamp of a time-based identifier.
uint64_t Timestamp(const UUID& id) {
  // This is the inverse of Create: Data3's top 12 bits go to bits 48 to 59, Data2 to bits 32 to 47
  // and Data1 to the low 32 bits, with the version nibble masked away.
  return (static_cast<uint64_t>(id.Data3() & 0x0FFF) << 48) |
         (static_cast<uint64_t>(id.Data2()) << 32) | id.Data1();
}

TEST(UuidTest, ParsesText) {
  struct Case {
    const char* text;
    UUID expected;
  };
  // For example, "1-2-3-4-5" joins its last two groups into "45", which reads as 0x45. A leading
  // space makes the first group nine characters long, over the limit of 8, so Data1 is 0. A
  // 17-digit Data4 group goes over 16 and gives 0.
  const Case cases[] = {
      {"7a49fb65-09ab-11de-8c30-0800200c9a66", kMessageType},
      {"7A49FB65-09AB-11DE-8C30-0800200C9A66", kMessageType},
      {"7a49FB65-09aB-11De-8C30-0800200c9A66", kMessageType},
      {"a0a14dd0-daad-11e3-9c1a-0800200c9a66",
       UUID(0xa0a14dd0, 0xdaad, 0x11e3, 0x9c1a0800200c9a66ull)},
      // Short groups are numbers, not fixed-width fields.
      {"1-2-3-4-5", UUID(1, 2, 3, 0x45)},
      // Without a '-' nothing is read.
      {"7a49fb6509ab11de8c300800200c9a66", UUID()},
      {"", UUID()},
      {"ffffffff", UUID()},
      // A field is read only when the '-' after it is there; Data4 needs a fourth one.
      {"1-2-3", UUID(1, 2, 0, 0)},
      {"1-2-3-4", UUID(1, 2, 3, 0)},
      {"ffffffff-", UUID(0xffffffff, 0, 0, 0)},
      // A group that is not hexadecimal, empty or too long leaves its field 0 only.
      {"zz-09ab-11de-8c30-0800200c9a66", UUID(0, 0x09ab, 0x11de, 0x8c300800200c9a66ull)},
      {"7a49fb6g-09ab-11de-8c30-0800200c9a66", UUID(0, 0x09ab, 0x11de, 0x8c300800200c9a66ull)},
      {"-09ab-11de-8c30-0800200c9a66", UUID(0, 0x09ab, 0x11de, 0x8c300800200c9a66ull)},
      {"17a49fb65-09ab-11de-8c30-0800200c9a66", UUID(0, 0x09ab, 0x11de, 0x8c300800200c9a66ull)},
      {"7a49fb65-109ab-11de-8c30-0800200c9a66", UUID(0x7a49fb65, 0, 0x11de, 0x8c300800200c9a66ull)},
      {"7a49fb65-09ab--8c30-0800200c9a66", UUID(0x7a49fb65, 0x09ab, 0, 0x8c300800200c9a66ull)},
      {"7a49fb65-09ab-11de-8c30-0800200c9a661", UUID(0x7a49fb65, 0x09ab, 0x11de, 0)},
      {"7a49fb65-09ab-11de-8c30-0800-200c9a66", UUID(0x7a49fb65, 0x09ab, 0x11de, 0)},
      {"7a49fb65-09ab-11de-8c30-0800200c9a6 ", UUID(0x7a49fb65, 0x09ab, 0x11de, 0)},
      {" 7a49fb65-09ab-11de-8c30-0800200c9a66", UUID(0, 0x09ab, 0x11de, 0x8c300800200c9a66ull)},
      {"0x7a49fb6-09ab-11de-8c30-0800200c9a66", UUID(0, 0x09ab, 0x11de, 0x8c300800200c9a66ull)},
      {"+7a49fb6-09ab-11de-8c30-0800200c9a66", UUID(0, 0x09ab, 0x11de, 0x8c300800200c9a66ull)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the text forms as well as the values makes a failure print readable identifiers.
    EXPECT_EQ(c.expected.ToString(), UUID(std::string(c.text)).ToString());
    EXPECT_EQ(c.expected, UUID(std::string(c.text)));
  }
}

TEST(UuidTest, TextFormIsLowerCaseAndReadsBack) {
  EXPECT_EQ("7a49fb65-09ab-11de-8c30-0800200c9a66", kMessageType.ToString());
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", UUID().ToString());
  // data4 = 4 lands in the last byte, because the text shows Data4 byte 0 first.
  EXPECT_EQ("00000001-0002-0003-0000-000000000004", UUID(1, 2, 3, 4).ToString());
  // The all-ones value and a generated one exercise every digit position and the version and
  // variant bits.
  const UUID samples[] = {kMessageType, UUID(), UUID(0xffffffff, 0xffff, 0xffff, ~0ull),
                          UUID::Generate()};
  for (const UUID& id : samples) {
    EXPECT_EQ(id, UUID(id.ToString()));
    std::ostringstream out;
    out << id;
    EXPECT_EQ(id.ToString(), out.str());
  }
}

TEST(UuidTest, OrdersFieldByFieldUnsigned) {
  // Each pair: first < second, and the first difference decides.
  const std::pair<const char*, const char*> ordered[] = {
      {"00000000-0000-0000-0000-000000000002", "00000001-0000-0000-0000-000000000000"},
      {"7fffffff-ffff-ffff-ffff-ffffffffffff", "80000000-0000-0000-0000-000000000000"},
      {"00000001-0001-ffff-ffff-ffffffffffff", "00000001-0002-0000-0000-000000000000"},
      {"00000001-0001-7fff-ffff-ffffffffffff", "00000001-0001-8000-0000-000000000000"},
      {"00000001-0001-0001-00ff-ffffffffffff", "00000001-0001-0001-0100-000000000000"},
      {"00000001-0001-0001-7fff-ffffffffffff", "00000001-0001-0001-8000-000000000000"},
      {"00000001-0001-0001-0000-000000000000", "00000001-0001-0001-0000-000000000001"},
  };
  // The 7fff/8000 pairs differ in their top bit, so a signed comparison would put them the other
  // way round.
  for (const auto& [lowText, highText] : ordered) {
    SCOPED_TRACE(std::string(lowText) + " < " + highText);
    const UUID low{std::string(lowText)};
    const UUID high{std::string(highText)};
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low == high);
    EXPECT_FALSE(low < low);
  }
  // Data1 decides first, then Data2: (1,0,0,9) comes before (1,5,0,0) although its Data4 is
  // larger.
  const std::set<UUID> keys = {UUID(2, 0, 0, 0), UUID(1, 5, 0, 0), UUID(1, 0, 0, 9)};
  EXPECT_EQ((std::vector<UUID>{UUID(1, 0, 0, 9), UUID(1, 5, 0, 0), UUID(2, 0, 0, 0)}),
            std::vector<UUID>(keys.begin(), keys.end()));
}

TEST(UuidTest, EqualityAndHashCoverAllSixteenBytes) {
  const UUID base = kMessageType;
  // Each variant changes one field by one; the two Data4 variants change byte 0 and byte 7.
  const UUID variants[] = {UUID(0x7a49fb64, 0x09ab, 0x11de, 0x8c300800200c9a66ull),
                           UUID(0x7a49fb65, 0x09ac, 0x11de, 0x8c300800200c9a66ull),
                           UUID(0x7a49fb65, 0x09ab, 0x11df, 0x8c300800200c9a66ull),
                           UUID(0x7a49fb65, 0x09ab, 0x11de, 0x8d300800200c9a66ull),
                           UUID(0x7a49fb65, 0x09ab, 0x11de, 0x8c300800200c9a67ull)};
  std::unordered_set<UUID> set = {base};
  for (const UUID& other : variants) {
    EXPECT_NE(base, other);
    set.insert(other);
  }
  // 6 is the base plus five variants, so no two of them are equal under equality and hashing.
  EXPECT_EQ(6u, set.size());
  const UUID copy = base;
  EXPECT_EQ(base, copy);
  EXPECT_EQ(std::hash<UUID>{}(base), std::hash<UUID>{}(copy));
  EXPECT_TRUE(set.contains(UUID("7a49fb65-09ab-11de-8c30-0800200c9a66")));
}

class UuidStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, CreateNetworkDataStream(stream_)); }

  std::vector<uint8_t> Bytes() {
    std::string bytes;
    uint32_t length = 0;
    EXPECT_EQ(S_OK, stream_->GetRemaining(bytes, length));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  RefPtr<IDataStream> stream_;
};

TEST_F(UuidStreamTest, WireFormHasLittleEndianFieldsAndDataFourInTextOrder) {
  ASSERT_EQ(S_OK, kMessageType.Serialize(stream_.get()));
  // Data1 0x7a49fb65 becomes 65 FB 49 7A, Data2 becomes AB 09 and Data3 becomes DE 11; the Data4
  // bytes follow in text order.
  const std::vector<uint8_t> expected = {0x65, 0xFB, 0x49, 0x7A, 0xAB, 0x09, 0xDE, 0x11,
                                         0x8C, 0x30, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
  EXPECT_EQ(expected, Bytes());
  UUID read;
  ASSERT_EQ(S_OK, read.Deserialize(stream_.get()));
  EXPECT_EQ(kMessageType, read);
  uint32_t position = 0;
  ASSERT_EQ(S_OK, stream_->GetPosition(position));
  // Position 16 shows that Deserialize consumed exactly kStreamSize bytes.
  EXPECT_EQ(16u, position);
  UUID fromBytes;
  // The same sixteen bytes read through FromStreamBytes must give the same value as Deserialize.
  fromBytes.FromStreamBytes(std::span<const uint8_t, UUID::kStreamSize>(expected.data(), 16));
  EXPECT_EQ(kMessageType, fromBytes);
}

TEST_F(UuidStreamTest, ShortStreamStillAnswersOkAndIsLeftFailed) {
  const uint8_t fifteen[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(S_OK, stream_->WriteBytes(fifteen, sizeof(fifteen)));
  UUID read;
  // Fifteen bytes cover Data1, Data2 and Data3 (8 bytes); the 8-byte Data4 read fails with 7 left,
  // so Data4 stays zero, yet the answer is S_OK.
  EXPECT_EQ(S_OK, read.Deserialize(stream_.get()));
  uint32_t position = 0;
  EXPECT_EQ(E_FAILED, stream_->GetPosition(position));
  // The fields the stream held are read; the eight bytes it lacked are not.
  EXPECT_EQ(read.Data1(), 0x04030201u);
  EXPECT_EQ(read.Data2(), 0x0605u);
  EXPECT_EQ(read.Data3(), 0x0807u);
  EXPECT_EQ(read.Data4(), UUID().Data4());
}

TEST_F(UuidStreamTest, NullStreamIsRefused) {
  UUID id = kMessageType;
  EXPECT_EQ(E_INVALIDPOINTER, id.Serialize(nullptr));
  EXPECT_EQ(E_INVALIDPOINTER, id.Deserialize(nullptr));
  // The null check comes before any field is touched, so id keeps its value.
  EXPECT_EQ(kMessageType, id);
}

TEST(UuidTest, GeneratesTimeBasedIdentifiersInLibuuidTextOrder) {
  // libuuid's own identifier from this thread shares the node (its last six bytes).
  uuid_t raw;
  // This is libuuid's own time-based identifier; its last twelve text characters, the node, must
  // match the ones Generate uses.
  uuid_generate_time(raw);
  char rawText[37];
  uuid_unparse_lower(raw, rawText);

  const UUID id = UUID::Generate();
  const std::string text = id.ToString();
  EXPECT_FALSE(id.IsNil());
  // text[14] is the first digit of the third group, Data3's top nibble, which Create sets to 1.
  EXPECT_EQ('1', text[14]) << "version nibble (time-based) where libuuid prints it";
  // The top two bits of Data4 byte 0 must be binary 10.
  EXPECT_EQ(0x80, id.Data4()[0] & 0xC0) << "RFC 4122 variant";
  EXPECT_EQ(std::string(rawText).substr(24), text.substr(24));

  uuid_t parsed;
  ASSERT_EQ(0, uuid_parse(text.c_str(), parsed));
  // libuuid keeps the version in byte 6's high nibble, so its parser agrees with the version in
  // Data3.
  EXPECT_EQ(0x10, parsed[6] & 0xF0);

  UUID created;
  created.Create();
  EXPECT_NE(id, created);
  // NextTimestamp moves strictly past the last value handed out, so the later Create has the
  // larger time.
  EXPECT_GT(Timestamp(created), Timestamp(id));
}

TEST(UuidTest, TimestampsStrictlyIncreaseWithinOneThread) {
  uint64_t previous = Timestamp(UUID::Generate());
  // Calls that come faster than the clock advances still increase, because NextTimestamp takes
  // previous + 1 when the clock has not moved past it.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t next = Timestamp(UUID::Generate());
    ASSERT_GT(next, previous) << "at " << i;
    previous = next;
  }
}

TEST(UuidTest, IdentifiersFromConcurrentThreadsAreDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<UUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to made[t], so the threads write to separate vectors.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(UUID::Generate());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::unordered_set<UUID> all;
  // Distinct timestamps too: the process's identifiers share one clock sequence and node.
  std::unordered_set<uint64_t> timestamps;
  // Every identifier carries the same Data4, because the clock sequence and node are made once per
  // process.
  const std::array<uint8_t, 8> clockSequenceAndNode = made[0][0].Data4();
  for (const auto& batch : made) {
    all.insert(batch.begin(), batch.end());
    for (const UUID& id : batch) {
      timestamps.insert(Timestamp(id));
      ASSERT_EQ(clockSequenceAndNode, id.Data4()) << id;
    }
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
  // With Data4 shared, only the timestamps keep identifiers apart, so all 20000 must differ.
  EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), timestamps.size());
}

TEST(UuidTest, ThreadsThatMadeIdentifiersLeaveNoDescriptorOpenWhenTheyEnd) {
  // Where libuuid's clock file is writable and its daemon is not running, libuuid keeps the
  // file open for each thread that asks it for an identifier, after the thread has ended.
  UUID::Generate();
  const int descriptors = test::OpenDescriptorCount();
  for (int i = 0; i < 8; ++i) {
    std::thread([] { UUID::Generate(); }).join();
    // Each short-lived thread has ended by now; the count must be back where it started.
    ASSERT_EQ(descriptors, test::OpenDescriptorCount()) << "after thread " << i;
  }
}

}  // namespace
}  // namespace quorvel
