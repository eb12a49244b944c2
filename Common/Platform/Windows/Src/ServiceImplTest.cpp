/*
 * Tests ServiceImpl through TestService, a service that records each hook call in memory and, in a
 * child process, as one letter on a pipe. Most tests call BeginService, ThreadStart and
 * HandleControl themselves on the test thread, standing in for the control thread, and read each
 * report from a notification socket made for that test. ChildService forks a process that runs
 * RunAsExecutable, so that real signals reach a real control thread while the parent reads the
 * child's letters in order. Two further tests check ServiceControlThread by itself: how fast a
 * stop ends its wait for signals, and which signals become which controls.
 */
#include "ServiceImpl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NotifySocket.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

// A concrete service that records its hooks: in memory, and as one letter each on a pipe when
// it runs in a child process.
class TestService : public ServiceImpl {
 public:
  // One hook call as the service saw it. eventType and eventData stay 0 and null for hooks whose
  // signature lacks them, which is how EachControlReachesItsHook tells which arguments a hook was
  // given.
  struct Call {
    std::string hook;
    uint32_t eventType;
    void* eventData;
  };

  // notes is the write end of the child's pipe; the default of -1 makes Note do nothing, so
  // in-process tests record only in memory.
  explicit TestService(int notes = -1) : notes_(notes) {}

  std::string GetServiceName() override { return "Test Service"; }
  std::string GetDisplayName() override { return "Test Service"; }
  std::string GetDescription() override { return "Records what happens to it"; }

  // Each letter is what ChildService::Next returns in the parent; the signal tests expect S, P, C,
  // O and W from the hooks that real signals reach.
  void OnStop() override { Record("OnStop", 'S'); }
  void OnPause() override { Record("OnPause", 'P'); }
  void OnContinue() override { Record("OnContinue", 'C'); }
  void OnInterrogate() override { Record("OnInterrogate", 'I'); }
  void OnShutdown() override { Record("OnShutdown", 'D'); }
  void OnTimeChange() override { Record("OnTimeChange", 'T'); }
  void OnHardwareProfileChange(uint32_t type, void* data) override { Record("OnHardwareProfileChange", 'H', type, data); }
  void OnPowerEvent(uint32_t type) override { Record("OnPowerEvent", 'W', type); }
  void OnSessionChange(uint32_t type, void* data) override { Record("OnSessionChange", 'N', type, data); }
  void OnPreShutdown(uint32_t type, void* data) override { Record("OnPreShutdown", 'E', type, data); }
  void OnTriggerEvent(void* data) override { Record("OnTriggerEvent", 'G', 0, data); }
  void OnOtherControl(uint32_t type, void* data) override { Record("OnOtherControl", 'O', type, data); }

  // Returns a copy made under the lock, because the control thread may append while a test reads.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  int WorkerRuns() const { return workerRuns_.load(); }
  // Writes one byte per note; the negation and the void cast only discard the result of write, so
  // a failed write is ignored.
  void Note(char letter) const {
    if (notes_ >= 0) (void)!::write(notes_, &letter, 1);
  }

 protected:
  // Keeps the rule ServiceImpl sets for a derived class: controls end and the worker stops before
  // the call log and the pipe descriptor are destroyed, so no hook or ThreadFunc runs on a
  // half-destroyed object.
  ~TestService() override {
    EndService();
    ThreadStop();
  }

  // Counts each run and notes 'R'; tests wait for a count of 1, or for that letter, before they
  // send any control, so the worker is known to be running.
  bool ThreadFunc() override {
    ++workerRuns_;
    Note('R');
    return false;  // sleep until stopped
  }

 private:
  // Appends under lock_ and writes the letter only after the lock is released, so a pipe write
  // never holds up Calls.
  void Record(const char* hook, char letter, uint32_t type = 0, void* data = nullptr) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(Call{hook, type, data});
    }
    Note(letter);
  }

  // Never closed here; in the child, _exit closes it.
  const int notes_;
  mutable std::mutex lock_;
  std::vector<Call> calls_;
  // Atomic because the worker thread increments it while the test thread reads it.
  std::atomic<int> workerRuns_{0};
};

// Every test has its own notification socket, so no report can reach a real systemd.
class ServiceImplTest : public ::testing::Test {
 protected:
  // Runs WaitForStop on a thread of its own; true when it returned within the deadline.
  static bool WaitForStopReturns(ServiceImpl& service) {
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      service.WaitForStop();
      returned.store(true);
    });
    // The result is taken before SignalStop is called, so the signal that frees a stuck waiter
    // cannot make a hanging WaitForStop count as a pass.
    const bool inTime = test::WaitUntil([&] { return returned.load(); });
    service.SignalStop();  // releases the waiter if it is still there
    waiter.join();
    return inTime;
  }

  // Members are built in declaration order: a temporary folder, a socket inside it, NOTIFY_SOCKET
  // pointing at that socket, and then the service. They are destroyed in reverse, so the service
  // goes first while the socket still exists.
  test::TempDir dir_;
  test::NotifySocket notify_{dir_.path()};
  test::ScopedEnv notifyEnv_{"NOTIFY_SOCKET", notify_.path()};
  RefPtr<TestService> service_ = MakeRef<TestService>();
};

// A new service that has not begun already holds start-pending with only stop accepted. The last
// check adds the four remaining fields together, so any one that is nonzero fails it.
TEST_F(ServiceImplTest, StartsOutStartPendingAcceptingStop) {
  const ServiceStatus status = service_->Status();
  EXPECT_EQ(status.serviceType, SERVICE_WIN32);
  EXPECT_EQ(status.currentState, SERVICE_START_PENDING);
  EXPECT_EQ(status.controlsAccepted, SERVICE_ACCEPT_STOP);
  EXPECT_EQ(status.win32ExitCode + status.serviceSpecificExitCode + status.checkPoint + status.waitHint, 0u);
}

// The values 7 and &data must reach only the hooks whose signature takes them. The controls 0, 6
// (parameter change), 10, 17 and 0x80 lie outside 1 to 5 and 11 to 16, so each goes to
// OnOtherControl.
TEST_F(ServiceImplTest, EachControlReachesItsHook) {
  int data = 0;
  const struct {
    uint32_t control;
    const char* hook;
    bool passesType;
    bool passesData;
  } cases[] = {
      {SERVICE_CONTROL_STOP, "OnStop", false, false},
      {SERVICE_CONTROL_PAUSE, "OnPause", false, false},
      {SERVICE_CONTROL_CONTINUE, "OnContinue", false, false},
      {SERVICE_CONTROL_INTERROGATE, "OnInterrogate", false, false},
      {SERVICE_CONTROL_SHUTDOWN, "OnShutdown", false, false},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, "OnHardwareProfileChange", true, true},
      {SERVICE_CONTROL_POWEREVENT, "OnPowerEvent", true, false},
      {SERVICE_CONTROL_SESSIONCHANGE, "OnSessionChange", true, true},
      {SERVICE_CONTROL_PRESHUTDOWN, "OnPreShutdown", true, true},
      {SERVICE_CONTROL_TIMECHANGE, "OnTimeChange", false, false},
      {SERVICE_CONTROL_TRIGGEREVENT, "OnTriggerEvent", false, true},
      {0, "OnOtherControl", true, true},
      {SERVICE_CONTROL_PARAMCHANGE, "OnOtherControl", true, true},
      {10, "OnOtherControl", true, true},
      {17, "OnOtherControl", true, true},
      {0x80, "OnOtherControl", true, true},
  };
  for (const auto& c : cases) {
    // A new service for each case, so every call log starts empty.
    RefPtr<TestService> service = MakeRef<TestService>();
    service->HandleControl(c.control, 7, &data);
    const auto calls = service->Calls();
    // ASSERT ends the loop at the first case that does not give exactly one call, because the
    // checks below read calls[0].
    ASSERT_EQ(calls.size(), 1u) << c.control;
    EXPECT_EQ(calls[0].hook, c.hook) << c.control;
    EXPECT_EQ(calls[0].eventType, c.passesType ? 7u : 0u) << c.control;
    EXPECT_EQ(calls[0].eventData, c.passesData ? &data : nullptr) << c.control;
  }
}

// Walks one whole life. BeginService reports READY before the worker runs; pause and continue only
// change the reported status; interrogate sends nothing; stop sends two reports, ends the worker
// and sets the stop event.
TEST_F(ServiceImplTest, ReportsTheServiceLifeToSystemd) {
  ASSERT_TRUE(service_->BeginService());
  EXPECT_EQ(notify_.Pending(), std::optional<std::string>("READY=1\nSTATUS=Running"));
  ServiceStatus status = service_->Status();
  EXPECT_EQ(status.serviceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(status.currentState, SERVICE_RUNNING);
  EXPECT_EQ(status.controlsAccepted, SERVICE_ACCEPT_ALL_CONTROLS);
  EXPECT_EQ(service_->WorkerRuns(), 0) << "running is reported before the worker starts";

  service_->ThreadStart(kInfinite);
  ASSERT_TRUE(test::WaitUntil([&] { return service_->WorkerRuns() == 1; }));

  // Each report is read with Pending right after HandleControl returns, so it has to be sent
  // during that call.
  service_->HandleControl(SERVICE_CONTROL_PAUSE, 0, nullptr);
  EXPECT_EQ(notify_.Pending(), std::optional<std::string>("STATUS=Paused"));
  EXPECT_EQ(service_->Status().currentState, SERVICE_PAUSED);
  EXPECT_TRUE(service_->IsRunning()) << "pausing leaves the worker running";

  service_->HandleControl(SERVICE_CONTROL_INTERROGATE, 0, nullptr);
  EXPECT_EQ(notify_.Pending(), std::nullopt) << "interrogate reports nothing";

  service_->HandleControl(SERVICE_CONTROL_CONTINUE, 0, nullptr);
  EXPECT_EQ(notify_.Pending(), std::optional<std::string>("STATUS=Running"));

  service_->HandleControl(SERVICE_CONTROL_STOP, 0, nullptr);
  // Stop sends stop-pending before OnStop runs and stopped after it, in that order.
  EXPECT_EQ(notify_.Pending(), std::optional<std::string>("STOPPING=1\nSTATUS=Stopping"));
  EXPECT_EQ(notify_.Pending(), std::optional<std::string>("STATUS=Stopped"));
  EXPECT_EQ(service_->Status().currentState, SERVICE_STOPPED);
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_TRUE(WaitForStopReturns(*service_));
  EXPECT_EQ(service_->WorkerRuns(), 1);
}

// Shutdown runs OnShutdown and stops the worker without sending any report, and it still lets
// WaitForStop return.
TEST_F(ServiceImplTest, ShutdownStopsTheWorkerWithoutAReport) {
  ASSERT_TRUE(service_->BeginService());
  // Takes the READY message off the socket, so the later check for an empty socket sees only what
  // shutdown sent.
  ASSERT_TRUE(notify_.Pending());
  service_->ThreadStart(kInfinite);
  service_->HandleControl(SERVICE_CONTROL_SHUTDOWN, 0, nullptr);
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_EQ(notify_.Pending(), std::nullopt);
  EXPECT_TRUE(WaitForStopReturns(*service_));
}

// A stop on a service that never began still sets the stop event, because StopWorker also covers a
// worker that never ran.
TEST_F(ServiceImplTest, StopCompletesEvenIfTheWorkerNeverRan) {
  service_->HandleControl(SERVICE_CONTROL_STOP, 0, nullptr);
  EXPECT_TRUE(WaitForStopReturns(*service_));
}

TEST_F(ServiceImplTest, FailedReportMeansTheServiceDoesNotBegin) {
  // The inner variable overrides the fixture's. With no socket at that path sd_notify fails, the
  // running report fails, and BeginService returns false.
  test::ScopedEnv unreachable("NOTIFY_SOCKET", dir_.path() + "/absent");
  EXPECT_FALSE(service_->BeginService());
}

TEST_F(ServiceImplTest, RunAsServiceRunsUntilAStopControl) {
  std::atomic<bool> returned{false};
  // RunAsService blocks until the service stops, so it runs on a thread of its own while the test
  // plays the control thread.
  std::thread runner([&] {
    EXPECT_TRUE(service_->RunAsService());
    returned.store(true);
  });
  // Receive rather than Pending, because the runner thread sends this report at a moment the test
  // does not control.
  EXPECT_EQ(notify_.Receive(), std::optional<std::string>("READY=1\nSTATUS=Running"));
  ASSERT_TRUE(test::WaitUntil([&] { return service_->WorkerRuns() == 1; }));
  EXPECT_FALSE(returned.load());

  service_->HandleControl(SERVICE_CONTROL_STOP, 0, nullptr);  // as the control thread would
  EXPECT_TRUE(test::WaitUntil([&] { return returned.load(); }));
  // If RunAsService never returned, SignalStop releases it so that join cannot hang; the EXPECT
  // above has already failed the test.
  if (!returned.load()) service_->SignalStop();
  runner.join();
  EXPECT_EQ(notify_.Pending(), std::optional<std::string>("STOPPING=1\nSTATUS=Stopping"));
  EXPECT_EQ(notify_.Pending(), std::optional<std::string>("STATUS=Stopped"));
  // Only OnStop ran: running and stopping through RunAsService calls no other hook.
  ASSERT_EQ(service_->Calls().size(), 1u);
  EXPECT_EQ(service_->Calls()[0].hook, "OnStop");
}

// A TestService running RunAsExecutable in a child process, so that real signals can be sent
// to it without touching the test runner. The child reports its hooks as letters on a pipe.
class ChildService {
 public:
  // If pipe2 or fork fails, pid_ stays at or below 0 and Started returns false. The child closes
  // the read end and never returns from RunChild; the parent keeps only the read end.
  ChildService() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      RunChild(ends[1]);
    }
    ::close(ends[1]);
    notes_ = ends[0];
  }
  // Kills and reaps any child that ExitedCleanly has not already reaped, so a failed test leaves
  // no running child and no zombie.
  ~ChildService() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (notes_ >= 0) ::close(notes_);
  }
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  bool Started() const { return pid_ > 0 && notes_ >= 0; }
  void Send(int signal) const { ::kill(pid_, signal); }

  // The next letter the child wrote, or 0 when none came in time.
  char Next() const {
    // Waits up to 10 seconds for one byte. A timeout, an error, or end of file (read returning 0)
    // all give 0, which matches no letter.
    pollfd wait{notes_, POLLIN, 0};
    char letter = 0;
    if (::poll(&wait, 1, 10'000) == 1 && ::read(notes_, &letter, 1) == 1) return letter;
    return 0;
  }

  // True when the child ended of itself with exit code 0 in time.
  bool ExitedCleanly() {
    int status = 0;
    // exited_ is set inside the predicate only when waitpid reaped this child, so the destructor
    // does not kill or reap it again; WNOHANG keeps each poll from blocking.
    test::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_ && (exited_ = true); });
    return exited_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // Runs in the forked child. 'X' marks the return of RunAsExecutable. reset drops this reference
  // while the pipe is still open, and _exit skips the atexit handlers and static destructors
  // copied from the test runner.
  [[noreturn]] static void RunChild(int notes) {
    RefPtr<TestService> service = MakeRef<TestService>(notes);
    service->RunAsExecutable();
    service->Note('X');  // RunAsExecutable returned
    service.reset();
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int notes_ = -1;
  bool exited_ = false;
};

TEST_F(ServiceImplTest, StopSignalEndsRunAsExecutableAfterTheStopHook) {
  // Each signal gets a new child. OnStop ('S') must come before RunAsExecutable returns ('X'), and
  // the child must exit with code 0.
  for (const int signal : {SIGTERM, SIGINT}) {
    ChildService child;
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Next(), 'R') << "worker running";
    child.Send(signal);
    EXPECT_EQ(child.Next(), 'S') << "OnStop after signal " << signal;
    EXPECT_EQ(child.Next(), 'X');
    EXPECT_TRUE(child.ExitedCleanly()) << signal;
  }
}

TEST_F(ServiceImplTest, OtherSignalsReachTheirHooks) {
  ChildService child;
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Next(), 'R');
  const struct {
    int signal;
    char hook;
  } steps[] = {{SIGUSR1, 'P'}, {SIGUSR2, 'C'}, {SIGHUP, 'O'}, {SIGPWR, 'W'}, {SIGTERM, 'S'}};
  for (const auto& step : steps) {
    child.Send(step.signal);  // one at a time: pending signals are taken lowest number first
    EXPECT_EQ(child.Next(), step.hook) << "signal " << step.signal;
  }
  EXPECT_EQ(child.Next(), 'X');
  EXPECT_TRUE(child.ExitedCleanly());
}

// How many threads of this process sit in a system call that waits for descriptors or signals.
int ThreadsWaitingForEvents() {
  const long waits[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
      SYS_ppoll, SYS_rt_sigtimedwait, SYS_epoll_wait, SYS_epoll_pwait};
  int waiting = 0;
  std::error_code error;
  // With the error_code overload, a missing /proc gives an empty loop and a count of 0 instead of
  // an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    long call = -1;
    // A task in user space shows no number here, so its read fails and it is not counted.
    std::ifstream(task.path() / "syscall") >> call;
    for (const long wait : waits) waiting += call == wait ? 1 : 0;
  }
  return waiting;
}

// Takes every control and does nothing, so the test watches only the control thread itself.
uint32_t IgnoreControl(uint32_t, uint32_t, void*, void*) { return 0; }

TEST(ServiceControlThreadTest, StopEndsTheWaitForSignalsAtOnce) {
  // After a stop control the process ends as soon as this thread does: a wait for signals
  // that only a time-out ends would hold every stop up by up to that time-out.
  for (int round = 0; round < 3; ++round) {
    // Taken before the thread starts, so the check below sees this thread's own wait and not the
    // waits of other threads.
    const int before = ThreadsWaitingForEvents();
    ServiceControlThread controls(&IgnoreControl, nullptr);
    controls.ThreadStart();
    ASSERT_TRUE(controls.IsRunning());
    controls.Accept();
    // Accept lets the thread go on to wait for signals; the count rising above before shows that
    // it has entered that wait.
    ASSERT_TRUE(test::WaitUntil([&] { return ThreadsWaitingForEvents() > before; }))
        << "the control thread never waited for signals";
    const auto began = std::chrono::steady_clock::now();
    controls.ThreadStop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(controls.IsRunning());
    // Three rounds make it less likely that one fast stop passes by chance.
    EXPECT_LT(took, std::chrono::milliseconds(50))
        << "the stop waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms for the wait for signals to time out";
  }
}

TEST(ServiceControlThreadTest, MapsSignalsToControls) {
  const struct {
    int signal;
    bool control;
    uint32_t value;
  } cases[] = {
      {SIGTERM, true, SERVICE_CONTROL_STOP},     {SIGINT, true, SERVICE_CONTROL_STOP},
      {SIGUSR1, true, SERVICE_CONTROL_PAUSE},    {SIGUSR2, true, SERVICE_CONTROL_CONTINUE},
      {SIGHUP, true, SERVICE_CONTROL_PARAMCHANGE}, {SIGPWR, true, SERVICE_CONTROL_POWEREVENT},
      {SIGQUIT, false, 0},                       {SIGTSTP, false, 0},
      {SIGCONT, false, 0},                       {SIGKILL, false, 0},
  };
  for (const auto& c : cases) {
    // Starts at 0, so for the signals that are not controls, the check below shows control was
    // left at 0.
    uint32_t control = 0;
    EXPECT_EQ(ServiceControlThread::ControlForSignal(c.signal, control), c.control) << c.signal;
    EXPECT_EQ(control, c.value) << c.signal;
  }
}

}  // namespace
}  // namespace quorvel
