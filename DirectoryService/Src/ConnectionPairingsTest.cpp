/*
 * Drives ConnectionPairings through scripted scenarios. After each step it checks which callback
 * connections the Change says to serve or drop; at the end it checks kRequest's target and the
 * total entries held, which shows that dissolving leaves nothing behind. A separate test checks
 * that targeted names a request once, when its parked pairing is made.
 */
#include "ConnectionPairings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorvel::halvoren::server {
namespace {

// The ids differ in their first argument only, so each connection is distinct.
const UUID kRequest(0x10, 0, 0, 1);
const UUID kOtherRequest(0x11, 0, 0, 1);
const UUID kCallback(0x20, 0, 0, 1);
const UUID kOtherCallback(0x21, 0, 0, 1);

// One step of a scenario: what happens, and what the callback thread is told.
struct Step {
  enum Kind { Opened, Pair, Dissolve, Closed } kind;
  UUID first;
  UUID second;  // Pair only: the callback connection
  std::vector<UUID> served;
  std::vector<UUID> dropped;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // After the steps: kRequest's target (nil: none) and the entries held.
  UUID target;
  size_t entries;
};

// Lets gtest print a failing parameter by its scenario name.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class ConnectionPairingsTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ConnectionPairingsTest, ServesOnlyOpenConnectionsAndDissolvesWhatWasMade) {
  ConnectionPairings pairings;
  const Scenario& scenario = GetParam();
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    // A fresh Change each step, so the expectations cover that step alone.
    ConnectionPairings::Change change;
    switch (step.kind) {
      case Step::Opened: pairings.CallbackOpened(step.first, change); break;
      case Step::Pair: pairings.Pair(step.first, step.second, change); break;
      case Step::Dissolve: pairings.DissolveRequest(step.first, change); break;
      case Step::Closed: pairings.Closed(step.first, change); break;
    }
    // Order matters: dropped lists callbacks in the order the request paired them.
    EXPECT_EQ(change.served, step.served) << "step " << i;
    EXPECT_EQ(change.dropped, step.dropped) << "step " << i;
  }
  UUID target;
  const bool paired = pairings.Target(kRequest, target);
  // A nil expected target means Target must report none.
  EXPECT_EQ(paired, !scenario.target.IsNil());
  if (paired) {
    EXPECT_EQ(target, scenario.target);
  }
  EXPECT_EQ(pairings.EntryCount(), scenario.entries);
}

using S = Step;
// Entry counts trace the maps: an open callback alone holds 1; a made pair adds 3 (target, owner,
// owned id), so 4; a parked pairing holds 2, one in each waiting map.
// FirstPairingKeepsDecidingTheTarget gives 7: two open callbacks, one target, two owners, two
// owned ids. ClosingARequestLeavesAnotherClientsPair keeps 4, because kRequest's target on
// kCallback is forgotten while kOtherRequest's pair stays. ClosedCallbackCannotBePaired keeps only
// the parked 2. Repeated pairings on one callback add nothing after the first, and unknown ids
// never serve anything.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ConnectionPairingsTest,
    ::testing::Values(
        Scenario{"PairWithOpenCallback",
                 {S{S::Opened, kCallback, {}, {}, {}}, S{S::Pair, kRequest, kCallback, {kCallback}, {}}},
                 kCallback, 4},
        // Nothing is served for an id that is no open connection, and only the latest such
        // pairing of a request connection is remembered.
        Scenario{"UnknownIdsKeepOnlyTheLatest",
                 {S{S::Pair, kRequest, UUID(1, 0, 0, 0), {}, {}},
                  S{S::Pair, kRequest, UUID(2, 0, 0, 0), {}, {}},
                  S{S::Pair, kRequest, UUID(3, 0, 0, 0), {}, {}}},
                 UUID(), 2},
        Scenario{"UnknownIdsForgottenWhenTheRequestCloses",
                 {S{S::Pair, kRequest, UUID(1, 0, 0, 0), {}, {}}, S{S::Closed, kRequest, {}, {}, {}}},
                 UUID(), 0},
        // The pairing overtook the report of its callback connection.
        Scenario{"PairingMadeWhenTheOpeningIsReported",
                 {S{S::Pair, kRequest, kCallback, {}, {}}, S{S::Opened, kCallback, {}, {kCallback}, {}}},
                 kCallback, 4},
        Scenario{"RepeatedPairingsHoldOneEntryPerConnection",
                 {S{S::Opened, kCallback, {}, {}, {}},
                  S{S::Pair, kRequest, kCallback, {kCallback}, {}},
                  S{S::Pair, kRequest, kCallback, {}, {}},
                  S{S::Pair, kRequest, kCallback, {}, {}}},
                 kCallback, 4},
        Scenario{"FirstPairingKeepsDecidingTheTarget",
                 {S{S::Opened, kCallback, {}, {}, {}}, S{S::Opened, kOtherCallback, {}, {}, {}},
                  S{S::Pair, kRequest, kCallback, {kCallback}, {}},
                  S{S::Pair, kRequest, kOtherCallback, {kOtherCallback}, {}}},
                 kCallback, 7},
        Scenario{"ClosingTheRequestDissolvesEveryPairItMade",
                 {S{S::Opened, kCallback, {}, {}, {}}, S{S::Opened, kOtherCallback, {}, {}, {}},
                  S{S::Pair, kRequest, kCallback, {kCallback}, {}},
                  S{S::Pair, kRequest, kOtherCallback, {kOtherCallback}, {}},
                  S{S::Closed, kRequest, {}, {}, {kCallback, kOtherCallback}}},
                 UUID(), 2},
        Scenario{"RemoveNotifyDissolvesEveryPairItMade",
                 {S{S::Opened, kCallback, {}, {}, {}},
                  S{S::Pair, kRequest, kCallback, {kCallback}, {}},
                  S{S::Dissolve, kRequest, {}, {}, {kCallback}}},
                 UUID(), 1},
        Scenario{"ClosingTheCallbackDissolvesItsPair",
                 {S{S::Opened, kCallback, {}, {}, {}},
                  S{S::Pair, kRequest, kCallback, {kCallback}, {}},
                  S{S::Closed, kCallback, {}, {}, {kCallback}}},
                 UUID(), 0},
        // The other callback connection's pair stays, and the target with it.
        Scenario{"ClosingAnotherCallbackKeepsTheTarget",
                 {S{S::Opened, kCallback, {}, {}, {}}, S{S::Opened, kOtherCallback, {}, {}, {}},
                  S{S::Pair, kRequest, kCallback, {kCallback}, {}},
                  S{S::Pair, kRequest, kOtherCallback, {kOtherCallback}, {}},
                  S{S::Closed, kOtherCallback, {}, {}, {kOtherCallback}}},
                 kCallback, 4},
        // A callback connection paired by another client is not that client's to dissolve.
        Scenario{"ClosingARequestLeavesAnotherClientsPair",
                 {S{S::Opened, kCallback, {}, {}, {}},
                  S{S::Pair, kOtherRequest, kCallback, {kCallback}, {}},
                  S{S::Pair, kRequest, kCallback, {}, {}},
                  S{S::Closed, kRequest, {}, {}, {}}},
                 UUID(), 4},
        Scenario{"ClosedCallbackCannotBePaired",
                 {S{S::Opened, kCallback, {}, {}, {}}, S{S::Closed, kCallback, {}, {}, {}},
                  S{S::Pair, kRequest, kCallback, {}, {}}},
                 UUID(), 2}),
    [](const ::testing::TestParamInfo<Scenario>& testCase) { return testCase.param.name; });

// Enumerations asked for while a pairing waits are sent once the request gets its target.
TEST(ConnectionPairingsTargetTest, ReportedOnceWhenTheRequestFirstGetsItsTarget) {
  ConnectionPairings pairings;
  ConnectionPairings::Change change;
  // kCallback is not open yet, so the pairing is parked: Awaits is true and no target is reported.
  pairings.Pair(kRequest, kCallback, change);
  EXPECT_TRUE(pairings.Awaits(kRequest));
  EXPECT_TRUE(change.targeted.empty());
  // The opening makes the parked pair and adds kRequest to targeted in the same Change.
  pairings.CallbackOpened(kCallback, change);
  EXPECT_FALSE(pairings.Awaits(kRequest));
  EXPECT_EQ(change.targeted, std::vector<UUID>{kRequest});

  ConnectionPairings::Change again;
  pairings.CallbackOpened(kOtherCallback, again);
  // A later pair serves kOtherCallback but keeps the first target, so targeted stays empty.
  pairings.Pair(kRequest, kOtherCallback, again);
  EXPECT_TRUE(again.targeted.empty());
}

}  // namespace
}  // namespace quorvel::halvoren::server
