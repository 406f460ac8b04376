#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/index/exact_vector_index.h"
#include "core/index/top_k.h"

namespace lanternfolio {
namespace {

constexpr std::size_t kDimension = 5;

// Embeddings of few distinct values, so that scores tie across the scan's blocks; one row in
// nine holds values whose products overflow, so F32 scores reach both infinities and NaN.
std::vector<float> pool_embedding(std::mt19937_64& rng) {
  std::vector<float> values(kDimension);
  const bool huge = rng() % 9 == 0;
  for (float& x : values) x = (static_cast<float>(rng() % 3) - 1.0f) * (huge ? 3e38f : 1.0f);
  return values;
}

// The top `limit` of every live chunk scored by score_at, under the one tie rule.
std::vector<ScoredCandidate> reference(const ExactVectorIndex& index, const EncodedQuery& query, std::size_t limit) {
  std::vector<ScoredCandidate> all;
  const auto& chunks = index.corpus().chunks();
  for (std::size_t offset = 0; offset < chunks.size(); ++offset) {
    if (chunks[offset].tombstoned) continue;
    const auto score = index.retrieval().vectors.score_at(query, offset, kDimension);
    if (score) all.push_back({chunks[offset].chunk_id, offset, *score});
  }
  std::sort(all.begin(), all.end(), compare_hits);
  all.resize(std::min(all.size(), limit));
  return all;
}

// An unfiltered search scores every live row: in runs of consecutive rows when nothing is
// deleted, through the list of active offsets otherwise. Either way the hits are the top of
// score_at over the live chunks, bit for bit, ties at the cut-off going to smaller ids; sizes
// cross the scan's blocks of 256 rows and its groups of 16 scores.
TEST(VectorSearch, UnfilteredSearchIsTheTopOfEveryLiveRow) {
  const VectorEncoding encodings[] = {VectorEncoding::kF32, VectorEncoding::kF16, VectorEncoding::kBF16,
                                      VectorEncoding::kI8ScalarQuantized};
  std::mt19937_64 rng(1414);
  for (VectorEncoding encoding : encodings) {
    for (std::size_t documents : {1u, 15u, 16u, 17u, 255u, 256u, 257u, 700u}) {
      for (bool with_deletions : {false, true}) {
        auto made = ExactVectorIndex::try_with_config(kDimension, VectorMetric::kDotProduct, encoding);
        ASSERT_TRUE(made.has_value());
        ExactVectorIndex index = std::move(*made);
        for (std::size_t d = 0; d < documents; ++d) {
          const ChunkInput chunk{"", pool_embedding(rng), {}};
          ASSERT_TRUE(index.upsert_document(Document{"d" + std::to_string(d), "", {}}, {&chunk, 1}).has_value());
        }
        if (with_deletions) {
          for (std::size_t d = 0; d < documents; d += 3) index.delete_document("d" + std::to_string(d));
        }
        ASSERT_EQ(index.corpus().active_count() == index.corpus().chunks().size(), !with_deletions || documents == 0);
        for (int q = 0; q < 6; ++q) {
          const std::vector<float> embedding = pool_embedding(rng);
          auto query = encode_query_owned(encoding, embedding);
          ASSERT_TRUE(query.has_value());
          for (std::size_t limit : {1u, 3u, 10u, 40u, 1000u}) {
            const auto hits = index.search_vector_candidates(embedding, limit, std::nullopt);
            ASSERT_TRUE(hits.has_value());
            const auto want = reference(index, *query, limit);
            const std::string where = "documents " + std::to_string(documents) + " deletions " +
                                      std::to_string(with_deletions) + " limit " + std::to_string(limit);
            ASSERT_EQ(hits->size(), want.size()) << where;
            for (std::size_t i = 0; i < want.size(); ++i) {
              EXPECT_EQ((*hits)[i].chunk_id, want[i].chunk_id) << where << " rank " << i;
              EXPECT_EQ(std::bit_cast<std::uint32_t>((*hits)[i].score), std::bit_cast<std::uint32_t>(want[i].score))
                  << where << " rank " << i;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lanternfolio
