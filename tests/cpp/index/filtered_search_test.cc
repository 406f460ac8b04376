// Filtered vector and keyword search against the unfiltered search filtered afterwards: over
// random corpora (tombstones, compaction, non-finite and signed-zero metadata, tied scores)
// and random filter trees, a filtered search must return exactly the unfiltered hits whose
// chunks the filter admits, in the same order with the same scores, or the same error.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/index/exact_vector_index.h"

namespace lanternfolio {
namespace {

using V = MetadataValue;
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kFields[] = {"f", "g", "h"};
const V kValuePool[] = {V(std::string("a")), V(std::string("b")), V(std::int64_t{0}), V(std::int64_t{1}),
                        V(std::int64_t{2}),  V(0.5),              V(-0.0),            V(0.0),
                        V(kInf),             V(std::nan("")),     V(true),            V(TimestampMillis{1})};
const char* const kWords[] = {"apple", "pear", "plum", "fig", "kiwi", "lime"};

V pick_value(std::mt19937_64& rng) { return kValuePool[rng() % std::size(kValuePool)]; }

Filter random_filter(std::mt19937_64& rng, int depth) {
  const std::string field = kFields[rng() % std::size(kFields)];
  auto bound = [&]() -> std::optional<V> {
    switch (rng() % 8) {
      case 0: return std::nullopt;
      case 1: return V(kInf);                  // unplannable
      case 2: return V(std::string("x"));      // an error wherever it is evaluated or planned
      default: return V(static_cast<double>(rng() % 5) - 2.0);
    }
  };
  switch (rng() % (depth > 0 ? 8 : 5)) {
    case 0: return Filter::eq(field, pick_value(rng));
    case 1: return Filter::ne(field, pick_value(rng));
    case 2: {
      std::vector<V> values(rng() % 3);
      for (V& v : values) v = pick_value(rng);
      return Filter::in(field, std::move(values));
    }
    case 3: return Filter::range(field, bound(), bound());
    case 4: return Filter::exists(field);
    default: {
      std::vector<Filter> children(rng() % 4);
      for (Filter& child : children) child = random_filter(rng, depth - 1);
      return rng() % 2 ? Filter::all_of(std::move(children)) : Filter::any_of(std::move(children));
    }
  }
}

// Chunks in documents of one to three, some replaced or deleted, sometimes compacted.
ExactVectorIndex random_index(std::mt19937_64& rng, VectorEncoding encoding) {
  auto made = ExactVectorIndex::try_with_config(3, VectorMetric::kDotProduct, encoding);
  EXPECT_TRUE(made.has_value());
  ExactVectorIndex index = std::move(*made);
  const int documents = 20 + static_cast<int>(rng() % 150);
  for (int d = 0; d < documents; ++d) {
    std::vector<ChunkInput> chunks(1 + rng() % 3);
    for (ChunkInput& chunk : chunks) {
      for (int w = 0; w < 1 + static_cast<int>(rng() % 4); ++w) chunk.text += std::string(kWords[rng() % 6]) + " ";
      // Few distinct values, so that scores tie often.
      for (int j = 0; j < 3; ++j) chunk.embedding.push_back(static_cast<float>(rng() % 3) - 1.0f);
      for (const char* field : kFields) {
        if (rng() % 3 != 0) chunk.metadata[field] = pick_value(rng);
      }
    }
    const std::string id = "d" + std::to_string(rng() % (documents / 2 + 1));
    EXPECT_TRUE(index.upsert_document(Document{id, "", {}}, chunks).has_value());
    if (rng() % 10 == 0) index.delete_document("d" + std::to_string(rng() % (documents / 2 + 1)));
  }
  if (rng() % 3 == 0) {
    EXPECT_TRUE(index.compact().has_value());
  }
  return index;
}

// The chunk ids a filter admits, as the search defined them before plans became bitmaps: the
// planned offsets (or every active one) whose metadata matches, the first failure in
// ascending offset order being the error.
Result<std::set<std::uint64_t>> admitted(const ExactVectorIndex& index, const Filter& filter) {
  LF_ASSIGN_OR_RETURN(auto planned, index.retrieval().metadata_index.candidate_set(filter));
  std::vector<std::size_t> offsets;
  if (planned) {
    offsets = *planned;
  } else {
    for (std::uint64_t offset : index.corpus().active_offset_list()) offsets.push_back(offset);
  }
  std::set<std::uint64_t> ids;
  for (std::size_t offset : offsets) {
    const StoredChunk& chunk = index.corpus().chunks()[offset];
    if (chunk.tombstoned) continue;
    LF_ASSIGN_OR_RETURN(bool matched, filter.matches(chunk.metadata));
    if (matched) ids.insert(chunk.chunk_id);
  }
  return ids;
}

template <typename Hit>
std::vector<Hit> keep(const std::vector<Hit>& all, const std::set<std::uint64_t>& ids, std::size_t limit) {
  std::vector<Hit> out;
  for (const Hit& hit : all) {
    if (out.size() < limit && ids.contains(hit.chunk_id)) out.push_back(hit);
  }
  return out;
}

TEST(FilteredSearch, EqualsUnfilteredSearchFilteredAfterwards) {
  std::mt19937_64 rng(1414);
  int planned_exactly = 0;
  int dense_plans = 0;
  int long_sparse_plans = 0;
  for (int round = 0; round < 40; ++round) {
    const VectorEncoding encoding = round % 2 ? VectorEncoding::kI8ScalarQuantized : VectorEncoding::kF32;
    const ExactVectorIndex index = random_index(rng, encoding);
    const std::size_t everything = index.corpus().chunks().size() + 1;
    for (int q = 0; q < 40; ++q) {
      const Filter filter = random_filter(rng, 3);
      const std::vector<float> embedding = {static_cast<float>(rng() % 5) - 2.0f, 1.0f, static_cast<float>(rng() % 3)};
      const std::string text = std::string(kWords[rng() % 6]) + " " + kWords[rng() % 6];
      const std::size_t limit = 1 + rng() % 12;
      const auto expected_ids = admitted(index, filter);
      const auto vector_hits = index.search_vector_candidates(embedding, limit, filter);
      const auto keyword_hits = index.keyword_search(text, limit, filter);
      const std::string where = "round " + std::to_string(round) + " query " + std::to_string(q);
      if (!expected_ids) {
        ASSERT_FALSE(vector_hits.has_value()) << where;
        EXPECT_EQ(vector_hits.error(), expected_ids.error()) << where;
        ASSERT_FALSE(keyword_hits.has_value()) << where;
        EXPECT_EQ(keyword_hits.error(), expected_ids.error()) << where;
        continue;
      }
      auto plan = index.retrieval().metadata_index.plan(filter);
      if (plan && *plan && plan->value().exact) {
        ++planned_exactly;
        const OffsetBitmap& bits = plan->value().offsets;
        const std::size_t members = bits.count();
        if (members * 2 >= bits.universe()) ++dense_plans;
        if (members * 3 < bits.universe() && members > 70) ++long_sparse_plans;
      }
      const auto all_vector = index.search_vector_candidates(embedding, everything, std::nullopt);
      const auto all_keyword = index.keyword_search(text, everything, std::nullopt);
      ASSERT_TRUE(vector_hits.has_value() && all_vector.has_value()) << where;
      ASSERT_TRUE(keyword_hits.has_value() && all_keyword.has_value()) << where;
      const auto want_vector = keep(*all_vector, *expected_ids, limit);
      ASSERT_EQ(vector_hits->size(), want_vector.size()) << where;
      for (std::size_t i = 0; i < want_vector.size(); ++i) {
        EXPECT_EQ((*vector_hits)[i].chunk_id, want_vector[i].chunk_id) << where << " rank " << i;
        EXPECT_EQ((*vector_hits)[i].document_id, want_vector[i].document_id) << where;
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*vector_hits)[i].score), std::bit_cast<std::uint32_t>(want_vector[i].score))
            << where;
      }
      const auto want_keyword = keep(*all_keyword, *expected_ids, limit);
      ASSERT_EQ(keyword_hits->size(), want_keyword.size()) << where;
      for (std::size_t i = 0; i < want_keyword.size(); ++i) {
        EXPECT_EQ((*keyword_hits)[i].chunk_id, want_keyword[i].chunk_id) << where << " rank " << i;
        EXPECT_EQ((*keyword_hits)[i].matched_terms, want_keyword[i].matched_terms) << where;
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*keyword_hits)[i].score),
                  std::bit_cast<std::uint32_t>(want_keyword[i].score))
            << where;
      }
    }
  }
  // The generator must reach the path that skips the metadata, not only the checked one.
  EXPECT_GT(planned_exactly, 400);
  // The vector scan walks plans holding most rows word by word and requests the rows of long
  // sparse plans ahead of scoring them; the generator must reach both.
  EXPECT_GT(dense_plans, 40) << dense_plans;
  EXPECT_GT(long_sparse_plans, 40) << long_sparse_plans;
}

}  // namespace
}  // namespace lanternfolio
