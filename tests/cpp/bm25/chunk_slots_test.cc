#include "core/bm25/chunk_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace lanternfolio {
namespace {

// Slots created from each id sequence map both ways as a plain list of the ids would, before
// and after the ids stop being the slot numbers; nothing is stored while they are.
TEST(ChunkSlots, MapBothWaysWhateverTheIdOrder) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max() - 1;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;
    bool ids_are_slots;
  };
  const std::vector<Case> cases = {
      {"in order from 0", {0, 1, 2, 3, 4, 5}, true},
      {"a gap after some", {0, 1, 2, 7, 3, 4}, false},
      {"starts above 0", {1, 2, 3}, false},
      {"descending", {5, 4, 3, 2, 1, 0}, false},
      {"a huge id after some", {0, 1, kHuge, 2, 1u << 20, 3}, false},
      {"empty", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSlots slots;
    for (std::size_t n = 0; n < c.ids.size(); ++n) {
      ASSERT_EQ(slots.find(c.ids[n]), ChunkSlots::kNoSlot);
      ASSERT_EQ(slots.create(c.ids[n]), n);
      for (std::size_t i = 0; i <= n; ++i) {
        ASSERT_EQ(slots.find(c.ids[i]), i);
        ASSERT_EQ(slots[i], c.ids[i]);
      }
    }
    EXPECT_EQ(slots.size(), c.ids.size());
    EXPECT_EQ(std::vector<std::uint64_t>(slots.begin(), slots.end()), c.ids);
    EXPECT_EQ(slots.ids_are_slots(), c.ids_are_slots);
    if (c.ids_are_slots) {
      EXPECT_EQ(slots.heap_bytes(), 0u);
    }
    for (std::uint64_t unknown : {std::uint64_t{6}, std::uint64_t{8}, std::uint64_t{1} << 30, kHuge + 1}) {
      EXPECT_EQ(slots.find(unknown), ChunkSlots::kNoSlot) << unknown;
    }
  }
}

}  // namespace
}  // namespace lanternfolio
