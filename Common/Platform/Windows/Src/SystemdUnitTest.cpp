#include "SystemdUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace quorvel {
namespace {

// Counts reloads instead of running systemctl.
class RecordingManager : public SystemdUnit::IManager {
 public:
  bool IsRunning() override { return running; }
  void Reload() override { ++reloads; }

  bool running = false;
  int reloads = 0;
};

constexpr char kName[] = "Vantrose Directory Service";
constexpr char kUnit[] = "Vantrose\\x20Directory\\x20Service.service";
constexpr char kDescription[] = "Provides Vantrose Display Name Resolution";
constexpr char kBinary[] = "\"/opt/Vantrose Directory/VantroseDirectoryService\"";

class SystemdUnitTest : public ::testing::Test {
 protected:
  std::string UnitPath() const { return dir_.path() + "/" + kUnit; }
  std::string LinkPath() const { return dir_.path() + "/multi-user.target.wants/" + kUnit; }
  bool Install(const std::string& description = kDescription) {
    return unit_.Install(kBinary, kName, kName, description);
  }
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  RecordingManager manager_;
  SystemdUnit unit_{dir_.path(), manager_};
};

TEST(SystemdUnitNameTest, EscapesAsSystemdDoes) {
  const struct {
    std::string service;
    std::string unit;
  } cases[] = {
      {kName, kUnit},
      {"plain_name:1.2", "plain_name:1.2.service"},
      {"with-dash", "with\\x2ddash.service"},
      {"a/b", "a-b.service"},
      {".hidden.x", "\\x2ehidden.x.service"},
      {"back\\slash", "back\\x5cslash.service"},
      {"na\xc3\xafve", "na\\xc3\\xafve.service"},
      {"", ""},
      {std::string(247, 'n'), std::string(247, 'n') + ".service"},  // 255: the longest
      {std::string(248, 'n'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdUnit::UnitName(c.service), c.unit) << c.service;
}

TEST_F(SystemdUnitTest, InstallWritesANotifyUnitAndEnablesIt) {
  ASSERT_TRUE(Install());
  EXPECT_EQ(test::ReadFile(UnitPath()),
            "[Unit]\n"
            "Description=Provides Vantrose Display Name Resolution\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Vantrose Directory/VantroseDirectoryService\"\n"
            "Restart=on-failure\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat info {};
  ASSERT_EQ(::stat(UnitPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(std::filesystem::read_symlink(LinkPath()).string(), UnitPath());
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{kUnit, "multi-user.target.wants"}))
      << "no temporary file left";
}

TEST_F(SystemdUnitTest, InstallingTwiceFailsAndKeepsTheFirstUnit) {
  ASSERT_TRUE(Install());
  const std::string first = test::ReadFile(UnitPath());
  EXPECT_FALSE(unit_.Install("/other/binary", kName, kName, "other"));
  EXPECT_EQ(test::ReadFile(UnitPath()), first);
}

TEST_F(SystemdUnitTest, UninstallRemovesTheUnitAndItsLinkOnce) {
  EXPECT_FALSE(unit_.Uninstall(kName)) << "not installed";
  ASSERT_TRUE(Install());
  EXPECT_TRUE(unit_.Uninstall(kName));
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LinkPath())));
  EXPECT_FALSE(unit_.Uninstall(kName)) << "already gone";
  EXPECT_TRUE(Install()) << "installable again";
}

TEST_F(SystemdUnitTest, ReloadsTheManagerOnlyWhenItRuns) {
  ASSERT_TRUE(Install());
  ASSERT_TRUE(unit_.Uninstall(kName));
  EXPECT_EQ(manager_.reloads, 0);

  manager_.running = true;
  ASSERT_TRUE(Install());
  EXPECT_EQ(manager_.reloads, 1);
  EXPECT_FALSE(Install());
  EXPECT_EQ(manager_.reloads, 1) << "a failed install changes nothing";
  ASSERT_TRUE(unit_.Uninstall(kName));
  EXPECT_EQ(manager_.reloads, 2);
}

TEST_F(SystemdUnitTest, EmptyDescriptionShowsTheDisplayName) {
  ASSERT_TRUE(unit_.Install("/bin/x", kName, "Shown Name", ""));
  EXPECT_NE(test::ReadFile(UnitPath()).find("\nDescription=Shown Name\n"), std::string::npos);
}

TEST(SystemdUnitTextTest, ValuesCannotBreakOutOfTheirLines) {
  const struct {
    std::string binary;
    std::string description;
    std::string execStart;  // expected line; empty: refused
    std::string shown;
  } cases[] = {
      {"/opt/x/VantroseDirectoryService", "d", "ExecStart=\"/opt/x/VantroseDirectoryService\"", "Description=d"},
      {"\"/opt/a b/s\"", "d", "ExecStart=\"/opt/a b/s\"", "Description=d"},
      {"/opt/100%/$HOME/a\"b\\c", "50% more", "ExecStart=\"/opt/100%%/$$HOME/a\\\"b\\\\c\"", "Description=50%% more"},
      {"/opt/x", "two\nlines", "", ""},
      {"/opt/x\n[Service]", "d", "", ""},
      {"/opt/x", "continued\\", "", ""},
  };
  for (const auto& c : cases) {
    const std::string text = SystemdUnit::UnitText(c.binary, "name", c.description);
    if (c.execStart.empty()) {
      EXPECT_EQ(text, "") << c.binary << " / " << c.description;
    } else {
      EXPECT_NE(text.find("\n" + c.execStart + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\n" + c.shown + "\n"), std::string::npos) << text;
    }
  }
}

TEST_F(SystemdUnitTest, RefusedTextLeavesNothingBehind) {
  EXPECT_FALSE(unit_.Install("/bin/x", kName, kName, "bad\ntext"));
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(SystemdUnitTest, UnwritableUnitDirectoryFailsWithoutPartialUnit) {
  std::ofstream(dir_.path() + "/file") << "not a folder";
  SystemdUnit elsewhere(dir_.path() + "/file/units", manager_);
  EXPECT_FALSE(elsewhere.Install(kBinary, kName, kName, kDescription));

  // The unit can be written but not enabled: the written unit is taken back.
  std::ofstream(dir_.path() + "/multi-user.target.wants") << "not a folder";
  EXPECT_FALSE(Install());
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"file", "multi-user.target.wants"}));
}

}  // namespace
}  // namespace quorvel
