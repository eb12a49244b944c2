/*
 * Checks DirectoryClient in three settings. The first is a real HalvorenDirectoryService started
 * in this process on free ports. The second is a client with no service, or with an unusable one.
 * The third is ScriptedDirectoryForTest, which pushes exactly the enumeration chunks a test
 * scripts. The DirectoryClientTest and BrokenEnumerationTest fixtures connect their client in
 * SetUp, so each test starts connected. Tests that need to watch a connection being made build
 * their own client. The tests pin down the status code and the exact message text for each
 * failure, and the connected state the client is left in afterwards.
 */
#include "DirectoryClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ClientOptionsForTest.h"
#include "DirectoryService.h"
#include "ScriptedDirectoryForTest.h"
#include "TestSockets.h"
#include "TestSupport.h"

namespace quorvel::halvoren::client {
namespace {

using server::HalvorenDirectoryService;
using test::NumberedEntries;
using test::ScriptedDirectoryForTest;
using test::WriteChunk;
using Clock = std::chrono::steady_clock;


using test::Contains;
using test::kTimeoutMs;
using test::On;

// The client against a real directory, started in this process on free ports.
class DirectoryClientTest : public ::testing::Test {
 protected:
  // FreeTcpPortPair gives two ports. The enumeration tests below name the callback connection at
  // the given port + 1. An ASSERT failing here stops the test before its body runs.
  void SetUp() override {
    port_ = quorvel::test::FreeTcpPortPair();
    directory_.reset(new HalvorenDirectoryService(port_));
    ASSERT_EQ(directory_->Initialize(), S_OK);
    const ClientStatus status = client_.Connect(On(port_));
    ASSERT_TRUE(status.ok()) << status.message();
  }
  // The client is closed first, while the directory still runs.
  // CallsAfterTheServiceStoppedFailWithAMessage has already shut the directory down, so that test
  // relies on a second Shutdown here being accepted.
  void TearDown() override {
    client_.Close();
    directory_->Shutdown();
  }

  // Writes straight into the directory, not through the client, so the enumeration tests exercise
  // only the client's read path.
  void Fill(const std::vector<DisplayEntry>& entries) {
    for (const DisplayEntry& entry : entries) {
      ASSERT_EQ(directory_->UpdateDisplay(entry.id, entry.primaryName, entry.secondaryName,
                                          entry.address, entry.port, entry.tag, entry.extension),
                S_OK);
    }
  }

  uint16_t port_ = 0;
  RefPtr<HalvorenDirectoryService> directory_;
  DirectoryClient client_;
};

// Besides storing all seven fields, a successful status carries an empty message.
TEST_F(DirectoryClientTest, SevenFieldUpdateStoresEveryField) {
  const UUID id("0badc0de-0000-4000-8000-000000000001");
  const ClientStatus status =
      client_.UpdateDisplay(id, "Lobby", "Screen 2", 0xC0A80102, 9000, 42, "4k;hdr");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(status.message().empty());
  DisplayEntry stored;
  ASSERT_TRUE(directory_->FindDisplay(id, stored));
  EXPECT_EQ(stored.primaryName, "Lobby");
  EXPECT_EQ(stored.secondaryName, "Screen 2");
  EXPECT_EQ(stored.address, 0xC0A80102u);
  EXPECT_EQ(stored.port, 9000);
  EXPECT_EQ(stored.tag, 42u);
  EXPECT_EQ(stored.extension, "4k;hdr");
}

// The five-argument overload does not keep the earlier tag 9 and extension "x". It stores tag 1
// and an empty extension. Reusing the same id replaces the entry, so the count stays at 1.
TEST_F(DirectoryClientTest, FiveFieldUpdateReplacesTagAndExtensionWithTheDefaults) {
  const UUID id("0badc0de-0000-4000-8000-000000000002");
  ASSERT_TRUE(client_.UpdateDisplay(id, "Hall", "old", 0x0A000001, 8000, 9, "x").ok());
  const ClientStatus status = client_.UpdateDisplay(id, "Hall", "new", 0x0A000002, 8001);
  ASSERT_TRUE(status.ok()) << status.message();
  DisplayEntry stored;
  ASSERT_TRUE(directory_->FindDisplay(id, stored));
  EXPECT_EQ(stored.secondaryName, "new");
  EXPECT_EQ(stored.address, 0x0A000002u);
  EXPECT_EQ(stored.port, 8001);
  EXPECT_EQ(stored.tag, 1u);
  EXPECT_EQ(stored.extension, "");
  EXPECT_EQ(directory_->DisplayCount(), 1u);
}

TEST_F(DirectoryClientTest, EnumerationOfAnEmptyTableIsEmpty) {
  for (const bool extended : {false, true}) {
    // The vector is filled in advance so the test proves that Enumerate empties its output rather
    // than appending to it.
    std::vector<DisplayEntry> entries = NumberedEntries(1);  // must be emptied
    const ClientStatus status = client_.Enumerate(extended, kTimeoutMs, entries);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(entries.empty());
  }
}

TEST_F(DirectoryClientTest, EnumerationOfOneEntryCarriesTheExtensionOnlyWhenExtended) {
  const auto sent = NumberedEntries(1);
  Fill(sent);
  // Every field but the extension must match in both modes. The extension comes back empty unless
  // the enumeration was extended.
  for (const bool extended : {false, true}) {
    std::vector<DisplayEntry> entries;
    const ClientStatus status = client_.Enumerate(extended, kTimeoutMs, entries);
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, sent[0].id);
    EXPECT_EQ(entries[0].primaryName, sent[0].primaryName);
    EXPECT_EQ(entries[0].secondaryName, sent[0].secondaryName);
    EXPECT_EQ(entries[0].address, sent[0].address);
    EXPECT_EQ(entries[0].port, sent[0].port);
    EXPECT_EQ(entries[0].tag, sent[0].tag);
    EXPECT_EQ(entries[0].extension, extended ? sent[0].extension : "");
  }
}

TEST_F(DirectoryClientTest, EnumerationOf2500EntriesCollectsAllThreeChunks) {
  // With at most 1000 entries per chunk, 2500 entries need three chunks: 1000, 1000 and 500.
  const auto sent = NumberedEntries(2500);
  Fill(sent);
  std::vector<DisplayEntry> entries;
  const ClientStatus status = client_.Enumerate(true, kTimeoutMs, entries);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(entries.size(), sent.size());
  // Entries are matched by id because no order across chunks is asserted. A map smaller than the
  // list would mean some id came twice.
  std::map<UUID, const DisplayEntry*> byId;
  for (const DisplayEntry& entry : entries) byId[entry.id] = &entry;
  ASSERT_EQ(byId.size(), sent.size()) << "an entry arrived twice";
  for (const DisplayEntry& expected : sent) {
    const auto found = byId.find(expected.id);
    ASSERT_NE(found, byId.end()) << expected.id;
    EXPECT_EQ(found->second->primaryName, expected.primaryName);
    EXPECT_EQ(found->second->extension, expected.extension);
  }
  // The next enumeration on the same client is served as well.
  ASSERT_TRUE(client_.Enumerate(false, kTimeoutMs, entries).ok());
  // The vector still held 2500 entries from the first call. The same size again shows the second
  // call replaced them rather than adding to them.
  EXPECT_EQ(entries.size(), sent.size());
}

TEST_F(DirectoryClientTest, UpdatesFromSeveralThreadsAtOnceAllArrive) {
  // Four threads share the one client_. Each updates 50 distinct ids, starting at numbers 1, 51,
  // 101 and 151. A final count of 200 shows that no update was lost or merged with another.
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kEach = 50;
  std::vector<std::thread> threads;
  // Each thread counts only into its own slot, so the vector needs no lock.
  std::vector<int> failures(kThreads, 0);
  for (uint32_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes before the thread runs.
    threads.emplace_back([&, t] {
      for (const DisplayEntry& entry : NumberedEntries(kEach, 1 + t * kEach)) {
        if (!client_.UpdateDisplay(entry.id, entry.primaryName, entry.secondaryName,
                                   entry.address, entry.port, entry.tag, entry.extension)
                 .ok()) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(directory_->DisplayCount(), kThreads * kEach);
}

TEST_F(DirectoryClientTest, CallsAfterTheServiceStoppedFailWithAMessage) {
  // The client may not notice the shutdown at once, so the test waits until an update fails before
  // checking the messages.
  directory_->Shutdown();
  ASSERT_TRUE(quorvel::test::WaitUntil([&] {
    return !client_.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2).ok();
  }));
  const ClientStatus update = client_.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2);
  // A failed update names the host and port it was talking to.
  EXPECT_TRUE(Contains(update.message(), "127.0.0.1:" + std::to_string(port_))) << update.message();
  std::vector<DisplayEntry> entries;
  const ClientStatus enumerate = client_.Enumerate(false, kTimeoutMs, entries);
  EXPECT_FALSE(enumerate.ok());
  EXPECT_TRUE(Contains(enumerate.message(), "closed")) << enumerate.message();
}

// Nothing listens here. Round two shows that Close on a client that never connected changes
// nothing: the same code and message come back.
TEST(DirectoryClientStateTest, CallsBeforeConnectAndAfterCloseSaySo) {
  DirectoryClient client;
  std::vector<DisplayEntry> entries;
  for (int round = 0; round < 2; ++round) {
    const ClientStatus update = client.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2, 3, "");
    EXPECT_EQ(update.code(), E_NOTINITIALIZED);
    EXPECT_EQ(update.message(), "not connected to a directory; connect first");
    EXPECT_EQ(client.Enumerate(false, kTimeoutMs, entries).code(), E_NOTINITIALIZED);
    client.Close();
  }
  EXPECT_FALSE(client.Connected());
}

TEST(DirectoryClientStateTest, SecondConnectIsRefusedAndAClosedClientConnectsAgain) {
  const uint16_t port = quorvel::test::FreeTcpPortPair();
  RefPtr<HalvorenDirectoryService> directory(new HalvorenDirectoryService(port));
  ASSERT_EQ(directory->Initialize(), S_OK);
  DirectoryClient client;
  ASSERT_TRUE(client.Connect(On(port)).ok());
  // A second Connect is refused with E_ALREADYINITIALIZED and names the address the client is
  // already connected to. Only Close makes the client connectable again.
  const ClientStatus again = client.Connect(On(port));
  EXPECT_EQ(again.code(), E_ALREADYINITIALIZED);
  EXPECT_TRUE(Contains(again.message(), "already connected to 127.0.0.1:" + std::to_string(port)));
  client.Close();
  const ClientStatus reconnect = client.Connect(On(port));
  EXPECT_TRUE(reconnect.ok()) << reconnect.message();
  EXPECT_TRUE(client.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2).ok());
  client.Close();
  directory->Shutdown();
}

TEST(DirectoryClientConnectTest, NobodyListeningIsReportedAsRefusedAtOnce) {
  // The port was just found free, so nothing listens on it. A refusal arrives immediately, well
  // inside the 3000 ms time-out, and the message points at the service not running.
  const uint16_t port = quorvel::test::FreeTcpPortPair();
  DirectoryClient client;
  const Clock::time_point start = Clock::now();
  const ClientStatus status = client.Connect(On(port, 3000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "connection refused by 127.0.0.1:" + std::to_string(port) +
                                  " (is the directory service running?)");
  EXPECT_FALSE(client.Connected());
}

TEST(DirectoryClientConnectTest, SilentListenerIsReportedWithinTheTimeout) {
  // The kernel completes the handshake but no reply ever comes, so Connect can only end by its 500
  // ms time-out. The bounds of 400 and 2500 ms allow for timer slack.
  quorvel::test::LoopbackListener silent;  // accepts (in the kernel) and says nothing
  DirectoryClient client;
  const Clock::time_point start = Clock::now();
  const ClientStatus status = client.Connect(On(silent.port(), 500));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(status.message(),
            "no answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 500 ms");
}

TEST(DirectoryClientConnectTest, ServiceWithoutADirectoryIsNamedAsSuch) {
  // The service answers but has no directory. The client reports E_NOSTUB and quotes the result
  // code it received.
  ScriptedDirectoryForTest notADirectory(/*withDirectory=*/false);
  DirectoryClient client;
  const ClientStatus status = client.Connect(On(notADirectory.port()));
  EXPECT_EQ(status.code(), E_NOSTUB);
  EXPECT_TRUE(Contains(status.message(), "has no display directory (result 0x8000003B)"))
      << status.message();
}

TEST(DirectoryClientConnectTest, UnusableSettingsAreRefusedBeforeConnecting) {
  // All three settings are refused without connecting, on the same client. A refused Connect
  // therefore leaves it unconnected and ready for the next try. A name ending in .invalid never
  // resolves.
  DirectoryClient client;
  EXPECT_TRUE(Contains(client.Connect(On(65535)).message(), "port 65535 cannot be"));
  EXPECT_TRUE(Contains(client.Connect(On(53200, 0)).message(), "time-out must be above 0"));
  DirectoryClient::Options unknownHost = On(53200);
  unknownHost.host = "no-such-host.invalid";
  EXPECT_EQ(client.Connect(unknownHost).message(),
            "cannot resolve the host name 'no-such-host.invalid'");
}

// Enumerations that go wrong, against a stand-in directory that sends what the test says.
class BrokenEnumerationTest : public ::testing::Test {
 protected:
  // scripted_ is declared before client_, so client_ is destroyed first, while its peer still
  // exists.
  void SetUp() override {
    const ClientStatus status = client_.Connect(On(scripted_.port()));
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // Writes count numbered entries starting at first, in the plain layout, flagged last or not as
  // asked.
  static ScriptedDirectoryForTest::ChunkWriter Chunk(uint32_t count, uint32_t first, bool last) {
    return [=](IDataStream& out) { WriteChunk(out, NumberedEntries(count, first), false, last); };
  }

  // After a broken enumeration the client is closed and says why.
  void ExpectClosedSaying(const std::string& reason) {
    // A broken enumeration closes the client. Later calls report E_NOTINITIALIZED, and their
    // message repeats why the client was closed.
    EXPECT_FALSE(client_.Connected());
    const ClientStatus later = client_.UpdateDisplay(UUID(1, 2, 3, 4), "a", "b", 1, 2);
    EXPECT_EQ(later.code(), E_NOTINITIALIZED);
    EXPECT_TRUE(Contains(later.message(), reason)) << later.message();
  }

  ScriptedDirectoryForTest scripted_;
  DirectoryClient client_;
};

TEST_F(BrokenEnumerationTest, ChunksAreCollectedUpToTheOneMarkedLast) {
  // Chunks of 1000, 1000 and 3 entries give 2003. The first and last names show that they were
  // appended in arrival order.
  scripted_.Script({Chunk(1000, 1, false), Chunk(1000, 1001, false), Chunk(3, 2001, true)});
  std::vector<DisplayEntry> entries;
  const ClientStatus status = client_.Enumerate(false, kTimeoutMs, entries);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(entries.size(), 2003u);
  EXPECT_EQ(entries.front().primaryName, "display 1");
  EXPECT_EQ(entries.back().primaryName, "display 2003");
}

TEST_F(BrokenEnumerationTest, CallbackConnectionClosedMidwayEndsItAtOnce) {
  // Two chunks arrive, neither marked last, then the callback connection is closed.
  scripted_.Script({Chunk(1000, 1, false), Chunk(10, 1001, false)},
                   ScriptedDirectoryForTest::CloseAfter::CallbackConnection);
  std::vector<DisplayEntry> entries;
  const Clock::time_point start = Clock::now();
  // The 30000 ms time-out is set far above the 10 s bound, so passing shows the closure was
  // detected rather than waited out.
  const ClientStatus status = client_.Enumerate(false, 30000, entries);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "waited for the time-out";
  EXPECT_EQ(status.code(), E_CONNECTIONNOTFOUND);
  EXPECT_EQ(status.message(), "the callback connection to 127.0.0.1:" +
                                  std::to_string(scripted_.port() + 1) +
                                  " closed during the enumeration (2 chunk(s) with 1010 entries "
                                  "arrived); the client was closed");
  // The 1010 entries that did arrive are not handed back. The output stays empty.
  EXPECT_TRUE(entries.empty());
  ExpectClosedSaying("closed during the enumeration");
}

TEST_F(BrokenEnumerationTest, MissingLastChunkTimesOut) {
  // A single chunk of 5 entries, never marked last, so only the 500 ms time-out can end the
  // enumeration. The 450 ms lower bound allows for timer slack.
  scripted_.Script({Chunk(5, 1, false)});
  std::vector<DisplayEntry> entries;
  const Clock::time_point start = Clock::now();
  const ClientStatus status = client_.Enumerate(false, 500, entries);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  EXPECT_EQ(status.code(), E_TIMEOUT);
  EXPECT_EQ(status.message(),
            "the enumeration from 127.0.0.1:" + std::to_string(scripted_.port()) +
                " did not complete within 500 ms (1 chunk(s) with 5 entries arrived, none marked "
                "last); the client was closed");
  ExpectClosedSaying("did not complete within 500 ms");
}

TEST_F(BrokenEnumerationTest, MalformedChunkIsAnErrorNamingTheChunk) {
  // The second chunk holds a count of 1 followed by a single byte. One byte cannot hold a 34-byte
  // smallest entry, so the parser reports "does not fit" and names chunk 2.
  scripted_.Script({Chunk(2, 1, false), [](IDataStream& out) {
                      out.WriteUInt32(1);
                      out.WriteBool(true);
                    }});
  std::vector<DisplayEntry> entries;
  const ClientStatus status = client_.Enumerate(false, kTimeoutMs, entries);
  EXPECT_EQ(status.code(), E_FAILED);
  EXPECT_TRUE(Contains(status.message(), "is unreadable: chunk 2 is malformed: entry count 1 does "
                                         "not fit"))
      << status.message();
  EXPECT_TRUE(entries.empty());
  ExpectClosedSaying("chunk 2 is malformed");
  // A new connection enumerates again.
  ASSERT_TRUE(client_.Connect(On(scripted_.port())).ok());
  scripted_.Script({Chunk(1, 7, true)});
  ASSERT_TRUE(client_.Enumerate(false, kTimeoutMs, entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].primaryName, "display 7");
}

}  // namespace
}  // namespace quorvel::halvoren::client
