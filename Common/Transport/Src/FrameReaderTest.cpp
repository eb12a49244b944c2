/*
 * Unit tests of FrameReader driven by a helper that copies chunks into the space the reader
 * offers, commits them and calls Advance until NeedMore, recording headers, messages and types.
 * The binary cases build frames from the magic, a little-endian length and fixed type bytes. They
 * check the messages found under many chunkings, the read state of partial frames, that an
 * announced length reserves little memory, and that large buffers are kept only while a frame is
 * under way. The text cases check that the prefix matches in any letter case and that each message
 * ends at its first terminator.
 */
#include "FrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "WireFormat.h"

namespace quorvel {
namespace {

const UUID kType(0x7a49fb65, 0x09ab, 0x11de, 0x8c300800200c9a66ull);
// The binary cases expect every received type to equal kType, so these sixteen bytes, which
// FrameHeader puts after the length, must read back as kType.
const std::string kTypeBytes("\x65\xfb\x49\x7a\xab\x09\xde\x11\x8c\x30\x08\x00\x20\x0c\x9a\x66", 16);

// Four bytes, lowest first: 5 gives 05 00 00 00.
std::string LengthBytes(uint32_t length) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
  return bytes;
}

std::string FrameHeader(uint32_t length) {
  // 7 bytes of magic, 4 of length and 16 of type make 27 bytes, with no body.
  return std::string("QRVMSG\0", 7) + LengthBytes(length) + kTypeBytes;
}

std::string Frame(const std::string& body) {
  return FrameHeader(static_cast<uint32_t>(body.size())) + body;
}

struct Received {
  std::vector<std::string> messages;
  std::vector<UUID> types;
  // Counts HeaderFound steps, one for each binary header the reader accepts.
  int headers = 0;
};

// Feeds the chunks one after another, as separate receives, and collects what comes out.
Received Feed(FrameReader& reader, const std::vector<std::string>& chunks) {
  Received out;
  for (const std::string& chunk : chunks) {
    size_t offset = 0;
    while (offset < chunk.size()) {
      const std::span<uint8_t> space = reader.ReceiveSpace();
      // The reader may offer less space than the chunk holds, so one chunk can take several
      // receives.
      const size_t count = std::min(space.size(), chunk.size() - offset);
      std::memcpy(space.data(), chunk.data() + offset, count);
      reader.Commit(count);
      offset += count;
      // Drains every step the committed bytes allow before copying more.
      for (;;) {
        const FrameReader::Step step = reader.Advance();
        if (step == FrameReader::Step::NeedMore) break;
        if (step == FrameReader::Step::HeaderFound) ++out.headers;
        if (step == FrameReader::Step::MessageReady) {
          out.messages.emplace_back(reader.Message());
          out.types.push_back(reader.MessageType());
        }
      }
    }
  }
  return out;
}

// One byte per chunk, the finest chunking the reader can meet.
std::vector<std::string> OneBytePerChunk(const std::string& bytes) {
  std::vector<std::string> chunks;
  for (char byte : bytes) chunks.emplace_back(1, byte);
  return chunks;
}

struct BinaryCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

TEST(FrameReaderTest, FindsBinaryFramesWhateverTheChunking) {
  const std::string ten(10, 'a');
  const std::string big(10000, 'b');
  const BinaryCase cases[] = {
      {"empty body", {Frame("")}, {""}},
      {"one frame", {Frame(ten)}, {ten}},
      {"10000-byte body", {Frame(big)}, {big}},
      {"noise before the magic is dropped", {"noise QRV\0QRVMSG" + Frame(ten)}, {ten}},
      {"magic split over two receives", {Frame(ten).substr(0, 3), Frame(ten).substr(3)}, {ten}},
      {"every byte its own receive", OneBytePerChunk(Frame(ten) + Frame("xyz")), {ten, "xyz"}},
      {"two frames in one receive", {Frame(ten) + Frame("second")}, {ten, "second"}},
      {"header and body apart", {FrameHeader(5), "12", "345"}, {"12345"}},
      {"partial magic then noise", {"QRVM", "x" + Frame(ten)}, {ten}},
      {"oversized length skipped, next frame found",
       {FrameHeader(wire::kMaxMessageSize + 1) + std::string(300, 'n') + Frame(ten)},
       {ten}},
      {"magic inside a body is body", {Frame(std::string("QRVMSG\0", 7))},
       {std::string("QRVMSG\0", 7)}},
  };
  // Each case gets a fresh reader, so no state carries over between cases.
  for (const BinaryCase& test : cases) {
    SCOPED_TRACE(test.name);
    FrameReader reader(FrameReader::Mode::BinaryFrames);
    const Received received = Feed(reader, test.chunks);
    EXPECT_EQ(received.messages, test.expected);
    for (const UUID& type : received.types) EXPECT_EQ(type, kType);
    // After its last whole frame, every case leaves the reader waiting for a header again,
    // including the cases with noise or a skipped oversized header.
    EXPECT_EQ(reader.State(), FrameReader::MESSAGE_HEADER_READ);
  }
}

TEST(FrameReaderTest, ReportsTheReadStateOfAPartialFrame) {
  struct StateCase {
    std::string bytes;
    uint32_t state;
  };
  // 9 bytes are the magic plus half the length, so the reader is still in the header. 13 bytes are
  // 7 + 4 + 2 type bytes, so it is in the type. The 27-byte header plus 2 of 5 body bytes puts it
  // in the body.
  const StateCase cases[] = {
      {"QRV", FrameReader::MESSAGE_HEADER_READ},
      {std::string("QRVMSG\0\5\0", 9), FrameReader::MESSAGE_HEADER_READ},
      {FrameHeader(5).substr(0, 13), FrameReader::MESSAGE_TYPE_READ},
      {FrameHeader(5) + "12", FrameReader::MESSAGE_BODY_READ},
  };
  for (const StateCase& test : cases) {
    FrameReader reader(FrameReader::Mode::BinaryFrames);
    // None of these inputs holds a whole frame.
    EXPECT_TRUE(Feed(reader, {test.bytes}).messages.empty());
    EXPECT_EQ(reader.State(), test.state) << test.bytes.size() << " bytes";
  }
}

TEST(FrameReaderTest, AnnouncedLengthCostsNothingUntilBytesArrive) {
  FrameReader reader(FrameReader::Mode::BinaryFrames);
  // A header announcing the largest allowed body, followed by only three body bytes.
  const Received received = Feed(reader, {FrameHeader(wire::kMaxMessageSize) + "abc"});
  EXPECT_EQ(received.headers, 1);
  EXPECT_EQ(reader.State(), FrameReader::MESSAGE_BODY_READ);
  // BodyLength gives the announced length before the body arrives.
  EXPECT_EQ(reader.BodyLength(), wire::kMaxMessageSize);
  // The next receive goes straight into the body buffer, which has grown only to its first
  // chunk, not to the announced 100 MiB.
  EXPECT_LE(reader.ReceiveSpace().size(), 64u * 1024u);
}

TEST(FrameReaderTest, LargeBodyIsReceivedWithoutTakingTheNextFrame) {
  FrameReader reader(FrameReader::Mode::BinaryFrames);
  const std::string large(300 * 1024, 'z');
  // Smaller than the buffer kept from the message before it.
  const std::string medium(40 * 1024, 'y');
  // All three frames come in one chunk, so the reader must end each body at its length even when
  // its buffer could take more of the stream.
  const Received received = Feed(reader, {Frame(large) + Frame(medium) + Frame("next")});
  // ASSERT so that the indexing below stays in range.
  ASSERT_EQ(received.messages.size(), 3u);
  EXPECT_EQ(received.messages[0], large);
  EXPECT_EQ(received.messages[1], medium);
  EXPECT_EQ(received.messages[2], "next");
}

struct TextCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

TEST(FrameReaderTest, FindsTextFramesInAnyLetterCase) {
  const std::string text100(100, 't');
  // text100 plus the terminator is 101 bytes and is delivered. With an extra 'x', no terminator
  // falls in the window, the window is dropped, and the search finds the prefix again after ";"
  // and delivers "next;".
  const TextCase cases[] = {
      {"upper case", {"QRVMSG:hello;"}, {"hello;"}},
      {"lower case", {"qrvmsg:hello;"}, {"hello;"}},
      {"mixed case after noise", {"xx;QrVmSg:a;"}, {"a;"}},
      {"several in one receive", {"QRVMSG:a;QRVMSG:bb;qrvmsg:ccc;"}, {"a;", "bb;", "ccc;"}},
      {"split prefix and text", {"QRV", "MSG:he", "llo;"}, {"hello;"}},
      {"';' as the 101st byte is delivered", {"QRVMSG:" + text100 + ";"}, {text100 + ";"}},
      {"no ';' within 101 bytes is dropped",
       {"QRVMSG:" + text100 + "x;QRVMSG:next;"},
       {"next;"}},
      {"text stops at the first ';'", {"QRVMSG:a;b;"}, {"a;"}},
  };
  for (const TextCase& test : cases) {
    SCOPED_TRACE(test.name);
    FrameReader reader(FrameReader::Mode::TextFrames);
    const Received received = Feed(reader, test.chunks);
    EXPECT_EQ(received.messages, test.expected);
    // Text frames carry no type, so each type must be nil.
    for (const UUID& type : received.types) EXPECT_TRUE(type.IsNil());
  }
}

// An idle connection keeps only the small receive buffer: what a large frame needed goes
// back once nothing waits, and only then; a frame under way keeps everything.
TEST(FrameReaderTest, LargeBuffersGoBackOnlyWhenNothingWaits) {
  FrameReader reader(FrameReader::Mode::BinaryFrames);
  EXPECT_FALSE(reader.HoldsLargeBuffers());
  const std::string large(200 * 1024, 'x');
  // A small frame leaves the reader without large buffers.
  EXPECT_EQ(Feed(reader, {Frame("small")}).messages.size(), 1u);
  EXPECT_FALSE(reader.HoldsLargeBuffers());

  // Half of a large frame: nothing is given back while it is under way.
  const std::string frame = Frame(large);
  EXPECT_TRUE(Feed(reader, {frame.substr(0, frame.size() / 2)}).messages.empty());
  EXPECT_TRUE(reader.HoldsLargeBuffers());
  // While a frame is partly read, the test requires the large buffers to survive this call, so
  // that the body can still complete below.
  reader.ReleaseIdleMemory();
  EXPECT_TRUE(reader.HoldsLargeBuffers());

  // The second half completes the large frame, and a small frame follows in the same chunk.
  const Received rest = Feed(reader, {frame.substr(frame.size() / 2) + Frame("after")});
  ASSERT_EQ(rest.messages.size(), 2u);
  EXPECT_EQ(rest.messages[0], large);
  EXPECT_EQ(rest.messages[1], "after");
  // Only now, with no frame under way, are the large buffers given back.
  reader.ReleaseIdleMemory();
  EXPECT_FALSE(reader.HoldsLargeBuffers());
  // And it goes on reading as before.
  EXPECT_EQ(Feed(reader, {Frame("again")}).messages, std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace quorvel
