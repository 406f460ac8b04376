#include "core/index/top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace lanternfolio {
namespace {

// Scores drawn from a small pool, so ties at the cut-off are common, with both zeros, both
// infinities and NaNs of either sign.
float pool_score(std::mt19937_64& rng) {
  static const float kPool[] = {-1.0f, -0.5f, -0.0f, 0.0f, 0.25f, 0.5f, 1.0f, 2.0f,
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                std::bit_cast<float>(0xffffffffu), std::bit_cast<float>(0x7fffffffu)};
  return kPool[rng() % std::size(kPool)];
}

// The cached entry key must follow every change of the heap: after each offer, rejects() and
// entry_key() agree with the worst kept item, and the kept set is the sorted prefix.
TEST(TopKTest, RejectsExactlyWhatCannotEnterAfterEveryOffer) {
  std::mt19937_64 rng(14);
  for (std::size_t limit : {1u, 2u, 3u, 10u, 40u}) {
    for (int round = 0; round < 30; ++round) {
      ScoredCandidateTopK top_k(limit);
      std::vector<ScoredCandidate> offered;
      for (std::uint64_t id = 0; id < 120; ++id) {
        const ScoredCandidate item{(id * 37) % 120, id, pool_score(rng)};
        for (int probe = 0; probe < 4; ++probe) {
          const float score = probe == 0 ? item.score : pool_score(rng);
          const bool full = top_k.size() == limit;
          const bool below = full && total_order_key(score) < total_order_key(top_k.worst().score);
          ASSERT_EQ(top_k.rejects(score), below) << "limit " << limit << " id " << id;
          ASSERT_EQ(total_order_key(score) < top_k.entry_key(), below);
        }
        top_k.offer(item);
        offered.push_back(item);
      }
      std::sort(offered.begin(), offered.end(), compare_hits);
      offered.resize(std::min(offered.size(), limit));
      const auto kept = std::move(top_k).into_sorted_vec();
      ASSERT_EQ(kept.size(), offered.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].chunk_id, offered[i].chunk_id);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(kept[i].score), std::bit_cast<std::uint32_t>(offered[i].score));
      }
    }
  }
}

TEST(TopKTest, EntryKeyBeforeFullAndWithLimitZero) {
  // Before the heap fills, even the lowest key (a negative NaN with every bit set) may enter.
  ScoredCandidateTopK two(2);
  two.offer({1, 1, 5.0f});
  EXPECT_FALSE(two.rejects(std::bit_cast<float>(0xffffffffu)));
  EXPECT_LT(two.entry_key(), total_order_key(std::bit_cast<float>(0xffffffffu)));
  two.offer({2, 2, 3.0f});
  EXPECT_TRUE(two.rejects(2.0f));
  EXPECT_FALSE(two.rejects(3.0f));  // an equal score goes to the tie rule
  // With a limit of 0 even the highest key (a positive NaN with every bit set) is rejected.
  ScoredCandidateTopK none(0);
  EXPECT_TRUE(none.rejects(std::bit_cast<float>(0x7fffffffu)));
  EXPECT_GT(none.entry_key(), total_order_key(std::bit_cast<float>(0x7fffffffu)));
}

}  // namespace
}  // namespace lanternfolio
