/*
 * Tests for HalvorenDirectoryService, driven both over the network through DirectoryTestClient and
 * by direct calls. They cover display updates, chunked enumerations, callback pairing, monitoring
 * counters, start-up and shutdown, and the purge thread. Each fixture test builds a fresh
 * directory on a free port pair in SetUp and shuts it down in TearDown. Timing comes from the
 * fixture's DirectoryTiming. The purge tests substitute a hand-driven wall clock and capture the
 * log so that purges and statistics lines can be checked by their text.
 */
#include "DirectoryService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "CapturingLogStore.h"
#include "Clock.h"
#include "DirectoryIds.h"
#include "DirectoryTestClient.h"
#include "RpcCallbackThread.h"
#include "TestSupport.h"

namespace quorvel::halvoren::server {
namespace {

using test::WaitUntil;

// A wall clock the test moves by hand; the tick count stays real.
class DrivenClock : public SystemClock {
 public:
  // Atomic because the directory's purge thread reads the time while the test thread sets it.
  explicit DrivenClock(uint64_t nowMs) : now_(nowMs) {}
  uint64_t NowUtcMs() override { return now_.load(); }
  void Set(uint64_t nowMs) { now_.store(nowMs); }

 private:
  std::atomic<uint64_t> now_;
};

class DirectoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    basePort_ = test::FreeTcpPortPair();
    // timing_ is read here. This lets derived fixtures such as DirectoryPurgeTest change it in
    // their constructor, which runs before SetUp.
    directory_.reset(new HalvorenDirectoryService(basePort_, timing_));
    ASSERT_EQ(directory_->Initialize(), S_OK);
  }
  void TearDown() override {
    // Skipped when SetUp failed before directory_ was set.
    if (directory_) directory_->Shutdown();
  }

  void Fill(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      // The first id field is i+1, so the ids are distinct and non-nil. Ports repeat every 1000
      // entries: i=0 and i=1000 both get port 5000.
      const UUID id(static_cast<uint32_t>(i + 1), 2, 3, 4);
      // Every entry gets secondary "second", tag 7 and extension "ext". The enumeration tests
      // check exactly these values.
      ASSERT_EQ(directory_->UpdateDisplay(id, "display " + std::to_string(i), "second", 0x0A000001,
                                          static_cast<uint16_t>(5000 + i % 1000), 7, "ext"),
                S_OK);
    }
  }

  DirectoryTiming timing_;
  uint16_t basePort_ = 0;
  RefPtr<HalvorenDirectoryService> directory_;
};

TEST_F(DirectoryServiceTest, UpdateWithSevenAndWithFiveFieldsOverTheNetwork) {
  DirectoryTestClient client(basePort_);
  const UUID full("11111111-2222-3333-4444-555555555555");
  const UUID shortForm("66666666-2222-3333-4444-555555555555");
  // Seven fields: the five written by WriteUpdate, then a tag and an extension.
  EXPECT_EQ(client.Call(MethodUpdateDisplay, [&](IDataStream& out) {
    WriteUpdate(out, full, "lobby", 0xC0A80102, 9000);
    out.WriteUInt32(42);
    out.WriteString("extension text");
  }), S_OK);
  // Only five fields, so the stub's trailing reads fail and it supplies tag 1 and an empty
  // extension. The checks below expect exactly that.
  EXPECT_EQ(client.Call(MethodUpdateDisplay, [&](IDataStream& out) {
    WriteUpdate(out, shortForm, "hall", 0xC0A80103, 9001);
  }), S_OK);

  DisplayEntry entry;
  ASSERT_TRUE(directory_->FindDisplay(full, entry));
  EXPECT_EQ(entry.primaryName, "lobby");
  EXPECT_EQ(entry.secondaryName, "secondary of lobby");
  EXPECT_EQ(entry.address, 0xC0A80102u);
  EXPECT_EQ(entry.port, 9000);
  EXPECT_EQ(entry.tag, 42u);
  EXPECT_EQ(entry.extension, "extension text");
  ASSERT_TRUE(directory_->FindDisplay(shortForm, entry));
  EXPECT_EQ(entry.tag, 1u);
  EXPECT_EQ(entry.extension, "");
}

TEST_F(DirectoryServiceTest, SecondUpdateReplacesEveryFieldAndKeepsTheSize) {
  const UUID id("11111111-2222-3333-4444-555555555555");
  ASSERT_EQ(directory_->UpdateDisplay(id, "a", "b", 1, 2, 3, "long extension"), S_OK);
  // The second update for the same id must replace every field, including a shorter extension,
  // without adding a second entry.
  ASSERT_EQ(directory_->UpdateDisplay(id, "c", "d", 5, 6, 7, "x"), S_OK);
  DisplayEntry entry;
  ASSERT_TRUE(directory_->FindDisplay(id, entry));
  EXPECT_EQ(directory_->DisplayCount(), 1u);
  EXPECT_EQ(entry.primaryName, "c");
  EXPECT_EQ(entry.secondaryName, "d");
  EXPECT_EQ(entry.address, 5u);
  EXPECT_EQ(entry.port, 6);
  EXPECT_EQ(entry.tag, 7u);
  EXPECT_EQ(entry.extension, "x");
}

TEST_F(DirectoryServiceTest, UpdateWithCutShortPortFailsAndChangesNothing) {
  DirectoryTestClient client(basePort_);
  const UUID id("11111111-2222-3333-4444-555555555555");
  const Result result = client.Call(MethodUpdateDisplay, [&](IDataStream& out) {
    id.Serialize(&out);
    out.WriteString("lobby");
    out.WriteString("second");
    out.WriteUInt32(0xC0A80102);
    out.WriteUInt8(0x23);  // one byte of the two-byte port
  });
  // The port read fails, the stub returns that failure before calling the directory, and the
  // client receives E_FAILED with the table unchanged.
  EXPECT_EQ(result, E_FAILED);
  EXPECT_EQ(directory_->DisplayCount(), 0u);
}

TEST_F(DirectoryServiceTest, UnknownMethodAndRemoveNotifyOfAStrangerSucceed) {
  DirectoryTestClient client(basePort_);
  // Method 3 falls through the stub's switch and succeeds doing nothing. RemoveNotify on a
  // connection that was never paired also succeeds.
  EXPECT_EQ(client.Call(3), S_OK);
  EXPECT_EQ(client.Call(MethodRemoveNotify), S_OK);
  EXPECT_EQ(directory_->DisplayCount(), 0u);
}

TEST_F(DirectoryServiceTest, EnumerationOnUnpairedConnectionFailsAndQueuesNothing) {
  Fill(3);
  DirectoryTestClient client(basePort_);
  EXPECT_EQ(client.Enumerate(false), E_FAILED);
  // Both start at 99 so the test sees that GetCallbackStatistics really wrote zeros.
  uint32_t connections = 99;
  uint32_t pending = 99;
  directory_->GetCallbackStatistics(connections, pending);
  EXPECT_EQ(connections, 0u);
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(client.collector().Chunks().empty());
}

struct ChunkingCase {
  size_t displays;
  bool extended;
  std::vector<uint32_t> chunkSizes;
};

class EnumerationChunkingTest : public DirectoryServiceTest,
                                public ::testing::WithParamInterface<ChunkingCase> {};

// Checks chunk sizes, that only the final chunk is marked last, the field values Fill wrote, and
// that the ids arrive in ascending string order across all chunks.
TEST_P(EnumerationChunkingTest, TableIsSentInChunksOfAtMostAThousandWithOnlyTheLastMarked) {
  const ChunkingCase& row = GetParam();
  Fill(row.displays);
  DirectoryTestClient client(basePort_, row.extended);
  ASSERT_EQ(client.Pair(), S_OK);
  ASSERT_EQ(client.Enumerate(row.extended), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return client.collector().HasLast(); }));

  const std::vector<Chunk> chunks = client.collector().Chunks();
  ASSERT_EQ(chunks.size(), row.chunkSizes.size());
  std::vector<std::string> names;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].count, row.chunkSizes[i]);
    EXPECT_EQ(chunks[i].last, i + 1 == chunks.size());
    // The empty table's single chunk never carries the extended header.
    EXPECT_EQ(chunks[i].extendedHeader, row.extended && row.displays > 0);
    for (const DisplayEntry& entry : chunks[i].entries) {
      names.push_back(entry.id.ToString());
      EXPECT_EQ(entry.secondaryName, "second");
      EXPECT_EQ(entry.tag, 7u);
      // The extension only travels in extended enumerations; plain ones deliver it empty.
      EXPECT_EQ(entry.extension, row.extended ? "ext" : "");
    }
  }
  ASSERT_EQ(names.size(), row.displays);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, EnumerationChunkingTest,
    ::testing::Values(ChunkingCase{0, false, {0}}, ChunkingCase{0, true, {0}},
                      ChunkingCase{1, true, {1}}, ChunkingCase{1000, false, {1000}},
                      ChunkingCase{1001, true, {1000, 1}},
                      ChunkingCase{2500, false, {1000, 1000, 500}}),
    [](const ::testing::TestParamInfo<ChunkingCase>& testCase) {
      // Names such as "1001Extended" or "0Plain".
      return std::to_string(testCase.param.displays) + (testCase.param.extended ? "Extended" : "Plain");
    });

// More chunks than a callback queue holds: the chunks are made as the client takes them.
TEST_F(DirectoryServiceTest, EnumerationLargerThanTheCallbackQueueArrivesWhole) {
  // Exactly MaxQueuedCallbacks + 20 full chunks, 20 more than one callback queue holds.
  constexpr size_t kDisplays = (RpcCallbackThread::MaxQueuedCallbacks + 20) * kMaxEntriesPerChunk;
  Fill(kDisplays);
  DirectoryTestClient client(basePort_);
  ASSERT_EQ(client.Pair(), S_OK);
  ASSERT_EQ(client.Enumerate(false), S_OK);
  // Allows 60 seconds, because this many chunks must be taken by the client before the last is
  // made.
  ASSERT_TRUE(WaitUntil([&] { return client.collector().HasLast(); }, std::chrono::seconds(60)));
  const std::vector<Chunk> chunks = client.collector().Chunks();
  ASSERT_EQ(chunks.size(), kDisplays / kMaxEntriesPerChunk);
  std::string previous;
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].count, kMaxEntriesPerChunk);
    ASSERT_EQ(chunks[i].last, i + 1 == chunks.size());
    for (const DisplayEntry& entry : chunks[i].entries) {
      const std::string key = entry.id.ToString();
      // Strictly increasing keys rule out duplicates. Together with the chunk count, this shows
      // the whole table arrived.
      ASSERT_LT(previous, key);  // every entry once, in key order
      previous = key;
    }
  }
  uint32_t connections = 0;
  uint32_t pending = 0;
  EXPECT_TRUE(WaitUntil([&] {
    directory_->GetCallbackStatistics(connections, pending);
    // Once the last chunk has arrived, the directory's pending callbacks must drain to zero.
    return pending == 0;
  }));
}

// Enumerations asked for one after another on one connection come one after another, each
// whole; those asked for while the table changes show it at one moment.
TEST_F(DirectoryServiceTest, RepeatedEnumerationsOnOneConnectionEachArriveWhole) {
  Fill(2500);
  DirectoryTestClient client(basePort_);
  ASSERT_EQ(client.Pair(), S_OK);
  constexpr int kEnumerations = 5;
  for (int i = 0; i < kEnumerations; ++i) {
    ASSERT_EQ(client.Enumerate(false), S_OK);
    // Ids with first field 0xF0000000 + i are new to the table, so each loop adds one entry while
    // enumerations may still be running.
    ASSERT_EQ(directory_->UpdateDisplay(UUID(0xF0000000u + static_cast<uint32_t>(i), 0, 0, 0), "new",
                                        "", 1, 1, 1, ""),
              S_OK);
  }
  ASSERT_TRUE(WaitUntil([&] {
    size_t lasts = 0;
    for (const Chunk& chunk : client.collector().Chunks()) lasts += chunk.last ? 1 : 0;
    return lasts == kEnumerations;
  }));
  size_t inEnumeration = 0;
  std::vector<size_t> sizes;
  // Counts are summed until a chunk marked last. This relies on the chunks of successive
  // enumerations not interleaving.
  for (const Chunk& chunk : client.collector().Chunks()) {
    inEnumeration += chunk.count;
    if (!chunk.last) continue;
    sizes.push_back(inEnumeration);
    inEnumeration = 0;
  }
  ASSERT_EQ(sizes.size(), static_cast<size_t>(kEnumerations));
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Each saw the table of some moment: 2500 entries plus some of the new ones.
    EXPECT_GE(sizes[i], 2500u) << i;
    // Five new entries at most, so each size lies between 2500 and 2505 and never shrinks from one
    // enumeration to the next.
    EXPECT_LE(sizes[i], 2500u + kEnumerations) << i;
    if (i > 0) {
      EXPECT_GE(sizes[i], sizes[i - 1]) << i;
    }
  }
}

TEST_F(DirectoryServiceTest, ClosingEitherConnectionOfAPairDissolvesIt) {
  // The first round closes the callback connection, the second the request connection; each round
  // uses a new client.
  for (const bool closeCallback : {true, false}) {
    DirectoryTestClient client(basePort_);
    ASSERT_EQ(client.Pair(), S_OK);
    uint32_t connections = 0;
    uint32_t pending = 0;
    // The pairing is made once the callback channel has reported the connection open.
    ASSERT_TRUE(WaitUntil([&] {
      directory_->GetCallbackStatistics(connections, pending);
      return connections == 1;
    }));

    client.transport().CloseConnection(closeCallback ? client.callbackConnection()
                                                     : client.requestConnection());
    ASSERT_TRUE(WaitUntil([&] {
      directory_->GetCallbackStatistics(connections, pending);
      return connections == 0;
    })) << "closeCallback=" << closeCallback;
    // Only after closing the callback connection can the request connection still ask; with the
    // pair gone, its enumeration fails.
    if (closeCallback) {
      EXPECT_EQ(client.Enumerate(false), E_FAILED);
    }
  }
}

// Pairings that name no open callback connection are answered 0 and served nothing; the
// state they leave does not grow with their number and goes with the request connection.
TEST_F(DirectoryServiceTest, PairingsWithUnknownIdsKeepNothingAndGoWithTheConnection) {
  DirectoryTestClient client(basePort_);
  ASSERT_EQ(client.Pair(), S_OK);
  // open connection, target, owner, owned: made once the opening has been reported.
  ASSERT_TRUE(WaitUntil([&] { return directory_->PairingEntryCount() == 4; }));
  const size_t paired = directory_->PairingEntryCount();
  // 200 pairings with ids that no opened connection has; each is still answered S_OK.
  for (uint32_t i = 1; i <= 200; ++i) {
    ASSERT_EQ(client.Call(MethodAddNotify, [&](IDataStream& out) { UUID(i, 9, 9, 9).Serialize(&out); }),
              S_OK);
  }
  // At most the latest unknown id is remembered, in case its opening has yet to be reported.
  EXPECT_LE(directory_->PairingEntryCount(), paired + 2);
  uint32_t connections = 0;
  uint32_t pending = 0;
  ASSERT_TRUE(WaitUntil([&] {
    directory_->GetCallbackStatistics(connections, pending);
    return connections == 1;
  }));

  // Repeated pairings with the real callback connection add nothing either.
  ASSERT_EQ(client.Pair(), S_OK);
  EXPECT_LE(directory_->PairingEntryCount(), paired + 2);

  client.transport().CloseConnection(client.requestConnection());
  // Only the callback connection's being open is left.
  ASSERT_TRUE(WaitUntil([&] { return directory_->PairingEntryCount() == 1; }));
  directory_->GetCallbackStatistics(connections, pending);
  EXPECT_EQ(connections, 0u);
}

// The channels report on threads of their own, so a pairing can arrive before the opening
// of its callback connection has been reported.
TEST_F(DirectoryServiceTest, PairingThatOvertakesTheOpeningIsMadeWhenItIsReported) {
  Fill(3);
  DirectoryTestClient client(basePort_);
  const UUID request = client.requestConnection();
  const UUID notYetReported(0x52, 1, 1, 1);
  // Called on the directory directly, with an id whose opening has not been reported yet.
  ASSERT_EQ(directory_->AddNotify(request, notYetReported, DirectoryObjectId()), S_OK);
  // Asked for before the pairing is made, the enumeration waits for it.
  EXPECT_EQ(directory_->RequestDisplayEnumeration(request, false), S_OK);
  uint32_t connections = 0;
  uint32_t pending = 0;
  directory_->GetCallbackStatistics(connections, pending);
  EXPECT_EQ(connections, 0u);

  ASSERT_EQ(directory_->OnCallbackChannelEvent(notYetReported, ConnectionOpened), S_OK);
  directory_->GetCallbackStatistics(connections, pending);
  EXPECT_EQ(connections, 1u);
  // Three displays fit in one chunk, so the waiting enumeration queues exactly one callback.
  EXPECT_EQ(pending, 1u);  // the waiting enumeration's one chunk, for a connection that is not real

  ASSERT_EQ(directory_->OnCallbackChannelEvent(notYetReported, ConnectionClosed), S_OK);
  directory_->GetCallbackStatistics(connections, pending);
  EXPECT_EQ(connections, 0u);
  // With the pairing dissolved by the close, a new enumeration on the same request connection is
  // refused.
  EXPECT_EQ(directory_->RequestDisplayEnumeration(request, false), E_FAILED);
}

// A client's pairing and its first enumeration follow each other at once, with whatever
// delay the callback channel's report of the opening has.
TEST_F(DirectoryServiceTest, EnumerationRightAfterPairingArrivesWhole) {
  Fill(2500);
  // Five rounds with fresh clients, each enumerating at once after pairing; every round must
  // receive all 2500 entries.
  for (int round = 0; round < 5; ++round) {
    DirectoryTestClient client(basePort_);
    ASSERT_EQ(client.Pair(), S_OK);
    ASSERT_EQ(client.Enumerate(false), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return client.collector().HasLast(); })) << "round " << round;
    EXPECT_EQ(client.collector().EntryCount(), 2500u);
  }
}

// What the administration listener shows: calls by method and result, enumerations, pairings.
TEST_F(DirectoryServiceTest, CallsEnumerationsAndPairingsAreCountedForMonitoring) {
  Fill(10);
  DirectoryTestClient client(basePort_);
  DirectoryTestClient unpaired(basePort_);
  ASSERT_EQ(client.Pair(), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return directory_->OpenPairingCount() == 1; }));
  ASSERT_EQ(client.Enumerate(false), S_OK);
  EXPECT_EQ(unpaired.Enumerate(false), E_FAILED);
  // Only an id is sent, so the stub's first string read fails and the call counts as a failed
  // UpdateDisplay.
  EXPECT_TRUE(Failed(client.Call(MethodUpdateDisplay, [](IDataStream& out) { UUID(1, 2, 3, 4).Serialize(&out); })));
  // Method 9 is unknown and counts under Method::Other as a success.
  EXPECT_EQ(client.Call(9), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return client.collector().HasLast(); }));

  using Method = DirectoryCounters::Method;
  using Outcome = DirectoryCounters::Outcome;
  const DirectoryCounters& counted = directory_->Counters();
  EXPECT_EQ(counted.Calls(Method::AddNotify, Outcome::Ok), 1u);
  EXPECT_EQ(counted.Calls(Method::RequestEnumeration, Outcome::Ok), 1u);
  EXPECT_EQ(counted.Calls(Method::RequestEnumeration, Outcome::Failed), 1u);
  EXPECT_EQ(counted.Calls(Method::UpdateDisplay, Outcome::Failed), 1u);
  EXPECT_EQ(counted.Calls(Method::UpdateDisplay, Outcome::Ok), 0u) << "Fill calls the directory directly";
  EXPECT_EQ(counted.Calls(Method::Other, Outcome::Ok), 1u);
  EXPECT_EQ(counted.EnumerationsStarted(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return counted.EnumerationsCompleted() == 1; }));

  ServiceFigures figures;
  directory_->ReadFigures(figures);
  EXPECT_EQ(figures.displays, 10u);
  EXPECT_EQ(figures.pairings, 1u);
  // Two clients, so two request connections and two callback connections.
  EXPECT_EQ(figures.requests.connections, 2u);
  EXPECT_EQ(figures.callbacks.connections, 2u);
  EXPECT_GT(figures.requests.bytesReceived, 0u);
  // The sender counts a chunk once the socket took it, which may be after it arrived.
  EXPECT_TRUE(WaitUntil([&] {
    directory_->ReadFigures(figures);
    return figures.callbacks.bytesSent > 0;
  }));
  EXPECT_EQ(figures.requestsWithoutStub, 0u);

  client.transport().CloseConnection(client.requestConnection());
  EXPECT_TRUE(WaitUntil([&] { return directory_->OpenPairingCount() == 0; }));
}

TEST_F(DirectoryServiceTest, InitializeTwiceIsRefused) {
  test::ScopedLogCapture capture;
  // SetUp has already initialised this directory, so a second Initialize is refused and logged.
  EXPECT_EQ(directory_->Initialize(), E_ALREADYINITIALIZED);
  EXPECT_TRUE(capture.store().Contains("Already initialized"));
}

TEST(DirectoryStartupTest, RequestPortInUseFailsAtTheRequestTransport) {
  test::ScopedLogCapture capture;
  const uint16_t basePort = test::FreeTcpPortPair();
  RefPtr<HalvorenDirectoryService> first(new HalvorenDirectoryService(basePort));
  ASSERT_EQ(first->Initialize(), S_OK);
  RefPtr<HalvorenDirectoryService> second(new HalvorenDirectoryService(basePort));
  // The second instance uses the same base port, so its request transport cannot open.
  EXPECT_EQ(second->Initialize(), E_FAILED);
  EXPECT_TRUE(capture.store().Contains("Unable to initialize transport"));
  // A directory whose Initialize failed refuses updates as not initialised.
  EXPECT_EQ(second->UpdateDisplay(UUID(), "a", "b", 1, 2, 3, ""), E_NOTINITIALIZED);
  first->Shutdown();
  // Shutdown is also called on the instance that failed to initialise.
  second->Shutdown();
}

// The purge thread pauses between its passes; a shutdown wakes it rather than sitting the
// pause out, so that the service's ports are given back at once when it stops.
TEST(DirectoryStartupTest, ShutdownDoesNotSitOutThePurgeThreadsPause) {
  DirectoryTiming timing;
  // A one-minute pause between passes; the shutdown below must finish within 10 seconds
  // regardless.
  timing.iterationSleepMs = 60000;
  RefPtr<HalvorenDirectoryService> directory(
      new HalvorenDirectoryService(test::FreeTcpPortPair(), timing));
  ASSERT_EQ(directory->Initialize(), S_OK);
  auto shutDown = std::async(std::launch::async, [&] { directory->Shutdown(); });
  EXPECT_EQ(shutDown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

class DirectoryPurgeTest : public DirectoryServiceTest {
 protected:
  static constexpr uint64_t kStart = 1'800'000'000'000;

  DirectoryPurgeTest() {
    timing_.iterationsPerPurge = 0;  // a pass on every iteration
    // Passes every 5 ms let a clock change take effect quickly. The statistics interval of 60000
    // ms lets the test decide when a statistics line is due by moving the clock.
    timing_.iterationSleepMs = 5;
    timing_.statisticsIntervalMs = 60000;
  }

  // Declared before clockOverride_, which refers to it. Members are destroyed in reverse order, so
  // the override ends before the clock does. The override is in place before SetUp creates the
  // directory.
  DrivenClock clock_{kStart};
  test::ScopedLogCapture capture_;
  ScopedClockOverride clockOverride_{clock_};
};

TEST_F(DirectoryPurgeTest, EntryExactlyFiveMinutesOldSurvivesOneMillisecondOlderGoes) {
  const UUID older("00000001-0000-0000-0000-000000000000");
  const UUID newer("00000002-0000-0000-0000-000000000000");
  ASSERT_EQ(directory_->UpdateDisplay(older, "older", "", 1, 1, 1, ""), S_OK);
  clock_.Set(kStart + 1);
  ASSERT_EQ(directory_->UpdateDisplay(newer, "newer", "", 2, 2, 1, ""), S_OK);

  // One pass reads the time once: older is 300001 ms old, newer exactly 300000 ms.
  clock_.Set(kStart + 300001);
  DisplayEntry entry;
  ASSERT_TRUE(WaitUntil([&] { return !directory_->FindDisplay(older, entry); }));
  EXPECT_TRUE(directory_->FindDisplay(newer, entry));
  EXPECT_TRUE(capture_.store().Contains("Purged - 00000001-0000-0000-0000-000000000000 older 1 1 "
                                        "(curTime = 1800000300001  lastUpdateTime = 1800000000000)"));
}

TEST_F(DirectoryPurgeTest, ClockSetBackPurgesAtTheNextPass) {
  ASSERT_EQ(directory_->UpdateDisplay(UUID("00000001-0000-0000-0000-000000000000"), "a", "", 1, 1, 1, ""), S_OK);
  // The clock now reads 1000 ms before the entry's last update; the entry is expected to be purged
  // at the next pass.
  clock_.Set(kStart - 1000);
  EXPECT_TRUE(WaitUntil([&] { return directory_->DisplayCount() == 0; }));
}

TEST_F(DirectoryPurgeTest, StatisticsLineCountsOnlyWhatHappenedSinceThePreviousLine) {
  ASSERT_EQ(directory_->UpdateDisplay(UUID("00000001-0000-0000-0000-000000000000"), "a", "", 1, 1, 1, ""), S_OK);
  // Two updates of one id leave one entry but count two updates.
  ASSERT_EQ(directory_->UpdateDisplay(UUID("00000001-0000-0000-0000-000000000000"), "a", "", 1, 1, 1, ""), S_OK);
  // 60001 ms after the start, one statistics interval has passed, so the first line is written. At
  // 120002 ms the second follows.
  clock_.Set(kStart + 60001);
  ASSERT_TRUE(WaitUntil([&] { return capture_.store().Contains("HDS_STATS, "); }));
  clock_.Set(kStart + 120002);
  ASSERT_TRUE(WaitUntil([&] { return capture_.store().Matching("HDS_STATS, ").size() == 2; }));

  const auto lines = capture_.store().Matching("HDS_STATS, ");
  // table size, enumerations, updates, purges, connections, pending, CPU, ...
  EXPECT_EQ(lines[0].text.rfind("HDS_STATS, 1, 0, 2, 0, 0, 0, -1, ", 0), 0u) << lines[0].text;
  // The second line counts 0 updates: the two updates belong only to the first interval.
  EXPECT_EQ(lines[1].text.rfind("HDS_STATS, 1, 0, 0, 0, 0, 0, ", 0), 0u) << lines[1].text;
  int fields = 0;
  for (char c : lines[1].text) fields += c == ',';
  // 11 commas, so twelve fields in all.
  EXPECT_EQ(fields, 11);
}

}  // namespace
}  // namespace quorvel::halvoren::server
