/*
 * Tests EnumerationChunk::Parse by building chunks with WriteChunk, the writer the scripted
 * directory also uses, and parsing them back. Well-formed layouts vary the entry count, the
 * extended flag and the last flag, and every field of every entry is compared. Malformed streams
 * are cut short, extended, or written by hand, and each must be refused with an error text that
 * contains the reason its row names. Each stream is filled completely through Stream before Parse
 * reads it.
 */
#include "EnumerationChunk.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DirectoryIds.h"
#include "ScriptedDirectoryForTest.h"

namespace quorvel::halvoren::client {
namespace {

using test::NumberedEntries;
using test::WriteChunk;

// Creates an empty network data stream, lets the caller write into it, and returns it for Parse to
// read.
RefPtr<IDataStream> Stream(const std::function<void(IDataStream&)>& write) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  write(*stream);
  return stream;
}

// The extension is expected only for extended reads: WriteChunk writes that field only when
// extended, so a plain read leaves it as an empty string.
void ExpectSame(const DisplayEntry& got, const DisplayEntry& sent, bool extended) {
  EXPECT_EQ(got.id, sent.id);
  EXPECT_EQ(got.primaryName, sent.primaryName);
  EXPECT_EQ(got.secondaryName, sent.secondaryName);
  EXPECT_EQ(got.address, sent.address);
  EXPECT_EQ(got.port, sent.port);
  EXPECT_EQ(got.tag, sent.tag);
  EXPECT_EQ(got.extension, extended ? sent.extension : "");
}

// The name becomes the test's suffix through the instantiation's naming lambda; entries is passed
// to NumberedEntries.
struct WellFormedCase {
  const char* name;
  uint32_t entries;
  bool extended;
  bool last;
};

class WellFormedChunkTest : public ::testing::TestWithParam<WellFormedCase> {};

TEST_P(WellFormedChunkTest, EveryFieldOfEveryEntryIsRead) {
  const WellFormedCase& c = GetParam();
  const auto sent = NumberedEntries(c.entries);
  auto stream = Stream([&](IDataStream& out) { WriteChunk(out, sent, c.extended, c.last); });
  EnumerationChunk chunk;
  std::string error;
  ASSERT_TRUE(EnumerationChunk::Parse(*stream, c.extended, chunk, error)) << error;
  EXPECT_EQ(chunk.last, c.last);
  // WriteChunk writes the extended header only when extended and the table is non-empty, so with 0
  // extended entries Parse must report no header.
  EXPECT_EQ(chunk.extendedHeader, c.extended && c.entries > 0);
  // ASSERT rather than EXPECT, so the loop below never indexes past the parsed entries.
  ASSERT_EQ(chunk.entries.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ExpectSame(chunk.entries[i], sent[i], c.extended);
}

// Counts 0, 1 and 1000 cover the empty table, a single entry and the largest count the parser
// accepts (1001 is refused below).
INSTANTIATE_TEST_SUITE_P(
    Layouts, WellFormedChunkTest,
    ::testing::Values(WellFormedCase{"EmptyLast", 0, false, true},
                      // An empty table is answered without the header, even when extended.
                      WellFormedCase{"EmptyExtendedWithoutHeader", 0, true, true},
                      WellFormedCase{"OnePlain", 1, false, true},
                      WellFormedCase{"OneExtended", 1, true, false},
                      WellFormedCase{"FullPlainNotLast", 1000, false, false},
                      WellFormedCase{"FullExtended", 1000, true, true}),
    [](const auto& param) { return std::string(param.param.name); });

// Names must pass through unchanged: multibyte UTF-8 in the primary name, an empty secondary name,
// and an embedded NUL in the extension.
TEST(EnumerationChunkTest, UnicodeAndEmptyNamesArriveByteForByte) {
  std::vector<DisplayEntry> sent = NumberedEntries(2);
  sent[0].primaryName = "Écran d'accueil \xE2\x9C\x93";
  sent[0].secondaryName = "";
  // The explicit length of 8 keeps the NUL and "nul" after it; built from the literal alone, the
  // string would stop at "with".
  sent[1].extension = std::string("with\0nul", 8);
  auto stream = Stream([&](IDataStream& out) { WriteChunk(out, sent, true, true); });
  EnumerationChunk chunk;
  std::string error;
  ASSERT_TRUE(EnumerationChunk::Parse(*stream, true, chunk, error)) << error;
  ASSERT_EQ(chunk.entries.size(), 2u);
  ExpectSame(chunk.entries[0], sent[0], true);
  ExpectSame(chunk.entries[1], sent[1], true);
}

// A chunk of two plain entries, cut or altered; each row names the reason it must give.
struct MalformedCase {
  // Becomes the test's suffix through the instantiation's naming lambda.
  const char* name;
  bool extended;
  // Fills the stream Parse reads; it may write nothing, a cut chunk or hand-built bytes.
  std::function<void(IDataStream&)> write;
  // Only needs to appear somewhere in Parse's error text, because the test checks it with find.
  const char* reason;
};

// Writes a complete, last, plain chunk of two entries into a separate stream, reads its bytes
// back, and copies all but the final dropLastBytes bytes into out. The chunk ends with the second
// entry's 4-byte tag and then the 1-byte last flag. Dropping 1 byte therefore removes only the
// flag. Dropping 3 removes the flag and 2 of the tag's bytes, which leaves the tag cut short.
void TwoPlainEntriesWithout(IDataStream& out, size_t dropLastBytes) {
  RefPtr<IDataStream> whole;
  CreateNetworkDataStream(whole);
  WriteChunk(*whole, NumberedEntries(2), false, true);
  std::string bytes;
  uint32_t length = 0;
  whole->GetRemaining(bytes, length);
  // dropLastBytes must not exceed the chunk's size, or the subtraction wraps.
  bytes.resize(bytes.size() - dropLastBytes);
  out.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

class MalformedChunkTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedChunkTest, IsRefusedWithItsReason) {
  const MalformedCase& c = GetParam();
  auto stream = Stream(c.write);
  EnumerationChunk chunk;
  std::string error;
  // The error text is printed on failure, so a wrong reason shows what Parse actually said.
  EXPECT_FALSE(EnumerationChunk::Parse(*stream, c.extended, chunk, error));
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedChunkTest,
    ::testing::Values(
        MalformedCase{"Empty", false, [](IDataStream&) {}, "entry count is cut short"},
        MalformedCase{"NoLastFlag", false, [](IDataStream& out) { TwoPlainEntriesWithout(out, 1); },
                      "last-chunk flag is cut short"},
        MalformedCase{"TagCutShort", false,
                      [](IDataStream& out) { TwoPlainEntriesWithout(out, 3); },
                      "entry 2 of 2: tag is cut short"},
        MalformedCase{"ByteAfterLastFlag", false,
                      [](IDataStream& out) {
                        // One valid entry followed by a single stray byte, which the reason counts
                        // as "1 unexpected bytes".
                        WriteChunk(out, NumberedEntries(1), false, true);
                        out.WriteUInt8(0);
                      },
                      "1 unexpected bytes after the last-chunk flag"},
        MalformedCase{"CountAboveLimit", false,
                      [](IDataStream& out) {
                        // One above the limit of 1000, and refused from the count alone, so no
                        // entries need to follow.
                        out.WriteUInt32(1001);
                        out.WriteBool(true);
                      },
                      "entry count 1001 is above the limit of 1000"},
        MalformedCase{"CountLargerThanWhatFollows", false,
                      [](IDataStream& out) {
                        // Only the one-byte flag follows a count of three, and the expected reason
                        // names the count rather than a cut entry.
                        out.WriteUInt32(3);
                        out.WriteBool(true);
                      },
                      "entry count 3 does not fit"},
        MalformedCase{"NameLongerThanTheChunk", false,
                      [](IDataStream& out) {
                        // The layout is written by hand: count 1, then the id, then the length of
                        // the secondary name, which WriteChunk writes before the primary name.
                        out.WriteUInt32(1);
                        UUID(1, 2, 3, 4).Serialize(&out);
                        out.WriteUInt32(1000000);  // secondary name length
                        // 26 bytes follow a claimed length of 1000000, so the claim itself is what
                        // gets refused.
                        out.WriteBytes("abcdefghijklmnopqrstuvwxyz", 26);
                      },
                      "entry 1 of 1: secondary name claims 1000000 bytes"},
        MalformedCase{"ExtendedEntriesWithoutHeader", true,
                      [](IDataStream& out) {
                        // Plain entries with no header, given to a reader that was told to expect
                        // extended ones.
                        WriteChunk(out, NumberedEntries(1), false, true);
                      },
                      "extended entries arrived without the extended header"},
        MalformedCase{"UnknownHeaderVersion", true,
                      [](IDataStream& out) {
                        // A correct marker, but version 2, followed by an empty last chunk, so
                        // only the version can be refused.
                        out.WriteBytes(server::kExtendedHeaderMarker, 36);
                        out.WriteUInt16(2);
                        out.WriteUInt32(0);
                        out.WriteBool(true);
                      },
                      "extended header version 2 is not supported"},
        // A plain reader takes the marker's first bytes for the count.
        MalformedCase{"HeaderInPlainEnumeration", false,
                      [](IDataStream& out) { WriteChunk(out, NumberedEntries(1), true, true); },
                      "is above the limit of 1000"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorvel::halvoren::client
