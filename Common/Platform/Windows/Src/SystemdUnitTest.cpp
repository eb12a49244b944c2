/*
 * Tests SystemdUnit against a temporary unit directory, with RecordingManager standing in for the
 * machine's systemd so that reloads are counted and systemctl is never run. The fixture builds a
 * SystemdUnit on its own TempDir, and the tests read back the unit file, its mode, the
 * multi-user.target.wants link and the directory listing to check both what is written and what is
 * left behind after a failure. The static UnitName and UnitText are tested directly with case
 * tables for escaping, quoting and home-folder handling. Where systemd-analyze is installed, two
 * tests run it offline on a written unit: it must verify without output on stderr and rate the
 * sandbox at an exposure of 2.0 or lower.
 */
#include "SystemdUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

// Counts reloads instead of running systemctl.
class RecordingManager : public SystemdUnit::IManager {
 public:
  // Tests set this to decide whether Install and Uninstall call Reload.
  bool IsRunning() override { return running; }
  // Only counted; ReloadsTheManagerOnlyWhenItRuns checks that a failed Install leaves the count
  // unchanged.
  void Reload() override { ++reloads; }

  bool running = false;
  int reloads = 0;
};

constexpr char kName[] = "Vantrose Directory Service";
// The C++ escapes give a literal backslash, so each space of kName appears as the four characters
// \x20, as UnitName writes them.
constexpr char kUnit[] = "Vantrose\\x20Directory\\x20Service.service";
constexpr char kDescription[] = "Provides Vantrose Display Name Resolution";
// Given with its double quotes; the unit's ExecStart must carry the path quoted once, not twice.
constexpr char kBinary[] = "\"/opt/Vantrose Directory/VantroseDirectoryService\"";

// The overall exposure that `systemd-analyze security` printed for the unit; 10 (the worst)
// when it printed none.
// systemd-analyze's offline security report of the unit file at path.
test::ProgramResult AnalyzeSecurity(const std::string& path, const std::string& outputFolder) {
  // Run through env so that systemd-analyze is found on PATH in /usr/bin or /bin; --offline=true
  // rates the file alone, without asking a running systemd.
  return test::RunProgram("/usr/bin/env",
                          {"systemd-analyze", "security", "--offline=true", "--no-pager", path}, {},
                          outputFolder);
}

double ExposureRating(const test::ProgramResult& security, const std::string& unit) {
  const std::string marker = "Overall exposure level for " + unit + ": ";
  // The marker includes the unit name, so a report on another unit does not match.
  const size_t at = security.output.find(marker);
  EXPECT_NE(at, std::string::npos) << security.output << security.error;
  // The npos check comes first so that no position is computed from npos; std::stod reads only the
  // number at the start of the rest and ignores what follows it.
  return at == std::string::npos ? 10.0 : std::stod(security.output.substr(at + marker.size()));
}

class SystemdUnitTest : public ::testing::Test {
 protected:
  std::string UnitPath() const { return dir_.path() + "/" + kUnit; }
  // The link that enabling makes, named like the unit, in the wants folder of the unit directory.
  std::string LinkPath() const { return dir_.path() + "/multi-user.target.wants/" + kUnit; }
  bool Install(const std::string& description = kDescription) {
    // The service name doubles as the display name, so only the description varies between calls.
    return unit_.Install(kBinary, kName, kName, description);
  }
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    // directory_iterator gives no fixed order, hence the sort before comparing lists.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before unit_, so that dir_ and manager_ exist when unit_ is built from dir_.path()
  // and a reference to manager_.
  test::TempDir dir_;
  RecordingManager manager_;
  SystemdUnit unit_{dir_.path(), manager_};
};

// Cases: "/" becomes "-", "-" itself is escaped, a leading "." is escaped but an inner one is
// kept, each byte of a multi-byte character is escaped alone, and 247 characters plus ".service"
// make 255, the longest allowed, while 248 makes 256 and is refused.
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
  // Two state folders end up in one StateDirectory= line, separated by a space, in the order
  // given.
  ASSERT_TRUE(unit_.Install(kBinary, kName, kName, kDescription, {"RozirEri", "Quorvel"}));
  EXPECT_EQ(unit_.problem(), "");
  const std::string text = test::ReadFile(UnitPath());
  const std::string head =
      "[Unit]\n"
      "Description=Provides Vantrose Display Name Resolution\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/opt/Vantrose Directory/VantroseDirectoryService\"\n"
      "Restart=on-failure\n"
      "StateDirectory=RozirEri Quorvel\n";
  const std::string tail = "\n[Install]\nWantedBy=multi-user.target\n";
  // Only the head and the tail are compared exactly; the sandbox lines between them are found one
  // by one, so their order may change.
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  // Ensures that the substr below starts inside the text.
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // Each needle starts and ends with a newline, so it matches a whole line and not the start of a
  // longer value.
  for (const char* sandbox : {"\nDynamicUser=yes\n", "\nCapabilityBoundingSet=\n", "\nProtectSystem=strict\n",
                              "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n",
                              "\nSystemCallFilter=@system-service\n", "\nMemoryDenyWriteExecute=yes\n"}) {
    EXPECT_NE(text.find(sandbox), std::string::npos) << sandbox;
  }
  struct stat info {};
  ASSERT_EQ(::stat(UnitPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The link must point at the unit's full path.
  EXPECT_EQ(std::filesystem::read_symlink(LinkPath()).string(), UnitPath());
  // Exactly the unit and the wants folder; any other entry would be a temporary file left by
  // writing.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{kUnit, "multi-user.target.wants"}))
      << "no temporary file left";
}

TEST(SystemdUnitTextTest, StateFoldersArePlainNamesOrNothingIsWritten) {
  EXPECT_EQ(SystemdUnit::UnitText("/bin/x", "n", "d").find("StateDirectory="), std::string::npos);
  EXPECT_NE(SystemdUnit::UnitText("/bin/x", "n", "d", {"a-b.c_d"}).find("\nStateDirectory=a-b.c_d\n"),
            std::string::npos);
  // One bad name among good ones empties the whole text; the list covers empty names, dot names,
  // path separators, spaces, newlines, a colon and a "%" specifier.
  for (const std::string bad : {"", ".", "..", "a/b", "a b", "a\nb", "a:b", "%t"}) {
    EXPECT_EQ(SystemdUnit::UnitText("/bin/x", "n", "d", {"ok", bad}), "") << bad;
  }
}

// Home folders stay hidden from the service, but an executable that lies in one must still be
// found: its own folder, and only that, comes back read-only.
TEST(SystemdUnitTextTest, AnExecutableInAHomeFolderSeesOnlyItsOwnFolder) {
  const struct {
    std::string binary;
    std::string protection;
  } cases[] = {
      {"\"/opt/Vantrose Directory/VantroseDirectoryService\"", "\nProtectHome=yes\n"},
      {"/usr/sbin/VantroseDirectoryService", "\nProtectHome=yes\n"},
      {"/homestead/VantroseDirectoryService", "\nProtectHome=yes\n"},
      {"/root/vds/build-release/VantroseDirectoryService",
       "\nProtectHome=tmpfs\nBindReadOnlyPaths=\"/root/vds/build-release\"\n"},
      {"\"/home/ann/my vds/VantroseDirectoryService\"",
       "\nProtectHome=tmpfs\nBindReadOnlyPaths=\"/home/ann/my vds\"\n"},
      {"/home/VantroseDirectoryService", "\nProtectHome=tmpfs\nBindReadOnlyPaths=\"/home\"\n"},
      {"/run/user/1000/a:b/VantroseDirectoryService",
       "\nProtectHome=tmpfs\nBindReadOnlyPaths=\"/run/user/1000/a:b\"\n"},
      {"/home/a%b\"c\\d/VantroseDirectoryService",
       "\nProtectHome=tmpfs\nBindReadOnlyPaths=\"/home/a%%b\\\"c\\\\d\"\n"},
  };
  for (const auto& c : cases) {
    const std::string text = SystemdUnit::UnitText(c.binary, "n", "d");
    EXPECT_NE(text.find(c.protection), std::string::npos) << c.binary << "\n" << text;
    const size_t first = text.find("\nProtectHome=");
    // Searching again from first + 1 must find nothing, so there is only one ProtectHome= line.
    EXPECT_EQ(text.find("\nProtectHome=", first + 1), std::string::npos) << "one ProtectHome= only\n" << text;
  }
}

// The sandbox as systemd itself judges it, on a unit for an executable that exists.
TEST(SystemdUnitSecurityTest, SystemdAnalyzeAcceptsTheUnitAndRatesItTwoOrLower) {
  // The test is skipped, not failed, when systemd-analyze is in neither place.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0 && ::access("/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); the sandbox is not rated";
  }
  test::TempDir units;
  test::TempDir output;
  RecordingManager manager;
  SystemdUnit unit(units.path(), manager);
  // /bin/true exists, so verify does not complain about a missing executable.
  ASSERT_TRUE(unit.Install("/bin/true", kName, kName, kDescription, {"RozirEri", "Quorvel"}));
  const std::string path = units.path() + "/" + kUnit;

  const test::ProgramResult verify =
      test::RunProgram("/usr/bin/env", {"systemd-analyze", "verify", "--man=no", path}, {}, output.path());
  EXPECT_EQ(verify.status, 0) << verify.output << verify.error;
  // Empty stderr means that warnings also fail the test, not just a non-zero status.
  EXPECT_EQ(verify.error, "");

  const test::ProgramResult security = AnalyzeSecurity(path, output.path());
  EXPECT_LE(ExposureRating(security, kUnit), 2.0) << security.output;
}

// An executable in a home folder gets its folder back; the sandbox must stay as tight.
TEST(SystemdUnitSecurityTest, AUnitForAHomeFolderIsRatedTwoOrLower) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0 && ::access("/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); the sandbox is not rated";
  }
  test::TempDir units;
  test::TempDir output;
  RecordingManager manager;
  SystemdUnit unit(units.path(), manager);
  ASSERT_TRUE(unit.Install("/root/vds/build-release/VantroseDirectoryService", kName, kName, kDescription,
                           {"RozirEri", "Quorvel"}));
  const std::string path = units.path() + "/" + kUnit;
  // Confirms that the home-folder variant was written, else the ordinary sandbox would be the one
  // rated.
  ASSERT_NE(test::ReadFile(path).find("\nProtectHome=tmpfs\n"), std::string::npos);
  const test::ProgramResult security = AnalyzeSecurity(path, output.path());
  EXPECT_LE(ExposureRating(security, kUnit), 2.0) << security.output;
}

TEST_F(SystemdUnitTest, FailuresSayWhyInOneLine) {
  struct Case {
    const char* what;
    bool succeeded;
    std::string problem;
  };
  std::vector<Case> cases;
  // problem() is read only after Uninstall has returned; in the braced initializers below,
  // left-to-right evaluation likewise puts each call before its problem().
  cases.push_back({"remove before install", unit_.Uninstall(kName), ""});
  cases.back().problem = unit_.problem();
  ASSERT_TRUE(Install());
  cases.push_back({"install twice", Install(), unit_.problem()});
  cases.push_back({"bad name", unit_.Install(kBinary, "", kName, kDescription), unit_.problem()});
  // A unit directory that does not exist, sharing the fixture's manager.
  SystemdUnit nowhere(dir_.path() + "/missing", manager_);
  cases.push_back({"no unit folder", nowhere.Install(kBinary, kName, kName, kDescription), nowhere.problem()});
  const std::vector<std::string> expected = {
      "the service is not installed: there is no unit " + UnitPath(),
      "the unit " + UnitPath() + " exists already (remove it with -u first)",
      "the service name '' cannot be a unit name",
      "cannot write a unit in " + dir_.path() + "/missing: No such file or directory"};
  for (size_t index = 0; index < cases.size(); ++index) {
    EXPECT_FALSE(cases[index].succeeded) << cases[index].what;
    EXPECT_EQ(cases[index].problem, expected[index]) << cases[index].what;
  }
  EXPECT_TRUE(unit_.Uninstall(kName));
  // problem() must be cleared by a later success, not only set by a failure.
  EXPECT_EQ(unit_.problem(), "") << "a success clears the last problem";
}

TEST_F(SystemdUnitTest, InstallingTwiceFailsAndKeepsTheFirstUnit) {
  ASSERT_TRUE(Install());
  const std::string first = test::ReadFile(UnitPath());
  // A different binary and description, yet the first unit's text must stay byte for byte.
  EXPECT_FALSE(unit_.Install("/other/binary", kName, kName, "other"));
  EXPECT_EQ(test::ReadFile(UnitPath()), first);
}

TEST_F(SystemdUnitTest, UninstallRemovesTheUnitAndItsLinkOnce) {
  EXPECT_FALSE(unit_.Uninstall(kName)) << "not installed";
  ASSERT_TRUE(Install());
  EXPECT_TRUE(unit_.Uninstall(kName));
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  // symlink_status does not follow the link, so a link whose target is gone still counts as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LinkPath())));
  EXPECT_FALSE(unit_.Uninstall(kName)) << "already gone";
  EXPECT_TRUE(Install()) << "installable again";
}

TEST_F(SystemdUnitTest, ReloadsTheManagerOnlyWhenItRuns) {
  ASSERT_TRUE(Install());
  ASSERT_TRUE(unit_.Uninstall(kName));
  // With running false, neither call reloads.
  EXPECT_EQ(manager_.reloads, 0);

  manager_.running = true;
  ASSERT_TRUE(Install());
  EXPECT_EQ(manager_.reloads, 1);
  EXPECT_FALSE(Install());
  // The refused second Install happens while running is true, and still does not reload.
  EXPECT_EQ(manager_.reloads, 1) << "a failed install changes nothing";
  ASSERT_TRUE(unit_.Uninstall(kName));
  EXPECT_EQ(manager_.reloads, 2);
}

TEST_F(SystemdUnitTest, EmptyDescriptionShowsTheDisplayName) {
  // The description is empty, so Description= must show the display name, which differs from the
  // service name.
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
  // Nothing at all, not even the wants folder, is made when the text is refused.
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(SystemdUnitTest, UnwritableUnitDirectoryFailsWithoutPartialUnit) {
  // A file where a folder is expected, so "file/units" cannot be a unit directory.
  std::ofstream(dir_.path() + "/file") << "not a folder";
  SystemdUnit elsewhere(dir_.path() + "/file/units", manager_);
  EXPECT_FALSE(elsewhere.Install(kBinary, kName, kName, kDescription));

  // The unit can be written but not enabled: the written unit is taken back.
  std::ofstream(dir_.path() + "/multi-user.target.wants") << "not a folder";
  // The wants folder is a file, so the link cannot be made after the unit is written; Install must
  // then remove the unit.
  EXPECT_FALSE(Install());
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  // Only the two planted files remain.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"file", "multi-user.target.wants"}));
}

}  // namespace
}  // namespace quorvel
