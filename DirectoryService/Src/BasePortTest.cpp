/*
 * Checks how override texts map to the base port and its problem, and that FromEnvironment reads
 * the variable.
 */
#include "BasePort.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace quorvel {
namespace {

TEST(BasePortTest, OverrideTextsGiveThePortOrTheDefaultWithAProblem) {
  struct Case {
    const char* text;
    uint16_t requests;
    bool problem;
  };
  // Each case gives the text, the expected requests port and whether a problem is expected; 65535
  // is refused because the callback port would be 65536, and 70000 parses but is out of range.
  for (const Case& c : {Case{nullptr, 53200, false}, Case{"", 53200, false},
                        Case{"40000", 40000, false}, Case{"1", 1, false},
                        Case{"65534", 65534, false}, Case{"65535", 53200, true},
                        Case{"0", 53200, true}, Case{"-5", 53200, true},
                        Case{"70000", 53200, true}, Case{"4000x", 53200, true},
                        Case{" 4000", 53200, true}, Case{"http", 53200, true}}) {
    const BasePort port = BasePort::FromText(c.text);
    const std::string label = c.text == nullptr ? "(unset)" : c.text;
    EXPECT_EQ(port.requests(), c.requests) << label;
    // callbacks() is always one above requests(), the default included.
    EXPECT_EQ(port.callbacks(), c.requests + 1) << label;
    EXPECT_EQ(!port.problem().empty(), c.problem) << label << ": " << port.problem();
  }
  // The problem quotes the text as given and names the default it fell back to.
  EXPECT_EQ(BasePort::FromText("x1").problem(),
            "VDS_BASE_PORT: 'x1' is not a port number from 1 to 65534; using 53200");
}

TEST(BasePortTest, ReadsTheEnvironmentVariable) {
  {
    test::ScopedEnv overridden(BasePort::kVariable, "41000");
    EXPECT_EQ(BasePort::FromEnvironment().requests(), 41000);
  }
  // An empty value counts as unset: the default, with no problem.
  test::ScopedEnv empty(BasePort::kVariable, "");
  EXPECT_EQ(BasePort::FromEnvironment().requests(), BasePort::kDefault);
}

}  // namespace
}  // namespace quorvel
