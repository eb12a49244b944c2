/*
 * Checks how AdminAddress reads an override text and the environment variable. Each table case
 * gives a text and a request port, and expects a ToString result, an enabled flag and whether a
 * problem is reported. The test then checks the exact problem wording and the host-order address
 * and port of one valid override.
 */
#include "AdminAddress.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace quorvel {
namespace {

TEST(AdminAddressTest, OverrideTextsGiveTheAddressOffOrTheDefaultWithAProblem) {
  struct Case {
    const char* text;
    uint16_t requestPort;
    const char* address;  // ToString of the result
    bool problem;
  };
  // Null and empty texts fall back to the request port + 2 with no problem. Port 0, port 65536, an
  // empty or trailing-junk port, a host name, an octet above 255, uppercase OFF, a leading space
  // and an IPv6 address all keep the default and report a problem.
  for (const Case& c : {Case{nullptr, 53200, "127.0.0.1:53202", false},
                        Case{"", 41000, "127.0.0.1:41002", false},
                        Case{"off", 53200, "off", false},
                        Case{"0.0.0.0", 53200, "0.0.0.0:53202", false},
                        Case{"10.1.2.3:8080", 53200, "10.1.2.3:8080", false},
                        Case{"127.0.0.1:65535", 53200, "127.0.0.1:65535", false},
                        Case{"127.0.0.1:0", 53200, "127.0.0.1:53202", true},
                        Case{"127.0.0.1:65536", 53200, "127.0.0.1:53202", true},
                        Case{"127.0.0.1:", 53200, "127.0.0.1:53202", true},
                        Case{"127.0.0.1:80x", 53200, "127.0.0.1:53202", true},
                        Case{"localhost:9000", 53200, "127.0.0.1:53202", true},
                        Case{"256.1.1.1", 53200, "127.0.0.1:53202", true},
                        Case{"OFF", 53200, "127.0.0.1:53202", true},
                        Case{" 127.0.0.1", 53200, "127.0.0.1:53202", true},
                        Case{"::1", 53200, "127.0.0.1:53202", true},
                        // No port above the callback port: off, and said why.
                        Case{nullptr, 65534, "off", true},
                        Case{"0.0.0.0:9000", 65534, "0.0.0.0:9000", false}}) {
    const AdminAddress address = AdminAddress::FromText(c.text, c.requestPort);
    const std::string label = c.text == nullptr ? "(unset)" : c.text;
    EXPECT_EQ(address.ToString(), c.address) << label;
    // The result is expected to be enabled exactly when its ToString is not "off".
    EXPECT_EQ(address.enabled(), std::string(c.address) != "off") << label;
    EXPECT_EQ(!address.problem().empty(), c.problem) << label << ": " << address.problem();
  }
  EXPECT_EQ(AdminAddress::FromText("nowhere", 53200).problem(),
            "VDS_ADMIN_ADDRESS: 'nowhere' is neither off nor an IPv4 address with an optional "
            "port from 1 to 65535; using 127.0.0.1:53202");
  const AdminAddress open = AdminAddress::FromText("192.168.7.9:81", 53200);
  // The octets 192, 168, 7 and 9, from most to least significant, give 0xC0A80709 in host byte
  // order.
  EXPECT_EQ(open.ipv4(), 0xC0A80709u);
  EXPECT_EQ(open.port(), 81);
}

TEST(AdminAddressTest, ReadsTheEnvironmentVariable) {
  {
    test::ScopedEnv overridden(AdminAddress::kVariable, "off");
    EXPECT_FALSE(AdminAddress::FromEnvironment(53200).enabled());
  }
  // A variable set to the empty text acts as unset, so request port 40000 gives 40002.
  test::ScopedEnv empty(AdminAddress::kVariable, "");
  EXPECT_EQ(AdminAddress::FromEnvironment(40000).ToString(), "127.0.0.1:40002");
}

}  // namespace
}  // namespace quorvel
