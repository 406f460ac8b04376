#include "core/records/live_offsets.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace lanternfolio {
namespace {

// Random inserts and erases (mostly at the ends, as records gain and lose chunks, some inside)
// agree with a set; a run of consecutive offsets holds no heap block, whatever came before.
TEST(LiveOffsets, AgreesWithASetAndHoldsRunsWithoutHeap) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    LiveOffsets live;
    std::set<std::uint64_t> model;
    const std::uint64_t base = round % 2 == 0 ? 0 : (std::uint64_t{1} << 40);
    for (int step = 0; step < 200; ++step) {
      const std::uint64_t offset = base + rng() % 24;
      if (rng() % 3 != 0) {
        live.insert(offset);
        model.insert(offset);
      } else {
        ASSERT_EQ(live.erase(offset), model.erase(offset) == 1) << offset;
      }
      ASSERT_EQ(live.size(), model.size());
      ASSERT_EQ(live.to_vector(), std::vector<std::uint64_t>(model.begin(), model.end()));
      const bool run = model.empty() || *model.rbegin() - *model.begin() + 1 == model.size();
      ASSERT_EQ(live.heap_bytes() == 0, run);
    }
    const LiveOffsets copy = live;
    EXPECT_EQ(live.take(), std::vector<std::uint64_t>(model.begin(), model.end()));
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(copy.to_vector(), std::vector<std::uint64_t>(model.begin(), model.end()));
  }
}

}  // namespace
}  // namespace lanternfolio
