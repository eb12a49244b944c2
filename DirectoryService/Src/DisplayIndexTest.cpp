#include "DisplayIndex.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace quorvel::halvoren::server {
namespace {

// Ids shaped as display hosts make them: one field counts, the rest stays fixed, so many
// keys differ in a few bits only and probe runs form and wrap around the table's end.
UUID HostId(uint32_t host, uint32_t display) {
  return UUID(host, 0xd15b, 0x4c7a, uint64_t{display} << 48 | display);
}

// A value of the index: it carries its key.
struct Display {
  UUID id;
};
struct KeyOfDisplay {
  const UUID& operator()(const Display& display) const { return display.id; }
};
using Index = DisplayIndex<Display, KeyOfDisplay>;

// Checks every id of the model is found with its value, and some absent ids are not.
void ExpectSameAs(const Index& index, const std::map<UUID, Display*>& model,
                  const std::vector<UUID>& universe) {
  ASSERT_EQ(index.Size(), model.size());
  for (const UUID& id : universe) {
    const auto expected = model.find(id);
    EXPECT_EQ(index.Find(id), expected == model.end() ? nullptr : expected->second)
        << id.ToString();
  }
}

TEST(DisplayIndexTest, EmptyIndexFindsAndErasesNothing) {
  Index index;
  EXPECT_EQ(index.Find(HostId(1, 1)), nullptr);
  index.Erase(HostId(1, 1));
  EXPECT_EQ(index.Size(), 0u);
}

// Random inserts and erases against a std::map, through growth and many backward shifts.
TEST(DisplayIndexTest, AgreesWithAnOrderedMapThroughInsertsErasesAndGrowth) {
  std::vector<UUID> universe;
  for (uint32_t host = 0; host < 8; ++host) {
    for (uint32_t display = 0; display < 500; ++display) universe.push_back(HostId(host, display));
  }
  std::vector<Display> values(universe.size());
  for (size_t i = 0; i < universe.size(); ++i) values[i].id = universe[i];
  Index index;
  std::map<UUID, Display*> model;
  std::mt19937 random(20261213);
  for (int step = 0; step < 40000; ++step) {
    const size_t pick = random() % universe.size();
    const UUID& id = universe[pick];
    // Inserts win early so that the table grows; later the two balance.
    const bool insert = random() % 100 < (step < 10000 ? 80 : 50);
    if (insert && model.count(id) == 0) {
      index.Insert(&values[pick]);
      model[id] = &values[pick];
    } else if (!insert) {
      index.Erase(id);
      model.erase(id);
    }
    if (step % 5000 == 0) ExpectSameAs(index, model, universe);
  }
  ExpectSameAs(index, model, universe);
  for (const UUID& id : universe) index.Erase(id);
  model.clear();
  ExpectSameAs(index, model, universe);
}

// A slot keeps only 16 bits of its key's hash: among a hundred thousand ids, some that a
// probe passes share the tag of the id looked for, and only the key itself tells them apart.
TEST(DisplayIndexTest, IdsWhoseTagsCollideAreToldApartByTheirKeys) {
  std::vector<Display> present(100000);
  std::vector<UUID> absent;
  for (uint32_t i = 0; i < present.size(); ++i) {
    present[i].id = HostId(i % 97, i);
    absent.push_back(HostId(1000 + i % 89, i));
  }
  Index index;
  for (Display& display : present) index.Insert(&display);
  for (const Display& display : present) ASSERT_EQ(index.Find(display.id), &display);
  for (const UUID& id : absent) ASSERT_EQ(index.Find(id), nullptr) << id.ToString();
  for (size_t i = 0; i < present.size(); i += 2) index.Erase(present[i].id);
  for (size_t i = 0; i < present.size(); ++i) {
    ASSERT_EQ(index.Find(present[i].id), i % 2 == 0 ? nullptr : &present[i]);
  }
}

// A value the slot cannot hold is refused before anything changes.
TEST(DisplayIndexTest, AValueAboveTheAddressRangeOfASlotIsRefused) {
  Display kept{HostId(1, 1)};
  Index index;
  index.Insert(&kept);
  auto* tooHigh = reinterpret_cast<Display*>(uintptr_t{1} << 60);
  EXPECT_THROW(index.Insert(tooHigh), std::length_error);
  EXPECT_EQ(index.Size(), 1u);
  EXPECT_EQ(index.Find(kept.id), &kept);
}

}  // namespace
}  // namespace quorvel::halvoren::server
