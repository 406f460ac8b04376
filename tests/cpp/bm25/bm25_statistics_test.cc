// Keyword search with caller-supplied collection statistics: a collection split over several
// indexes, each scoring with the sums of every part's statistics, gives exactly the hits and
// scores of one index over the whole collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/bm25/bm25_index.h"

namespace lanternfolio {
namespace {

// Adds the parts' active counts and lengths, and sums each term's document frequency across parts;
// the map gives the terms once each, in sorted order.
Bm25CollectionStatistics summed(const std::vector<Bm25Index>& parts, const std::string& query) {
  Bm25CollectionStatistics total;
  std::map<std::string, std::size_t> frequencies;
  for (const Bm25Index& part : parts) {
    Bm25CollectionStatistics s = part.collection_statistics(query);
    total.active_count += s.active_count;
    total.total_active_length += s.total_active_length;
    for (const auto& [term, df] : s.document_frequencies) frequencies[term] += df;
  }
  total.document_frequencies.assign(frequencies.begin(), frequencies.end());
  return total;
}

// Puts a higher score first and breaks exact score ties by smaller chunk_id, the order the
// assertions below expect the single index to use. Equal bit patterns mean equal scores because
// every score is positive.
bool before(const Bm25Hit& a, const Bm25Hit& b) {
  const auto ka = std::bit_cast<std::int32_t>(a.score), kb = std::bit_cast<std::int32_t>(b.score);
  if (ka != kb) return a.score > b.score;  // scores here are positive and finite
  return a.chunk_id < b.chunk_id;
}

// The query is lowercased and its duplicates dropped, so "Cherry APPLE apple durian" lists apple,
// cherry and durian. Cherry appears only in the deactivated chunk and durian nowhere, so both get
// frequency 0.
TEST(Bm25Statistics, ListsEveryDistinctQueryTermWithItsActiveFrequency) {
  Bm25Index index{HybridConfiguration{}};
  index.add_chunk(0, "apple banana", true);
  index.add_chunk(1, "apple", true);
  index.add_chunk(2, "apple cherry cherry", true);
  index.deactivate_chunk(2, "apple cherry cherry");
  const Bm25CollectionStatistics s = index.collection_statistics("Cherry APPLE apple durian");
  EXPECT_EQ(s.active_count, 2u);
  // Chunk 0 has two tokens and chunk 1 has one, giving 3.
  EXPECT_EQ(s.total_active_length, 3u);  // the deactivated chunk counts in nothing
  using Entry = std::pair<std::string, std::size_t>;
  EXPECT_EQ(s.document_frequencies,
            (std::vector<Entry>{{"apple", 2}, {"cherry", 0}, {"durian", 0}}));
  // Its own statistics supplied give the search it makes by itself.
  for (auto limit : {std::optional<std::size_t>(), std::optional<std::size_t>(1)}) {
    // A null filter and no statistics make the index use its own figures.
    const auto own = index.search_with_limit("apple banana", limit, nullptr);
    const Bm25CollectionStatistics with_banana = index.collection_statistics("apple banana");
    const auto again =
        index.search_with_limit("apple banana", limit, static_cast<const Bm25ChunkFilter*>(nullptr), &with_banana);
    ASSERT_EQ(own.size(), again.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      // Scores are compared by bit pattern, so they must match exactly, not just closely.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(own[i].score), std::bit_cast<std::uint32_t>(again[i].score));
      EXPECT_EQ(own[i].matched_terms, again[i].matched_terms);
    }
  }
}

// Builds 600 random chunks into one whole index and into three parts, then checks every query,
// filter and limit combination against the whole.
TEST(Bm25Statistics, PartsScoringWithSummedStatisticsEqualOneIndex) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "zeta",
                                          "theta", "rho"};
  constexpr std::size_t kParts = 3;
  Bm25Index whole{HybridConfiguration{}};
  std::vector<Bm25Index> parts;
  for (std::size_t p = 0; p < kParts; ++p) parts.emplace_back(HybridConfiguration{});
  // Multiplicative hash: id 1 goes to part 1, id 2 to part 2 and id 3 to part 0.
  auto part_of = [](std::uint64_t id) { return (id * 2654435761u) % kParts; };
  std::vector<std::string> texts;
  for (std::uint64_t id = 0; id < 600; ++id) {
    std::string text;
    // Each text has 1 to 12 words.
    const int length = 1 + static_cast<int>(rng() % 12);
    // Odd positions draw only from the first four words, so alpha to delta are more common and
    // their frequencies differ from the rest.
    for (int i = 0; i < length; ++i) text += words[rng() % (i % 2 ? 4 : words.size())] + " ";
    whole.add_chunk(id, text, true);
    parts[part_of(id)].add_chunk(id, text, true);
    texts.push_back(text);
    if (rng() % 5 == 0) {  // a deletion, and sometimes a re-add with new text
      // The victim can be any id added so far, including this one. The whole index and the owning
      // part both deactivate it with its text, so their statistics stay in step.
      const std::uint64_t victim = rng() % (id + 1);
      whole.deactivate_chunk(victim, texts[victim]);
      parts[part_of(victim)].deactivate_chunk(victim, texts[victim]);
    }
  }
  struct EvenIds final : Bm25ChunkFilter {
    // Keeps only even ids, to show filtering in the parts matches filtering in the whole.
    bool allows(std::uint64_t id) const override { return id % 2 == 0; }
  } even;
  // "nothing" is in no text, so every result list should be empty.
  for (const std::string query : {"alpha", "beta gamma", "omega rho zeta", "kappa alpha beta delta", "nothing"}) {
    // The summed statistics depend only on the query, not on the filter or limit.
    const Bm25CollectionStatistics statistics = summed(parts, query);
    for (const Bm25ChunkFilter* filter : {static_cast<const Bm25ChunkFilter*>(nullptr),
                                          static_cast<const Bm25ChunkFilter*>(&even)}) {
      for (auto limit : {std::optional<std::size_t>(), std::optional<std::size_t>(1), std::optional<std::size_t>(7)}) {
        const auto expected = whole.search_with_limit(query, limit, filter);
        std::vector<Bm25Hit> merged;
        for (const Bm25Index& part : parts) {
          // Each part returns at most limit hits. The global top hits lie within the union of each
          // part's top hits, so merging and then truncating reproduces the whole index's list.
          auto hits = part.search_with_limit(query, limit, filter, &statistics);
          merged.insert(merged.end(), hits.begin(), hits.end());
        }
        std::sort(merged.begin(), merged.end(), before);
        if (limit && merged.size() > *limit) merged.resize(*limit);
        ASSERT_EQ(merged.size(), expected.size()) << query;
        for (std::size_t i = 0; i < merged.size(); ++i) {
          EXPECT_EQ(merged[i].chunk_id, expected[i].chunk_id) << query;
          // Scores must be bit-identical to the single index's scores.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(merged[i].score), std::bit_cast<std::uint32_t>(expected[i].score));
          EXPECT_EQ(merged[i].matched_terms, expected[i].matched_terms);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lanternfolio
