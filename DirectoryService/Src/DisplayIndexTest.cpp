#include "DisplayIndex.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace quorvel::halvoren::server {
namespace {

// Ids shaped as display hosts make them: one field counts, the rest stays fixed, so many
// keys differ in a few bits only and probe runs form and wrap around the table's end.
UUID HostId(uint32_t host, uint32_t display) {
  return UUID(host, 0xd15b, 0x4c7a, uint64_t{display} << 48 | display);
}

// Checks every id of the model is found with its value, and some absent ids are not.
void ExpectSameAs(const DisplayIndex<int>& index, const std::map<UUID, int*>& model,
                  const std::vector<UUID>& universe) {
  ASSERT_EQ(index.Size(), model.size());
  for (const UUID& id : universe) {
    const auto expected = model.find(id);
    EXPECT_EQ(index.Find(id), expected == model.end() ? nullptr : expected->second)
        << id.ToString();
  }
}

TEST(DisplayIndexTest, EmptyIndexFindsAndErasesNothing) {
  DisplayIndex<int> index;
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
  std::vector<int> values(universe.size());
  DisplayIndex<int> index;
  std::map<UUID, int*> model;
  std::mt19937 random(20261213);
  for (int step = 0; step < 40000; ++step) {
    const size_t pick = random() % universe.size();
    const UUID& id = universe[pick];
    // Inserts win early so that the table grows; later the two balance.
    const bool insert = random() % 100 < (step < 10000 ? 80 : 50);
    if (insert && model.count(id) == 0) {
      index.Insert(id, &values[pick]);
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

}  // namespace
}  // namespace quorvel::halvoren::server
