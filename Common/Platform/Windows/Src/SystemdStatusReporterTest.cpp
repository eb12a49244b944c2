/*
 * Checks SystemdStatusReporter against a test socket named in NOTIFY_SOCKET. The tests cover the
 * message for each state, READY=1 sent only once, nothing sent for a value that is not a state,
 * quiet success when the variable is unset, and failure when it names no socket.
 */
#include "SystemdStatusReporter.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "NotifySocket.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

// Only serviceType and currentState are set; Report reads only the state.
ServiceStatus InState(uint32_t state) {
  ServiceStatus status;
  status.serviceType = SERVICE_WIN32_OWN_PROCESS;
  status.currentState = state;
  return status;
}

// Removes a variable for its scope and puts it back after.
class ScopedUnsetEnv {
 public:
  // previous_ stays empty when the variable was unset, and then the destructor leaves it unset.
  explicit ScopedUnsetEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) previous_ = value;
    ::unsetenv(name);
  }
  ~ScopedUnsetEnv() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
  }
  ScopedUnsetEnv(const ScopedUnsetEnv&) = delete;
  ScopedUnsetEnv& operator=(const ScopedUnsetEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(SystemdStatusReporterTest, SendsOneNotificationPerState) {
  test::TempDir dir;
  test::NotifySocket socket(dir.path());
  test::ScopedEnv notify("NOTIFY_SOCKET", socket.path());
  SystemdStatusReporter reporter;

  const struct {
    uint32_t state;
    const char* message;
  } sequence[] = {
      {SERVICE_START_PENDING, "STATUS=Starting"},
      {SERVICE_RUNNING, "READY=1\nSTATUS=Running"},  // ready once
      {SERVICE_PAUSE_PENDING, "STATUS=Pausing"},
      {SERVICE_PAUSED, "STATUS=Paused"},
      {SERVICE_CONTINUE_PENDING, "STATUS=Continuing"},
      {SERVICE_RUNNING, "STATUS=Running"},
      {SERVICE_STOP_PENDING, "STOPPING=1\nSTATUS=Stopping"},
      {SERVICE_STOPPED, "STATUS=Stopped"},
  };
  for (const auto& step : sequence) {
    EXPECT_TRUE(reporter.Report(InState(step.state))) << step.message;
    EXPECT_EQ(socket.Pending(), std::optional<std::string>(step.message));
  }
  // 0 and 8 lie outside the states 1 to 7, so MessageFor returns an empty string and Report fails
  // before it calls sd_notify; Pending confirms that nothing was sent.
  EXPECT_FALSE(reporter.Report(InState(0))) << "not a state";
  EXPECT_FALSE(reporter.Report(InState(8)));
  EXPECT_EQ(socket.Pending(), std::nullopt);
}

TEST(SystemdStatusReporterTest, WithoutNotificationSocketReportsSucceedQuietly) {
  test::TempDir dir;
  // The socket exists but is not named in the environment, so nothing may reach it even though
  // both reports succeed.
  test::NotifySocket socket(dir.path());
  ScopedUnsetEnv unset("NOTIFY_SOCKET");
  SystemdStatusReporter reporter;
  EXPECT_TRUE(reporter.Report(InState(SERVICE_RUNNING)));
  EXPECT_TRUE(reporter.Report(InState(SERVICE_STOP_PENDING)));
  EXPECT_EQ(socket.Pending(), std::nullopt);
}

TEST(SystemdStatusReporterTest, ASocketThatCannotBeReachedFailsTheReport) {
  test::TempDir dir;
  test::ScopedEnv notify("NOTIFY_SOCKET", dir.path() + "/absent");
  SystemdStatusReporter reporter;
  EXPECT_FALSE(reporter.Report(InState(SERVICE_RUNNING)));
  // The failed send left readySent_ false, so the next running report would still carry READY=1.
  EXPECT_EQ(reporter.MessageFor(SERVICE_RUNNING), "READY=1\nSTATUS=Running") << "not ready until told";
}

}  // namespace
}  // namespace quorvel
