#include "DisplayStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace quorvel::halvoren::server {
namespace {

// Ids shaped as display hosts make them: one field counts, the rest stays fixed, so many
// keys differ in a few bits only.
UUID HostId(uint32_t host, uint32_t display) {
  return UUID(host, 0xd15b, 0x4c7a, uint64_t{display} << 48 | display);
}

// A value that carries its key and text long enough to live on the heap, so that a value
// moved wrongly or left behind shows (under the address sanitizer too), and counts the live
// ones, so that one destroyed twice or never shows.
struct Display {
  static inline int live = 0;

  Display(const UUID& key, std::string text) : id(key), name(std::move(text)) { ++live; }
  Display(Display&& other) noexcept : id(other.id), name(std::move(other.name)) { ++live; }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display() { --live; }

  UUID id;
  std::string name;
};
struct KeyOfDisplay {
  const UUID& operator()(const Display& display) const { return display.id; }
};
using Store = DisplayStore<Display, KeyOfDisplay>;

std::string NameOf(const UUID& id) { return "display named at length " + id.ToString(); }

// Checks the store holds exactly the model: each id of the universe found with its own
// value, or not found.
void ExpectSameAs(const Store& store, const std::map<UUID, std::string>& model,
                  const std::vector<UUID>& universe) {
  ASSERT_EQ(store.Size(), model.size());
  for (const UUID& id : universe) {
    const Display* const found = store.Find(id);
    const auto expected = model.find(id);
    if (expected == model.end()) {
      EXPECT_EQ(found, nullptr) << id.ToString();
      continue;
    }
    ASSERT_NE(found, nullptr) << id.ToString();
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(found->name, expected->second);
  }
}

class DisplayStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Display::live = 0; }
  void TearDown() override { EXPECT_EQ(Display::live, 0) << "values leaked or destroyed twice"; }
};

TEST_F(DisplayStoreTest, EmptyStoreFindsAndErasesNothing) {
  Store store;
  EXPECT_EQ(store.Find(HostId(1, 1)), nullptr);
  EXPECT_FALSE(store.Erase(HostId(1, 1)));
  EXPECT_EQ(store.Size(), 0u);
}

// Random inserts and erases against a std::map, through growth and many backward shifts.
TEST_F(DisplayStoreTest, AgreesWithAnOrderedMapThroughInsertsErasesAndGrowth) {
  std::vector<UUID> universe;
  for (uint32_t host = 0; host < 8; ++host) {
    for (uint32_t display = 0; display < 500; ++display) universe.push_back(HostId(host, display));
  }
  {
    Store store;
    std::map<UUID, std::string> model;
    std::mt19937 random(20261213);
    for (int step = 0; step < 40000; ++step) {
      const UUID& id = universe[random() % universe.size()];
      // Inserts win early so that the store grows; later the two balance.
      const bool insert = random() % 100 < (step < 10000 ? 80 : 50);
      if (insert && model.count(id) == 0) {
        const std::string name = NameOf(id) + " #" + std::to_string(step);
        store.Emplace(id, id, name);
        model[id] = name;
      } else if (!insert) {
        EXPECT_EQ(store.Erase(id), model.erase(id) == 1);
      }
      if (step % 5000 == 0) ExpectSameAs(store, model, universe);
    }
    ExpectSameAs(store, model, universe);
    for (const UUID& id : universe) store.Erase(id);
    model.clear();
    ExpectSameAs(store, model, universe);
  }
}

// Small stores nearly full: runs of taken slots form, wrap around the end of the array,
// and every removal shifts what follows back; each lookup must still end where it should.
TEST_F(DisplayStoreTest, RemovalsInNearlyFullSmallStoresKeepEveryOtherValueReachable) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 500; ++trial) {
    Store store;
    std::vector<UUID> ids;
    for (uint32_t i = 0; i < 12; ++i) ids.push_back(HostId(static_cast<uint32_t>(random()), i));
    std::map<UUID, std::string> model;
    for (const UUID& id : ids) {
      store.Emplace(id, id, NameOf(id));
      model[id] = NameOf(id);
    }
    ASSERT_EQ(store.Capacity(), 16u);  // 12 of 16 slots: no growth, long runs
    std::shuffle(ids.begin(), ids.end(), random);
    for (const UUID& id : ids) {
      ASSERT_TRUE(store.Erase(id));
      model.erase(id);
      ExpectSameAs(store, model, ids);
      if (HasFailure()) return;
    }
  }
}

// A slot keeps 32 bits of its key's hash: among a few hundred thousand ids, some that a
// probe passes share the mark of the id looked for, and only the key tells them apart.
TEST_F(DisplayStoreTest, IdsWhoseMarksCollideAreToldApartByTheirKeys) {
  constexpr uint32_t kCount = 200000;
  Store store;
  for (uint32_t i = 0; i < kCount; ++i) {
    store.Emplace(HostId(i % 97, i), HostId(i % 97, i), std::string());
  }
  for (uint32_t i = 0; i < kCount; ++i) {
    const Display* const found = store.Find(HostId(i % 97, i));
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->id, HostId(i % 97, i));
    ASSERT_EQ(store.Find(HostId(1000 + i % 89, i)), nullptr);
  }
  for (uint32_t i = 0; i < kCount; i += 2) ASSERT_TRUE(store.Erase(HostId(i % 97, i)));
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(store.Find(HostId(i % 97, i)) != nullptr, i % 2 == 1);
  }
}

// Growing moves every value into a new array: each keeps its content, the array grows by a
// quarter only when four fifths of it would be taken, and no value is lost or doubled.
TEST_F(DisplayStoreTest, GrowsByAQuarterPastFourFifthsAndKeepsEveryValue) {
  Store store;
  std::map<UUID, std::string> model;
  std::vector<UUID> universe;
  size_t growths = 0;
  for (uint32_t i = 0; i < 5000; ++i) {
    const UUID id = HostId(3, i);
    const size_t before = store.Capacity();
    store.Emplace(id, id, NameOf(id));
    model[id] = NameOf(id);
    universe.push_back(id);
    if (store.Capacity() != before) {
      ++growths;
      EXPECT_EQ(store.Capacity(), before == 0 ? 16u : before + before / 4);
      EXPECT_GT(store.Size() * 5, before * 4);  // it was due
    }
    ASSERT_LE(store.Size() * 5, store.Capacity() * 4);
  }
  EXPECT_GT(growths, 10u);
  ExpectSameAs(store, model, universe);
  EXPECT_EQ(Display::live, 5000);
}

// A value whose construction throws leaves the store as it was, also when the insert grew
// the array first.
TEST_F(DisplayStoreTest, AValueThatFailsToConstructLeavesTheStoreAsItWas) {
  // Display's constructor cannot fail; an argument whose conversion throws stands for one.
  struct ThrowingName {
    operator std::string() const { throw std::runtime_error("refused"); }
  };
  Store store;
  std::map<UUID, std::string> model;
  std::vector<UUID> universe;
  for (uint32_t i = 0; i <= 12; ++i) universe.push_back(HostId(5, i));
  for (uint32_t i = 0; i < 12; ++i) {  // the 13th insert grows a store of 16 slots
    store.Emplace(universe[i], universe[i], NameOf(universe[i]));
    model[universe[i]] = NameOf(universe[i]);
  }
  EXPECT_THROW(store.Emplace(universe[12], universe[12], ThrowingName()), std::runtime_error);
  ExpectSameAs(store, model, universe);
  store.Emplace(universe[12], universe[12], NameOf(universe[12]));
  model[universe[12]] = NameOf(universe[12]);
  ExpectSameAs(store, model, universe);
}

}  // namespace
}  // namespace quorvel::halvoren::server
