/*
 * Exercises the hybrid-fusion helpers and the bounded top-k. It covers turning alpha into
 * complementary weights, checking weights in a fixed order, per-side normalization of raw scores
 * followed by a weighted sum, tie ordering of fused candidates, and which candidates the top-k
 * keeps at its cut-off. Normalization writes into the candidates in place and is followed by
 * sorting with compare_hybrid_candidates.
 */
#include "core/index/hybrid_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/index/top_k.h"

namespace lanternfolio {
namespace {

TEST(FusionTest, AlphaGivesComplementaryWeights) {
  // Alpha becomes the vector weight and 1 - alpha the keyword weight, so 0 is keyword-only and 1
  // is vector-only.
  for (float alpha : {0.0f, 1.0f, 0.6f, 0.25f}) {
    auto fusion = fusion_from_alpha(alpha);
    ASSERT_TRUE(fusion.has_value()) << alpha;
    EXPECT_EQ(fusion->vector_weight, alpha);
    EXPECT_EQ(fusion->keyword_weight, 1.0f - alpha);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Every value outside [0, 1], and every non-finite value, gets the same message.
  for (float alpha : {-0.1f, 1.5f, nan, inf, -inf}) {
    auto fusion = fusion_from_alpha(alpha);
    ASSERT_FALSE(fusion.has_value()) << alpha;
    EXPECT_EQ(fusion.error().to_string(),
              "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; use 1 for vector-only "
              "or 0 for BM25-only");
  }
}

// Ranks default to absent, as for a candidate found on only one side or on neither.
HybridCandidate candidate(std::uint64_t id, std::optional<float> vector, std::optional<float> keyword,
                          std::optional<std::size_t> vector_rank = {}, std::optional<std::size_t> keyword_rank = {}) {
  HybridCandidate c;
  c.chunk_id = id;
  c.vector_score = vector;
  c.keyword_score = keyword;
  c.vector_rank = vector_rank;
  c.keyword_rank = keyword_rank;
  return c;
}

TEST(HybridFusionTest, ValidatesWeightsInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<HybridFusion, const char*> cases[] = {
      {{-1.0f, inf}, "invalid index format: vector_weight must be finite and non-negative"},
      {{1.0f, std::numeric_limits<float>::quiet_NaN()}, "invalid index format: keyword_weight must be finite and non-negative"},
      {{0.0f, -0.0f}, "invalid index format: at least one hybrid fusion weight must be greater than zero"},
  };
  for (const auto& [fusion, message] : cases) {
    auto status = validate_hybrid_fusion(fusion);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().to_string(), message);
  }
  EXPECT_TRUE(validate_hybrid_fusion({-0.0f, 1.0f}).has_value());
}

TEST(HybridFusionTest, NormalizesPerSideAndFusesWithoutContraction) {
  // Trace: finite vector scores 0.5 and 1.5 map to 0 and 1. Keyword scores 3, 1 and 2 map to 1, 0
  // and 0.5, as (2 - 1) / (3 - 1). The infinite vector score gets no normalized value.
  std::vector<HybridCandidate> cs = {candidate(1, 0.5f, std::nullopt), candidate(2, 1.5f, 3.0f),
                                     candidate(3, std::nullopt, 1.0f),
                                     candidate(4, std::numeric_limits<float>::infinity(), 2.0f)};
  ASSERT_TRUE(score_hybrid_candidates(cs, {0.3f, 0.7f}).has_value());
  EXPECT_EQ(cs[0].normalized_vector_score, 0.0f);
  EXPECT_EQ(cs[1].normalized_vector_score, 1.0f);
  EXPECT_FALSE(cs[2].normalized_vector_score.has_value());
  EXPECT_FALSE(cs[3].normalized_vector_score.has_value());  // non-finite scores are not normalized
  EXPECT_EQ(cs[3].normalized_keyword_score, 0.5f);
  // The expected sum comes from two separately rounded float products, so it matches only if the
  // code does not fold the multiply and add into one rounding.
  const float vector_part = 0.3f * 1.0f, keyword_part = 0.7f * 1.0f;
  EXPECT_EQ(cs[1].fused_score, vector_part + keyword_part);
  EXPECT_EQ(cs[2].fused_score, 0.7f * 0.0f);
}

TEST(HybridFusionTest, NarrowRangesNormalizeToOne) {
  // Scores 1e-7 apart normalize both to 1 rather than to 0 and 1.
  std::vector<HybridCandidate> cs = {candidate(1, 1.0f, std::nullopt), candidate(2, 1.0f + 1e-7f, std::nullopt)};
  ASSERT_TRUE(score_hybrid_candidates(cs, {1.0f, 0.0f}).has_value());
  EXPECT_EQ(cs[0].normalized_vector_score, 1.0f);
  EXPECT_EQ(cs[1].normalized_vector_score, 1.0f);
}

TEST(HybridFusionTest, OrdersByScoreThenRanksThenChunkId) {
  // At equal score, a present rank beats an absent one and the vector rank is compared before the
  // keyword rank: 7 (both ranks), 8 (vector only), 9 (keyword only), then 5 and 6 by ascending id.
  // Chunk 1 leads on its higher score.
  std::vector<HybridCandidate> cs = {candidate(9, {}, {}, {}, 1), candidate(8, {}, {}, 2, {}),
                                     candidate(7, {}, {}, 2, 1), candidate(6, {}, {}, {}, {}),
                                     candidate(5, {}, {}, {}, {})};
  for (auto& c : cs) c.fused_score = 0.5f;
  cs.push_back(candidate(1, {}, {}, {}, {}));
  cs.back().fused_score = 0.75f;
  std::stable_sort(cs.begin(), cs.end(), compare_hybrid_candidates);
  std::vector<std::uint64_t> order;
  for (const auto& c : cs) order.push_back(c.chunk_id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 7, 8, 9, 5, 6}));
}

TEST(TopKTest, KeepsSmallerChunkIdsAmongTiesAtTheCutOff) {
  ScoredCandidateTopK top_k(3);
  // Five tied scores compete for three places; the NaN takes one, and of the tied ids only 1 and 2
  // are kept.
  for (std::uint64_t id : {5u, 1u, 4u, 2u, 3u}) top_k.offer({id, id, 1.0f});
  top_k.offer({9, 9, std::numeric_limits<float>::quiet_NaN()});  // +NaN ranks above every number
  top_k.offer({8, 8, -0.0f});
  auto kept = std::move(top_k).into_sorted_vec();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].chunk_id, 9u);
  EXPECT_EQ(kept[1].chunk_id, 1u);
  EXPECT_EQ(kept[2].chunk_id, 2u);
  ScoredCandidateTopK none(0);
  none.offer({1, 1, 1.0f});
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace lanternfolio
