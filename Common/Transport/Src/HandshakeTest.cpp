/*
 * Checks Handshake::Read on fixed byte strings. Accepted inputs vary only in their option bytes.
 * Refused inputs are checked for the version token and scan count their log line reports. A round
 * trip reads what an accepting side sends with a generated identifier.
 */
#include "Handshake.h"

#include <gtest/gtest.h>

#include <string>

#include "WireFormat.h"

namespace quorvel {
namespace {

const UUID kId(0x11223344, 0x5566, 0x7788, 0x99aabbccddeeff00ull);
// The text form of kId. Every accepted case expects Read to turn it back into kId.
const std::string kIdText = "11223344-5566-7788-99aa-bbccddeeff00";
// 11 bytes of magic and version plus the 36-character identifier make the 47-byte core.
const std::string kCore = "QRVTRPT0002" + kIdText;

// Builds raw bytes, including zero bytes at which a string literal would end.
std::string Bytes(std::initializer_list<char> bytes) { return std::string(bytes); }

TEST(HandshakeTest, AcceptsTheExactBytesAndReadsTheOptions) {
  struct Case {
    const char* name;
    std::string received;
    bool tls;
  };
  // Every case is accepted, and only announcesTls differs. It holds only when the marker is
  // non-zero and bit 0 of the flag is set: {1, 2} has bit 0 clear and gives false, while {1, 3}
  // has it set and gives true.
  const Case cases[] = {
      {"plain", kCore + Bytes({1, 0}), false},
      {"TLS follows", kCore + Bytes({1, 1}), true},
      {"only bit 0 of the flag counts", kCore + Bytes({1, 2}), false},
      {"other flag bits are ignored", kCore + Bytes({1, 3}), true},
      {"any non-zero marker", kCore + Bytes({7, 1}), true},
      {"a zero marker means no flag", kCore + Bytes({0, 1}), false},
      {"no option bytes came", kCore, false},
      {"the marker came alone", kCore + Bytes({1}), false},
      {"bytes after the flag are not looked at", kCore + Bytes({1, 1, 'x', 0}), true},
      {"upper-case identifier", "QRVTRPT0002" + std::string("11223344-5566-7788-99AA-BBCCDDEEFF00"),
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Handshake handshake = Handshake::Read(test.received);
    EXPECT_TRUE(handshake.accepted);
    EXPECT_EQ(handshake.connectionId, kId);
    EXPECT_EQ(handshake.announcesTls, test.tls);
  }
}

TEST(HandshakeTest, RefusesAnythingElseWithWhatItsLogLineReports) {
  struct Case {
    const char* name;
    std::string received;
    std::string versionToken;
    int scanCount;
  };
  // Neither its first 11 bytes nor the part after them follows the layout, so each use of it is
  // refused.
  std::string filler = "INVALID---------------------------------------";
  // In "a longer version is cut at four", the version place still reads 0002. The identifier
  // place, however, starts at the extra '1', which moves the dashes, so the handshake is refused
  // with token "0002". A blank or tab right after the magic gives an empty token and a count of 0.
  const Case cases[] = {
      {"another version", "QRVTRPT0001" + kIdText + Bytes({1, 0}), "0001", 1},
      {"a longer version is cut at four", "QRVTRPT00021" + kIdText, "0002", 1},
      {"not the magic", std::string(47, 'z'), "", 0},
      {"the magic in lower case", "qrvtrpt0002" + kIdText, "", 0},
      {"nothing arrived (the read buffer's filler)", filler, "", 0},
      {"empty", "", "", 0},
      {"shorter than the magic", "QRVT", "", 0},
      {"the magic alone", "QRVTRPT", "", 0},
      {"blank before the version", ("QRVTRPT 0002" + kIdText).substr(0, 47), "", 0},
      {"tab before the version", ("QRVTRPT\t0002" + kIdText).substr(0, 47), "", 0},
      {"blank inside the version", "QRVTRPT00 2" + kIdText, "00", 1},
      {"zero byte inside the version", std::string("QRVTRPT00\0002", 11) + kIdText, "00", 1},
      {"short read after the version", "QRVTRPT0002" + filler.substr(11), "0002", 1},
      {"only the magic and version", "QRVTRPT0002", "0002", 1},
      {"identifier one short", "QRVTRPT0002" + kIdText.substr(0, 35), "0002", 1},
      {"identifier not hexadecimal",
       "QRVTRPT0002" + std::string("1122334g-5566-7788-99aa-bbccddeeff00"), "0002", 1},
      {"identifier with a dash out of place",
       "QRVTRPT0002" + std::string("112233445-566-7788-99aa-bbccddeeff00"), "0002", 1},
      {"identifier without dashes",
       "QRVTRPT0002" + std::string("112233440556607788099aa0bbccddeeff00"), "0002", 1},
      {"identifier with blanks", "QRVTRPT0002" + std::string(" 1223344-5566-7788-99aa-bbccddeeff00"),
       "0002", 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Handshake handshake = Handshake::Read(test.received);
    EXPECT_FALSE(handshake.accepted);
    EXPECT_FALSE(handshake.announcesTls);
    EXPECT_TRUE(handshake.connectionId.IsNil());
    EXPECT_EQ(handshake.versionToken, test.versionToken);
    EXPECT_EQ(handshake.scanCount, test.scanCount);
  }
}

TEST(HandshakeTest, ReadsWhatTheAcceptingSideSends) {
  // Once with TLS announced and once without.
  for (const bool tls : {false, true}) {
    const UUID id = UUID::Generate();
    const std::string sent = std::string(wire::kHandshakeMagic) + wire::kTransportProtocolVersion +
                             id.ToString() + Bytes({1, static_cast<char>(tls ? 1 : 0)});
    // Magic, version, identifier and the two option bytes together fill the full handshake size.
    ASSERT_EQ(sent.size(), wire::kHandshakeSize);
    const Handshake handshake = Handshake::Read(sent);
    EXPECT_TRUE(handshake.accepted);
    EXPECT_EQ(handshake.connectionId, id);
    EXPECT_EQ(handshake.announcesTls, tls);
  }
}

}  // namespace
}  // namespace quorvel
