// The client's asynchronous calls, its shared threads, and the ways a caller can misuse it:
// against a directory in this process, a scripted stand-in, and the service executable as a
// child process that the tests can freeze (SIGSTOP) to hold calls in flight.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ClientOptionsForTest.h"
#include "CompletionThread.h"
#include "DirectoryClient.h"
#include "DirectoryService.h"
#include "Event.h"
#include "EventLoopPool.h"
#include "ScriptedDirectoryForTest.h"
#include "TestSupport.h"

namespace quorvel::halvoren::client {
namespace {

using server::HalvorenDirectoryService;
using test::ScriptedDirectoryForTest;
using quorvel::test::WaitUntil;

constexpr auto kCompletionDeadline = std::chrono::seconds(20);

using test::Contains;
using test::kTimeoutMs;
using test::On;

template <class T>
bool Ready(std::future<T>& future) {
  return future.wait_for(kCompletionDeadline) == std::future_status::ready;
}

// What the completions of a test saw, for the test thread to wait on.
class Completions {
 public:
  void Add(const ClientStatus& status) {
    std::lock_guard<std::mutex> guard(lock_);
    statuses_.push_back(status);
    if (std::this_thread::get_id() == testThread_) ++onTestThread_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_.size();
  }
  std::vector<ClientStatus> Statuses() {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
  }
  int OnTestThread() {
    std::lock_guard<std::mutex> guard(lock_);
    return onTestThread_;
  }

 private:
  const std::thread::id testThread_ = std::this_thread::get_id();
  std::mutex lock_;
  std::vector<ClientStatus> statuses_;
  int onTestThread_ = 0;
};

class AsyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = quorvel::test::FreeTcpPortPair();
    directory_.reset(new HalvorenDirectoryService(port_));
    ASSERT_EQ(directory_->Initialize(), S_OK);
  }
  void TearDown() override { directory_->Shutdown(); }

  uint16_t port_ = 0;
  RefPtr<HalvorenDirectoryService> directory_;
};

// Each completion starts its client's next call, as a load generator does.
TEST_F(AsyncClientTest, CompletionsThatStartTheNextCallRunEveryCallOnce) {
  constexpr int kClients = 20;
  constexpr int kCallsEach = 25;
  std::vector<std::unique_ptr<DirectoryClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<DirectoryClient>());
    ASSERT_TRUE(clients.back()->Connect(On(port_)).ok());
  }
  Completions completions;
  std::vector<std::function<void(int)>> next(kClients);
  for (int c = 0; c < kClients; ++c) {
    next[c] = [&, c](int left) {
      if (left == 0) return;
      clients[c]->UpdateDisplayAsync(UUID(c + 1, 2, 3, 4), "client " + std::to_string(c), "async",
                                     1, 2, static_cast<uint32_t>(left), "",
                                     [&, c, left](ClientStatus status) {
                                       completions.Add(status);
                                       next[c](left - 1);
                                     });
    };
  }
  for (int c = 0; c < kClients; ++c) next[c](kCallsEach);
  ASSERT_TRUE(WaitUntil([&] { return completions.Count() == kClients * kCallsEach; },
                        kCompletionDeadline));
  for (const ClientStatus& status : completions.Statuses()) {
    EXPECT_TRUE(status.ok()) << status.message();
  }
  EXPECT_EQ(completions.OnTestThread(), 0);
  EXPECT_EQ(directory_->DisplayCount(), static_cast<size_t>(kClients));
  clients.clear();
  EXPECT_EQ(completions.Count(), static_cast<size_t>(kClients * kCallsEach));
}

TEST_F(AsyncClientTest, FuturesCompleteWithWhatTheSynchronousFormsAnswer) {
  DirectoryClient client;
  ASSERT_TRUE(client.Connect(On(port_)).ok());
  std::future<ClientStatus> update =
      client.UpdateDisplayAsync(UUID(9, 8, 7, 6), "Lobby", "Screen 2", 0x0A000001, 9000, 42, "4k");
  ASSERT_TRUE(Ready(update));
  const ClientStatus updated = update.get();
  ASSERT_TRUE(updated.ok()) << updated.message();

  std::future<DirectoryClient::Enumeration> enumeration = client.EnumerateAsync(true, kTimeoutMs);
  ASSERT_TRUE(Ready(enumeration));
  const DirectoryClient::Enumeration listed = enumeration.get();
  ASSERT_TRUE(listed.status.ok()) << listed.status.message();
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0].primaryName, "Lobby");
  EXPECT_EQ(listed.entries[0].extension, "4k");

  client.Close();
  const ClientStatus synchronous = client.UpdateDisplay(UUID(9, 8, 7, 6), "a", "b", 1, 2);
  std::future<ClientStatus> afterClose = client.UpdateDisplayAsync(UUID(9, 8, 7, 6), "a", "b", 1,
                                                                   2, 1, "");
  ASSERT_TRUE(Ready(afterClose));
  const ClientStatus asynchronous = afterClose.get();
  EXPECT_EQ(asynchronous.code(), E_NOTINITIALIZED);
  EXPECT_EQ(asynchronous.code(), synchronous.code());
  EXPECT_EQ(asynchronous.message(), synchronous.message());
}

// A completion runs on a thread the library needs: it may start calls and close clients,
// but a call that would wait there is refused at once.
TEST_F(AsyncClientTest, ACompletionCannotWaitButMayCloseItsOwnClient) {
  DirectoryClient client;
  ASSERT_TRUE(client.Connect(On(port_)).ok());
  std::promise<std::vector<ClientStatus>> seen;
  client.UpdateDisplayAsync(UUID(1, 2, 3, 4), "a", "b", 1, 2, 3, "", [&](ClientStatus first) {
    std::vector<ClientStatus> statuses{first};
    statuses.push_back(client.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2));
    std::vector<DisplayEntry> entries;
    statuses.push_back(client.Enumerate(false, kTimeoutMs, entries));
    client.Close();
    client.UpdateDisplayAsync(UUID(1, 2, 3, 4), "a", "b", 1, 2, 3, "",
                              [&, statuses](ClientStatus afterClose) mutable {
                                statuses.push_back(afterClose);
                                seen.set_value(statuses);
                              });
  });
  std::future<std::vector<ClientStatus>> future = seen.get_future();
  ASSERT_TRUE(Ready(future));
  const std::vector<ClientStatus> statuses = future.get();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_TRUE(statuses[0].ok()) << statuses[0].message();
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(statuses[i].ok());
    EXPECT_TRUE(Contains(statuses[i].message(), "use the asynchronous form"))
        << statuses[i].message();
  }
  EXPECT_EQ(statuses[3].code(), E_NOTINITIALIZED) << statuses[3].message();
  EXPECT_FALSE(client.Connected());
}

TEST_F(AsyncClientTest, ManyIdleClientsShareTheLibrarysThreads) {
  constexpr int kClients = 200;
  // The first client starts the shared threads; the rest must add none.
  DirectoryClient first;
  ASSERT_TRUE(first.Connect(On(port_)).ok());
  const int before = quorvel::test::ThreadCount();
  std::vector<std::unique_ptr<DirectoryClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<DirectoryClient>());
    const ClientStatus status = clients.back()->Connect(On(port_));
    ASSERT_TRUE(status.ok()) << status.message();
  }
  // A thread per client would add hundreds; the directory in this process may add a few of
  // its own as it serves the new connections.
  EXPECT_LT(quorvel::test::ThreadCount() - before, 10);
}

// Enumerations against a stand-in that never sends the last chunk.
TEST(AsyncEnumerationTest, ASecondWhileOneIsInProgressIsRefusedAndCloseEndsTheFirst) {
  ScriptedDirectoryForTest scripted;
  scripted.Script({[](IDataStream& out) {
    test::WriteChunk(out, test::NumberedEntries(3), false, false);
  }});
  DirectoryClient client;
  ASSERT_TRUE(client.Connect(On(scripted.port())).ok());
  std::future<DirectoryClient::Enumeration> first = client.EnumerateAsync(false, 60000);
  ASSERT_TRUE(WaitUntil([&] { return scripted.Enumerations() == 1; }));
  std::future<DirectoryClient::Enumeration> second = client.EnumerateAsync(false, 60000);
  ASSERT_TRUE(Ready(second));
  const DirectoryClient::Enumeration refused = second.get();
  EXPECT_EQ(refused.status.code(), E_FAILED);
  EXPECT_TRUE(Contains(refused.status.message(), "already in progress")) << refused.status.message();

  client.Close();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "Close returned before the enumeration in flight completed";
  const DirectoryClient::Enumeration ended = first.get();
  EXPECT_EQ(ended.status.code(), E_CONNECTIONNOTFOUND);
  EXPECT_EQ(ended.status.message(),
            "the client was closed during the enumeration (1 chunk(s) with 3 entries arrived)");
}

// The service executable, frozen to hold calls in flight.
class FrozenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<quorvel::test::ChildProcess>(
        VDS_EXECUTABLE, std::vector<std::string>{"-e"},
        std::map<std::string, std::string>{{"PROGRAMDATA", dataRoot_.path()},
                                           {"VDS_BASE_PORT", std::to_string(port_)}},
        output_.path());
    ASSERT_TRUE(WaitUntil([&] { return client_.Connect(On(port_)).ok(); }, kCompletionDeadline))
        << "the service did not start";
  }
  void TearDown() override {
    if (service_->Running()) {
      service_->Signal(SIGCONT);
      service_->Signal(SIGKILL);
    }
    service_->Wait();
  }

  // Stops the service's process, and waits until the kernel says it is stopped.
  void Freeze() {
    service_->Signal(SIGSTOP);
    const std::string stat = "/proc/" + std::to_string(service_->pid()) + "/stat";
    ASSERT_TRUE(WaitUntil([&] {
      const std::string text = quorvel::test::ReadFile(stat);
      const size_t end = text.rfind(')');
      return end != std::string::npos && text.compare(end, 4, ") T ") == 0;
    }));
  }

  // Freezes the service and starts calls that it will therefore not answer.
  void StartHeldCalls(int updates) {
    Freeze();
    for (int i = 0; i < updates; ++i) {
      client_.UpdateDisplayAsync(UUID(i + 1, 2, 3, 4), "held", "", 1, 2, 3, "",
                                 [this](ClientStatus status) { completions_.Add(status); });
    }
    client_.EnumerateAsync(false, 60000, [this](DirectoryClient::Enumeration enumeration) {
      completions_.Add(enumeration.status);
    });
  }

  const uint16_t port_ = quorvel::test::FreeTcpPortTriple();
  quorvel::test::TempDir dataRoot_;
  quorvel::test::TempDir output_;
  std::unique_ptr<quorvel::test::ChildProcess> service_;
  Completions completions_;
  DirectoryClient client_;
};

TEST_F(FrozenServiceTest, AServiceThatStopsMidCallEndsEveryCallSayingSo) {
  constexpr int kUpdates = 20;
  StartHeldCalls(kUpdates);
  service_->Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return completions_.Count() == kUpdates + 1; }, kCompletionDeadline));
  for (const ClientStatus& status : completions_.Statuses()) {
    EXPECT_EQ(status.code(), E_CONNECTIONNOTFOUND) << status.message();
    EXPECT_TRUE(Contains(status.message(), "closed")) << status.message();
  }
  const ClientStatus later = client_.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2);
  EXPECT_FALSE(later.ok());
  EXPECT_TRUE(Contains(later.message(), "closed")) << later.message();
}

TEST_F(FrozenServiceTest, AnUnansweredCallTimesOutWithTheSynchronousFormsStatus) {
  DirectoryClient client;
  ASSERT_TRUE(client.Connect(On(port_, 300)).ok());
  Freeze();
  std::future<ClientStatus> update =
      client.UpdateDisplayAsync(UUID(5, 6, 7, 8), "a", "b", 1, 2, 3, "");
  const ClientStatus synchronous = client.UpdateDisplay(UUID(5, 6, 7, 8), "a", "b", 1, 2);
  ASSERT_TRUE(Ready(update));
  const ClientStatus asynchronous = update.get();
  EXPECT_EQ(asynchronous.code(), E_TIMEOUT);
  EXPECT_EQ(asynchronous.message(), "no answer from the directory at 127.0.0.1:" +
                                        std::to_string(port_) + " within 300 ms to the update of "
                                        "display " + UUID(5, 6, 7, 8).ToString());
  EXPECT_EQ(synchronous.code(), asynchronous.code());
  EXPECT_EQ(synchronous.message(), asynchronous.message());
}

// Holds every event loop of the process in a task of its own until released, at the latest
// when it goes.
class HeldLoops {
 public:
  HeldLoops() {
    for (size_t i = 0; i < loops_->Size(); ++i) {
      loops_->Next()->Post([state = state_] {
        ++state->held;
        state->release.Wait(60000);
      });
    }
  }
  ~HeldLoops() { Release(); }
  HeldLoops(const HeldLoops&) = delete;
  HeldLoops& operator=(const HeldLoops&) = delete;

  bool AllHeld() const { return state_->held.load() == loops_->Size(); }
  void Release() { state_->release.Set(); }

 private:
  // Shared with the tasks, which may still be waking when this object goes.
  struct State {
    Event release{/*manualReset=*/true};
    std::atomic<size_t> held{0};
  };
  const std::shared_ptr<EventLoopPool> loops_ = EventLoopPool::Acquire();
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A synchronous update reads its answer on the calling thread: it is answered while every
// event loop of the process is held. An asynchronous update's answer read there meanwhile
// completes on the completion thread, never on the synchronous caller's.
TEST_F(FrozenServiceTest, ASynchronousUpdateReadsItsOwnAnswerAndHandsOnOthers) {
  std::thread::id completionThread;
  {
    std::promise<std::thread::id> id;
    std::shared_ptr<CompletionThread> completions = CompletionThread::Acquire();
    completions->Post([&] { id.set_value(std::this_thread::get_id()); });
    completionThread = id.get_future().get();
  }
  HeldLoops held;
  ASSERT_TRUE(WaitUntil([&] { return held.AllHeld(); }));

  std::promise<std::pair<ClientStatus, std::thread::id>> asynchronous;
  client_.UpdateDisplayAsync(UUID(1, 2, 3, 4), "first", "", 1, 2, 3, "", [&](ClientStatus status) {
    asynchronous.set_value({status, std::this_thread::get_id()});
  });
  // Sent after the first on the same connection, so its answer comes after the first one's.
  const ClientStatus synchronous = client_.UpdateDisplay(UUID(5, 6, 7, 8), "second", "", 1, 2);
  held.Release();
  EXPECT_TRUE(synchronous.ok()) << synchronous.message();
  std::future<std::pair<ClientStatus, std::thread::id>> first = asynchronous.get_future();
  ASSERT_TRUE(Ready(first));
  const auto [status, thread] = first.get();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(thread, completionThread);
}

// Whether the thread sleeps in poll(), as a synchronous call that reads its own answer does.
bool SleepsInPoll(pid_t thread) {
  const std::string text =
      quorvel::test::ReadFile("/proc/self/task/" + std::to_string(thread) + "/syscall");
  const std::string number = text.substr(0, text.find(' '));
  return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
}

// A client closed from another thread while a synchronous update waits for its answer, reading
// the connection itself, ends that update at once rather than at its time-out.
TEST_F(FrozenServiceTest, ClosingTheClientEndsASynchronousUpdateThatReadsItsAnswer) {
  DirectoryClient client;
  ASSERT_TRUE(client.Connect(On(port_, 60000)).ok());
  Freeze();
  std::atomic<pid_t> caller{0};
  std::future<ClientStatus> update = std::async(std::launch::async, [&] {
    caller.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    return client.UpdateDisplay(UUID(1, 2, 3, 4), "held", "", 1, 2);
  });
  ASSERT_TRUE(WaitUntil([&] { return caller.load() != 0 && SleepsInPoll(caller.load()); }));
  client.Close();
  ASSERT_TRUE(Ready(update));
  const ClientStatus status = update.get();
  EXPECT_EQ(status.code(), E_CONNECTIONNOTFOUND) << status.message();
  EXPECT_TRUE(Contains(status.message(), "the client was closed")) << status.message();
}

TEST_F(FrozenServiceTest, AClientDestroyedWithCallsInFlightCompletesThemBeforeItGoes) {
  constexpr int kUpdates = 20;
  auto client = std::make_unique<DirectoryClient>();
  ASSERT_TRUE(client->Connect(On(port_)).ok());
  Freeze();
  for (int i = 0; i < kUpdates; ++i) {
    client->UpdateDisplayAsync(UUID(i + 1, 2, 3, 4), "held", "", 1, 2, 3, "",
                               [this](ClientStatus status) { completions_.Add(status); });
  }
  client->EnumerateAsync(false, 60000, [this](DirectoryClient::Enumeration enumeration) {
    completions_.Add(enumeration.status);
  });
  client.reset();
  const std::vector<ClientStatus> statuses = completions_.Statuses();
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kUpdates + 1));
  for (const ClientStatus& status : statuses) {
    EXPECT_EQ(status.code(), E_CONNECTIONNOTFOUND) << status.message();
    EXPECT_TRUE(Contains(status.message(), "the client was closed")) << status.message();
  }
  // The service, thawed, serves the next client as before.
  service_->Signal(SIGCONT);
  const ClientStatus again = client_.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2);
  EXPECT_TRUE(again.ok()) << again.message();
}

}  // namespace
}  // namespace quorvel::halvoren::client
