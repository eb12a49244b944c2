/*
 * Tests each option parser against accepted and refused text. It checks the value produced on
 * success and the exact error sentence on refusal, so any change in message wording breaks these
 * tests. Most tables pair each text with whether it is accepted. The seconds and keep-alive tables
 * instead use 0 in their expected value to mark a refused row.
 */
#include "OptionText.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::halvoren::tools {
namespace {

// One table row: the text given to a parser, and whether it must be accepted.
struct TextCase {
  const char* text;
  bool accepted;
};

TEST(OptionTextTest, UuidNeedsTheFullTextForm) {
  // The refused rows cover a form without dashes, a last group of 11 and of 13 digits, a non-hex
  // letter, a leading blank and empty text. The second row checks upper-case hex.
  for (const TextCase& c : {TextCase{"0badc0de-0000-4000-8000-000000000001", true},
                            TextCase{"0BADC0DE-0000-4000-8000-00000000000A", true},
                            TextCase{"0badc0de00004000800000000000001", false},
                            TextCase{"0badc0de-0000-4000-8000-00000000001", false},
                            TextCase{"0badc0de-0000-4000-8000-0000000000012", false},
                            TextCase{"0badc0de-0000-4000-8000-00000000000g", false},
                            TextCase{" 0badc0de-0000-4000-8000-000000000001", false},
                            TextCase{"", false}}) {
    UUID id;
    std::string error;
    EXPECT_EQ(ParseUuidOption("--id", c.text, id, error), c.accepted) << c.text;
    if (c.accepted) {
      // Comparing through ToString checks that the parser built the same UUID the constructor
      // builds from that text, whatever its letter case.
      EXPECT_EQ(id.ToString(), UUID(c.text).ToString());
      EXPECT_FALSE(id.IsNil());
    } else {
      EXPECT_EQ(error, "--id: '" + std::string(c.text) +
                           "' is not a UUID (expected the form "
                           "0badc0de-0000-4000-8000-000000000001)");
    }
  }
}

TEST(OptionTextTest, AddressIsStrictDottedQuadWithTheFirstPartMostSignificant) {
  uint32_t address = 0;
  std::string error;
  ASSERT_TRUE(ParseIpv4Option("--address", "192.168.1.2", address, error));
  // Each part is one byte, and the first lands in the top byte: 192 becomes the leading 0xC0 of
  // 0xC0A80102.
  EXPECT_EQ(address, 0xC0A80102u);
  ASSERT_TRUE(ParseIpv4Option("--address", "0.0.0.0", address, error));
  EXPECT_EQ(address, 0u);
  ASSERT_TRUE(ParseIpv4Option("--address", "255.255.255.255", address, error));
  EXPECT_EQ(address, 0xFFFFFFFFu);
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "01.2.3.4", "1.2.3.4 ",
                          "-1.2.3.4", "a.b.c.d", "1.2.3.1000", ""}) {
    EXPECT_FALSE(ParseIpv4Option("--address", bad, address, error)) << bad;
    EXPECT_EQ(error, "--address: '" + std::string(bad) +
                         "' is not an IPv4 address (expected A.B.C.D, each part 0 to 255)");
  }
}

TEST(OptionTextTest, PortIsOneTo65535) {
  // "99999999999999999999999" has 23 digits, so AllDigits refuses it before strtoull. "+80" and "
  // 80" show that no sign or blank is skipped.
  for (const TextCase& c : {TextCase{"1", true}, TextCase{"65535", true}, TextCase{"53200", true},
                            TextCase{"0", false}, TextCase{"65536", false}, TextCase{"-1", false},
                            TextCase{"+80", false}, TextCase{"80x", false}, TextCase{" 80", false},
                            TextCase{"99999999999999999999999", false}, TextCase{"", false}}) {
    uint16_t port = 0;
    std::string error;
    EXPECT_EQ(ParsePortOption("--port", c.text, port, error), c.accepted) << c.text;
    if (c.accepted) {
      // stoul is only used on accepted rows, which are plain digits.
      EXPECT_EQ(port, std::stoul(c.text));
    } else {
      EXPECT_EQ(error, "--port: '" + std::string(c.text) + "' is not a port number (1 to 65535)");
    }
  }
}

TEST(OptionTextTest, WholeNumbersStayWithinTheirRange) {
  uint64_t value = 0;
  std::string error;
  // Both bounds, 0 and UINT32_MAX, are accepted, which shows that minimum and maximum are
  // inclusive.
  ASSERT_TRUE(ParseWholeOption("--tag", "4294967295", "a tag", 0, UINT32_MAX, value, error));
  EXPECT_EQ(value, 4294967295u);
  ASSERT_TRUE(ParseWholeOption("--tag", "0", "a tag", 0, UINT32_MAX, value, error));
  EXPECT_EQ(value, 0u);
  // "18446744073709551616" is one above the largest uint64_t. It passes AllDigits at 20 digits and
  // is refused by the ERANGE check.
  for (const char* bad : {"4294967296", "-1", "1.5", "0x10", "18446744073709551616", ""}) {
    EXPECT_FALSE(ParseWholeOption("--tag", bad, "a tag", 0, UINT32_MAX, value, error)) << bad;
    EXPECT_EQ(error, "--tag: '" + std::string(bad) +
                         "' is not a tag (a whole number from 0 to 4294967295)");
  }
}

TEST(OptionTextTest, SecondsAcceptDecimalsAboveZero) {
  struct SecondsCase {
    const char* text;
    uint32_t milliseconds;  // 0: refused
  };
  // "0.0001" is 0.1 ms, which rounds to 0 and is lifted to 1. "60" equals the maximum given below
  // and is accepted; "61" is not.
  for (const SecondsCase& c : {SecondsCase{"5", 5000}, SecondsCase{"0.5", 500},
                               SecondsCase{".25", 250}, SecondsCase{"0.0001", 1},
                               SecondsCase{"60", 60000}, SecondsCase{"0", 0},
                               SecondsCase{"61", 0}, SecondsCase{"-1", 0}, SecondsCase{"1e3", 0},
                               SecondsCase{"5s", 0}, SecondsCase{"", 0}}) {
    uint32_t milliseconds = 0;
    std::string error;
    // Acceptance is expected exactly when the row's milliseconds are not 0.
    EXPECT_EQ(ParseSecondsOption("--every", c.text, 60, milliseconds, error), c.milliseconds != 0)
        << c.text;
    if (c.milliseconds != 0) {
      EXPECT_EQ(milliseconds, c.milliseconds) << c.text;
    } else {
      EXPECT_EQ(error, "--every: '" + std::string(c.text) +
                           "' is not a number of seconds (above 0, at most 60)");
    }
  }
}

TEST(OptionTextTest, KeepAliveIsIntervalSlashTimeoutInMilliseconds) {
  struct KeepAliveCase {
    const char* text;
    uint32_t intervalMs;  // 0: refused
    uint32_t timeoutMs;
  };
  // The refused rows cover a missing slash, an empty half, a zero half, a time-out below the
  // interval, and a time-out one above the 600000 maximum. They also cover a second slash, blanks
  // and the wrong separator. "1/1" shows that an equal time-out is allowed.
  for (const KeepAliveCase& c :
       {KeepAliveCase{"5000/15000", 5000, 15000}, KeepAliveCase{"1/1", 1, 1},
        KeepAliveCase{"100/600000", 100, 600000}, KeepAliveCase{"5000", 0, 0},
        KeepAliveCase{"5000/", 0, 0}, KeepAliveCase{"/15000", 0, 0},
        KeepAliveCase{"0/15000", 0, 0}, KeepAliveCase{"5000/0", 0, 0},
        KeepAliveCase{"15000/5000", 0, 0}, KeepAliveCase{"5000/600001", 0, 0},
        KeepAliveCase{"5000/15000/1", 0, 0}, KeepAliveCase{"5 s/15 s", 0, 0},
        KeepAliveCase{"5000,15000", 0, 0}, KeepAliveCase{"", 0, 0}}) {
    uint32_t interval = 0;
    uint32_t timeout = 0;
    std::string error;
    // The maximum 600000 given here is the number that must appear in the expected message.
    EXPECT_EQ(ParseKeepAliveOption("--keepalive", c.text, 600000, interval, timeout, error),
              c.intervalMs != 0)
        << c.text;
    if (c.intervalMs != 0) {
      EXPECT_EQ(interval, c.intervalMs) << c.text;
      EXPECT_EQ(timeout, c.timeoutMs) << c.text;
    } else {
      EXPECT_EQ(error, "--keepalive: '" + std::string(c.text) +
                           "' is not a keep-alive setting (INTERVAL/TIMEOUT in milliseconds, "
                           "each from 1 to 600000, the time-out not below the interval)");
    }
  }
}

}  // namespace
}  // namespace quorvel::halvoren::tools
