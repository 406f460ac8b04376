#include "core/bm25/bm25_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <thread>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace lanternfolio {
namespace {

using Terms = std::vector<std::string>;

Bm25Index make_index() { return Bm25Index(HybridConfiguration{}); }

// An independent, literal float32 evaluation of one contribution.
float reference_contribution(std::size_t n, std::size_t df, std::size_t tf, std::size_t dl, std::size_t total) {
  float avg = static_cast<float>(total) / static_cast<float>(n);
  float idf = logf(((static_cast<float>(n) - static_cast<float>(df)) + 0.5f) / (static_cast<float>(df) + 0.5f) + 1.0f);
  float k1 = 1.2f, b = 0.75f;
  return (idf * ((k1 + 1.0f) * static_cast<float>(tf))) /
         (k1 * ((1.0f - b) + b * (static_cast<float>(dl) / avg)) + static_cast<float>(tf));
}

TEST(Bm25Index, WorkedExample) {
  Bm25Index index = make_index();
  index.add_chunk(0, "apple banana", true);
  index.add_chunk(1, "apple", true);

  auto banana = index.search_with_limit("banana", std::nullopt, nullptr);
  ASSERT_EQ(banana.size(), 1u);
  EXPECT_EQ(banana[0].chunk_id, 0u);
  EXPECT_NEAR(banana[0].score, 0.609969, 1e-6);
  EXPECT_EQ(banana[0].score, reference_contribution(2, 1, 1, 2, 3));
  EXPECT_EQ(banana[0].matched_terms, Terms{"banana"});

  auto both = index.search_with_limit("Banana apple APPLE", std::nullopt, nullptr);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].chunk_id, 0u);
  EXPECT_NEAR(both[0].score, 0.770413, 1e-6);
  EXPECT_EQ(both[0].score, reference_contribution(2, 2, 1, 2, 3) + reference_contribution(2, 1, 1, 2, 3));
  EXPECT_EQ(both[0].matched_terms, (Terms{"apple", "banana"}));
  EXPECT_EQ(both[1].chunk_id, 1u);
  EXPECT_NEAR(both[1].score, 0.211109, 1e-6);
  EXPECT_EQ(both[1].score, reference_contribution(2, 2, 1, 1, 3));
  EXPECT_EQ(both[1].matched_terms, Terms{"apple"});
}

TEST(Bm25Index, RepeatedTokensCountAsFrequencyAndLength) {
  Bm25Index index = make_index();
  index.add_chunk(5, "Hello, HELLO hello!", true);
  auto persisted = index.to_persisted();
  ASSERT_EQ(persisted.terms.size(), 1u);
  EXPECT_EQ(persisted.terms.at("hello"), (std::map<std::uint64_t, std::size_t>{{5, 3}}));
  EXPECT_EQ(persisted.chunk_lengths.at(5), 3u);
}

TEST(Bm25Index, QueriesWithoutUsableTermsYieldNothing) {
  Bm25Index index = make_index();
  index.add_chunk(0, "alpha beta", true);
  index.add_chunk(1, "gamma", false);
  EXPECT_TRUE(index.search_with_limit("  ,.!? ", std::nullopt, nullptr).empty());
  EXPECT_TRUE(index.search_with_limit("gamma", std::nullopt, nullptr).empty());  // only in an inactive chunk
  EXPECT_TRUE(index.search_with_limit("delta", 10, nullptr).empty());

  Bm25Index empty_texts = make_index();
  empty_texts.add_chunk(0, "", true);
  empty_texts.add_chunk(1, "!!", true);
  EXPECT_TRUE(empty_texts.search_with_limit("anything", std::nullopt, nullptr).empty());
}

TEST(Bm25Index, TiesOrderByChunkIdAndLimitCutsTheUnlimitedResult) {
  Bm25Index index = make_index();
  // Chunks 3, 9, 1, 7 score equally; 4 scores higher, 2 lower.
  for (std::uint64_t id : {3u, 9u, 1u, 7u}) index.add_chunk(id, "term filler", true);
  index.add_chunk(4, "term", true);
  index.add_chunk(2, "term filler filler filler", true);
  index.add_chunk(8, "unrelated words here", true);
  auto all = index.search_with_limit("term", std::nullopt, nullptr);
  std::vector<std::uint64_t> ids;
  for (const auto& hit : all) ids.push_back(hit.chunk_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 1, 3, 7, 9, 2}));
  for (std::size_t k = 0; k <= all.size() + 1; ++k) {
    auto limited = index.search_with_limit("term", k, nullptr);
    EXPECT_EQ(limited, std::vector<Bm25Hit>(all.begin(), all.begin() + std::min(k, all.size()))) << k;
  }
}

TEST(Bm25Index, CandidatesRestrictScoringButNotStatistics) {
  Bm25Index index = make_index();
  index.add_chunk(0, "rare word", true);
  index.add_chunk(1, "common rare", true);
  index.add_chunk(2, "common", true);
  auto all = index.search_with_limit("rare common", std::nullopt, nullptr);
  std::vector<std::uint64_t> none;
  EXPECT_TRUE(index.search_with_limit("rare", std::nullopt, &none).empty());
  std::vector<std::uint64_t> some = {1, 2, 99};
  auto restricted = index.search_with_limit("rare common", std::nullopt, &some);
  ASSERT_EQ(restricted.size(), 2u);
  for (const auto& hit : restricted) {
    auto same = std::find_if(all.begin(), all.end(), [&](const Bm25Hit& h) { return h.chunk_id == hit.chunk_id; });
    ASSERT_NE(same, all.end());
    EXPECT_EQ(*same, hit);
  }
  EXPECT_EQ(index.search_with_limit("rare common", 1, &some).size(), 1u);
}

TEST(Bm25Index, DeactivationAndReadding) {
  Bm25Index index = make_index();
  index.add_chunk(0, "old words", true);
  index.add_chunk(1, "words", true);
  const auto before = index.to_persisted();

  index.deactivate_chunk(42, "");  // unknown
  index.deactivate_chunk(0, "old words");
  index.deactivate_chunk(0, "old words");  // already inactive
  EXPECT_EQ(index.active_count(), 1u);
  EXPECT_TRUE(index.search_with_limit("old", std::nullopt, nullptr).empty());
  auto words = index.search_with_limit("words", std::nullopt, nullptr);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].score, reference_contribution(1, 1, 1, 1, 1));
  auto persisted = index.to_persisted();
  EXPECT_EQ(persisted.terms, before.terms);  // postings stay
  EXPECT_EQ(persisted.active_chunks, (std::set<std::uint64_t>{1}));

  // Re-adding with new text drops every old posting and the terms only the old text had.
  index.replace_chunk(0, "old words", "new words words", true);
  persisted = index.to_persisted();
  EXPECT_FALSE(persisted.terms.contains("old"));
  EXPECT_EQ(persisted.terms.at("words"), (std::map<std::uint64_t, std::size_t>{{0, 2}, {1, 1}}));
  EXPECT_EQ(persisted.chunk_lengths.at(0), 3u);
  EXPECT_EQ(index.search_with_limit("new", std::nullopt, nullptr).size(), 1u);

  // Re-adding as inactive refreshes postings but keeps the chunk unsearchable.
  index.replace_chunk(1, "words", "fresh", false);
  EXPECT_TRUE(index.search_with_limit("fresh", std::nullopt, nullptr).empty());
  EXPECT_EQ(index.to_persisted().terms.at("fresh"), (std::map<std::uint64_t, std::size_t>{{1, 1}}));
  EXPECT_EQ(index.active_count(), 1u);
}

// A loaded index whose postings differ from the texts its chunks are deactivated or replaced
// with (a crafted file whose checksums are valid): the postings held decide, found by the sweep,
// so every statistic stays that of the postings. Chunk 0 holds apple:1 banana:1 (length 2),
// chunk 1 apple:1 (length 1), chunk 2 banana:3 with a stored length of 5.
TEST(Bm25Index, TextsThatDoNotGiveTheLoadedPostingsFallBackToTheSweep) {
  PersistedBm25Index loaded;
  loaded.terms["apple"] = {{0, 1}, {1, 1}};
  loaded.terms["banana"] = {{0, 1}, {2, 3}};
  loaded.chunk_lengths = {{0, 2}, {1, 1}, {2, 5}};
  loaded.active_chunks = {0, 1, 2};
  const std::vector<std::uint8_t> bytes = loaded.to_payload_bytes().value();
  auto load = [&] { return Bm25Index::from_payload_bytes(HybridConfiguration{}, bytes).value(); };
  auto deactivated = [&](std::uint64_t id) {
    PersistedBm25Index p = loaded;
    p.active_chunks.erase(id);
    return p;
  };
  auto replaced = [&](std::uint64_t id) {  // by "cherry", active
    PersistedBm25Index p = loaded;
    for (auto it = p.terms.begin(); it != p.terms.end();) {
      it->second.erase(id);
      it = it->second.empty() ? p.terms.erase(it) : std::next(it);
    }
    p.terms["cherry"][id] = 1;
    p.chunk_lengths[id] = 1;
    return p;
  };
  auto expect_state = [](const Bm25Index& index, const PersistedBm25Index& state, const std::string& label) {
    EXPECT_EQ(index.to_persisted(), state) << label;
    const Bm25Index reference = Bm25Index::from_persisted(HybridConfiguration{}, state).value();
    for (const char* query : {"apple", "banana", "cherry", "apple banana cherry"}) {
      const Bm25CollectionStatistics got = index.collection_statistics(query);
      const Bm25CollectionStatistics want = reference.collection_statistics(query);
      EXPECT_EQ(got.active_count, want.active_count) << label;
      EXPECT_EQ(got.total_active_length, want.total_active_length) << label;
      EXPECT_EQ(got.document_frequencies, want.document_frequencies) << label << " " << query;
      EXPECT_EQ(index.search_with_limit(query, std::nullopt, nullptr),
                reference.search_with_limit(query, std::nullopt, nullptr)) << label << " " << query;
    }
  };
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "apple banana"},                      // the text gives the postings
      {0, "Banana, APPLE"},                     // so does any order or case
      {0, "cherry durian"},                     // terms the index does not hold
      {0, "apple apple"},                       // same length, another term and frequency
      {0, "apple"},                             // a term short
      {0, "apple banana banana"},               // longer
      {2, "banana banana banana banana banana"},  // the stored length, another frequency
      {2, "banana banana banana apple apple"},  // the stored length and frequency, a term more
      {1, ""},
  };
  for (const auto& [id, text] : cases) {
    const std::string label = std::to_string(id) + " '" + text + "'";
    Bm25Index index = load();
    index.deactivate_chunk(id, text);
    expect_state(index, deactivated(id), "deactivate " + label);
    index.deactivate_chunk(id, text);  // already inactive: nothing changes
    expect_state(index, deactivated(id), "deactivate again " + label);

    Bm25Index other = load();
    other.replace_chunk(id, text, "cherry", true);
    expect_state(other, replaced(id), "replace " + label);
  }
  // A chunk replaced while inactive, and after that its new text works as the indexed one.
  Bm25Index index = load();
  index.deactivate_chunk(2, "wrong");
  index.replace_chunk(2, "also wrong", "cherry", true);
  index.deactivate_chunk(2, "cherry");
  PersistedBm25Index expected = replaced(2);
  expected.active_chunks.erase(2);
  expect_state(index, expected, "replace inactive");
}

TEST(Bm25Index, EstimatedBytes) {
  Bm25Index index = make_index();
  EXPECT_EQ(index.estimated_bytes(), 0u);
  index.add_chunk(7, "a a b", true);
  index.add_chunk(8, "bb", false);
  // terms a (1+8+16), b (1+8+16), bb (2+8+16); two lengths; one active chunk.
  EXPECT_EQ(index.estimated_bytes(), 25u + 25u + 26u + 32u + 8u);
  index.add_chunk(8, "a", true);
  EXPECT_EQ(index.estimated_bytes(), (1u + 8 + 32) + 25u + 32u + 16u);
}

TEST(Bm25Index, StopWordsAreDroppedAfterLowerCasing) {
  HybridConfiguration config;
  config.stop_words = {"the"};
  Bm25Index index(config);
  index.add_chunk(0, "The cat", true);
  EXPECT_EQ(index.to_persisted().chunk_lengths.at(0), 1u);
  EXPECT_TRUE(index.search_with_limit("THE", std::nullopt, nullptr).empty());
}

TEST(Bm25Index, SparseIdsDoNotNeedDenseStorage) {
  Bm25Index index = make_index();
  index.add_chunk(~std::uint64_t{0}, "edge", true);
  index.add_chunk(1ull << 40, "edge case", true);
  index.add_chunk(3, "edge", true);
  auto hits = index.search_with_limit("edge", std::nullopt, nullptr);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].chunk_id, 3u);
  EXPECT_EQ(hits[1].chunk_id, ~std::uint64_t{0});
  EXPECT_EQ(hits[2].chunk_id, 1ull << 40);
  auto rebuilt = Bm25Index::from_persisted(HybridConfiguration{}, index.to_persisted());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->search_with_limit("edge case", std::nullopt, nullptr),
            index.search_with_limit("edge case", std::nullopt, nullptr));
}

// A literal model of the index: ordered maps, linear scans, the formula as written.
struct ModelIndex {
  std::map<std::string, std::map<std::uint64_t, std::size_t>> terms;
  std::map<std::uint64_t, std::size_t> lengths;
  std::set<std::uint64_t> active;

  void add(std::uint64_t id, std::string_view text, bool is_active) {
    active.erase(id);
    lengths.erase(id);
    for (auto it = terms.begin(); it != terms.end();) {
      it->second.erase(id);
      it = it->second.empty() ? terms.erase(it) : std::next(it);
    }
    auto tokens = tokenize(text, HybridConfiguration{});
    for (const auto& t : tokens) ++terms[t][id];
    lengths[id] = tokens.size();
    if (is_active) active.insert(id);
  }

  std::vector<Bm25Hit> search(std::string_view query, std::optional<std::size_t> limit,
                              const std::vector<std::uint64_t>* candidates) const {
    auto tokens = tokenize(query, HybridConfiguration{});
    std::set<std::string> q(tokens.begin(), tokens.end());
    std::size_t total = 0;
    for (auto id : active) total += lengths.at(id);
    if (q.empty() || active.empty() || (candidates && candidates->empty()) || total == 0) return {};
    std::map<std::uint64_t, Bm25Hit> scored;
    for (const auto& term : q) {
      auto it = terms.find(term);
      if (it == terms.end()) continue;
      std::size_t df = 0;
      for (auto& [id, tf] : it->second) df += active.contains(id);
      if (df == 0) continue;
      for (auto& [id, tf] : it->second) {
        if (!active.contains(id)) continue;
        if (candidates && !std::binary_search(candidates->begin(), candidates->end(), id)) continue;
        Bm25Hit& hit = scored[id];
        hit.chunk_id = id;
        hit.score += reference_contribution(active.size(), df, tf, lengths.at(id), total);
        hit.matched_terms.push_back(term);
      }
    }
    std::vector<Bm25Hit> out;
    for (auto& [id, hit] : scored) out.push_back(hit);
    std::sort(out.begin(), out.end(), bm25_hit_before);
    if (limit && out.size() > *limit) out.resize(*limit);
    return out;
  }
};

// Each chunk's tokens are counted per distinct token in scratch the index reuses from chunk to
// chunk: chunks of very different sizes in turn (up to ~200 distinct tokens, long tokens,
// non-ASCII ones, stop words) must each get exactly the frequencies and length the tokenizer
// gives, whatever the chunk before left behind.
TEST(Bm25Index, ChunkFrequenciesMatchTheTokensWhateverTheChunkBefore) {
  HybridConfiguration configuration;
  configuration.stop_words = {"the", "über"};
  std::vector<std::string> vocabulary = {"The", "the", "ÜBER", "École", "ecole", "ὈΔΥΣΣΕΎΣ",
                                         "a_rather_long_identifier_token", "x"};
  for (int i = 0; i < 300; ++i) vocabulary.push_back("w" + std::to_string(i * 7919 % 1000));
  std::mt19937_64 rng(17);
  Bm25Index index(configuration);
  std::map<std::string, std::map<std::uint64_t, std::size_t>> expected_terms;
  std::map<std::uint64_t, std::size_t> expected_lengths;
  for (std::uint64_t id = 0; id < 60; ++id) {
    std::string text;
    const std::size_t words = id % 3 == 0 ? 400 : rng() % 12;
    for (std::size_t w = 0; w < words; ++w) {
      // Skewed choice: the first words of the vocabulary repeat within a chunk.
      const std::size_t pick = std::min<std::size_t>(rng() % vocabulary.size(), rng() % vocabulary.size());
      text += vocabulary[pick] + (w % 5 == 0 ? ", " : " ");
    }
    index.add_chunk(id, text, true);
    const auto tokens = tokenize(text, configuration);
    for (const auto& t : tokens) ++expected_terms[t][id];
    expected_lengths[id] = tokens.size();
  }
  const auto persisted = index.to_persisted();
  EXPECT_EQ(persisted.terms, expected_terms);
  EXPECT_EQ(persisted.chunk_lengths, expected_lengths);
  EXPECT_FALSE(persisted.terms.contains("the"));
  EXPECT_EQ(index.to_payload_bytes().value(), persisted.to_payload_bytes().value());
}

// Re-indexing the same chunks over and over, their old postings found from their old texts or
// by the sweep, in turn: the statistics must stay those of an index that only ever saw the final
// texts.
TEST(Bm25Index, ReindexingTheSameChunksKeepsStatisticsExact) {
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen"};
  std::mt19937_64 rng(3);
  Bm25Index index = make_index();
  std::map<std::uint64_t, std::pair<std::string, bool>> last;
  for (int step = 0; step < 4000; ++step) {
    const std::uint64_t id = rng() % 2 ? rng() % 20 : (std::uint64_t{1} << 40) + rng() % 5;  // dense and sparse ids
    const auto it = last.find(id);
    const std::string indexed = it == last.end() ? "" : it->second.first;
    if (rng() % 5 == 0) {
      index.deactivate_chunk(id, indexed);
      if (it != last.end()) it->second.second = false;
      continue;
    }
    std::string text;
    for (std::size_t w = rng() % 9; w > 0; --w) text += vocabulary[rng() % vocabulary.size()] + " ";
    const bool active = rng() % 4 != 0;
    if (rng() % 3 == 0) {
      index.add_chunk(id, text, active);
    } else {
      index.replace_chunk(id, indexed, text, active);
    }
    last[id] = {text, active};
  }
  Bm25Index fresh = make_index();
  for (const auto& [id, entry] : last) fresh.add_chunk(id, entry.first, entry.second);
  EXPECT_EQ(index.to_payload_bytes().value(), fresh.to_payload_bytes().value());
  for (const auto& a : vocabulary) {
    for (const auto& b : vocabulary) {
      EXPECT_EQ(index.search_with_limit(a + " " + b, std::nullopt, nullptr),
                fresh.search_with_limit(a + " " + b, std::nullopt, nullptr));
    }
  }
}

TEST(Bm25Index, MatchesLiteralModelUnderRandomOperations) {
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen", "Ant", "ÉCOLE", "école"};
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    Bm25Index index = make_index();
    ModelIndex model;
    std::map<std::uint64_t, std::string> texts;
    for (int step = 0; step < 300; ++step) {
      std::uint64_t id = rng() % 40;
      int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        std::string text;
        for (std::size_t w = rng() % 7; w > 0; --w) text += vocabulary[rng() % vocabulary.size()] + " ";
        bool active = rng() % 4 != 0;
        index.replace_chunk(id, texts[id], text, active);
        texts[id] = text;
        model.add(id, text, active);
      } else if (op < 8) {
        index.deactivate_chunk(id, texts[id]);
        model.active.erase(id);
      } else {
        std::string query = vocabulary[rng() % vocabulary.size()] + " " + vocabulary[rng() % vocabulary.size()];
        std::optional<std::size_t> limit;
        if (rng() % 2) limit = rng() % 6;
        std::vector<std::uint64_t> candidates;
        for (std::uint64_t c = 0; c < 40; ++c)
          if (rng() % 3 == 0) candidates.push_back(c);
        const std::vector<std::uint64_t>* cand = rng() % 2 ? &candidates : nullptr;
        ASSERT_EQ(index.search_with_limit(query, limit, cand), model.search(query, limit, cand));
      }
    }
    auto persisted = index.to_persisted();
    EXPECT_EQ(persisted.terms, model.terms);
    EXPECT_EQ(persisted.chunk_lengths, model.lengths);
    EXPECT_EQ(persisted.active_chunks, model.active);
    auto rebuilt = Bm25Index::from_persisted(HybridConfiguration{}, persisted);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->to_persisted(), persisted);
    // The payload written straight from the live index is the tree form's, byte for byte.
    const auto bytes = index.to_payload_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, persisted.to_payload_bytes().value());
    EXPECT_EQ(rebuilt->estimated_bytes(), index.estimated_bytes());
    for (const auto& word : vocabulary) {
      EXPECT_EQ(rebuilt->search_with_limit(word + " bee", 3, nullptr), index.search_with_limit(word + " bee", 3, nullptr));
    }
  }
}

// Terms with hundreds of postings (several compressed blocks each) while chunks are indexed
// again in random order, so postings are removed from and inserted into sealed blocks.
TEST(Bm25Index, LongPostingListsStayExactWhenChunksAreIndexedAgain) {
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat", "dog", "eel"};
  std::mt19937_64 rng(5);
  Bm25Index index = make_index();
  ModelIndex model;
  auto random_text = [&] {
    std::string text;
    for (std::size_t w = 1 + rng() % 6; w > 0; --w) text += vocabulary[rng() % vocabulary.size()] + " ";
    return text;
  };
  std::map<std::uint64_t, std::string> texts;
  for (std::uint64_t id = 0; id < 700; ++id) {
    const std::string text = random_text();
    index.add_chunk(id, text, true);
    texts[id] = text;
    model.add(id, text, true);
  }
  for (int step = 0; step < 400; ++step) {
    const std::uint64_t id = rng() % 760;  // mostly existing chunks, some new ones
    if (rng() % 5 == 0) {
      index.deactivate_chunk(id, texts[id]);
      model.active.erase(id);
    } else {
      const std::string text = random_text();
      const bool active = rng() % 6 != 0;
      index.replace_chunk(id, texts[id], text, active);
      texts[id] = text;
      model.add(id, text, active);
    }
    if (step % 40 == 0) {
      const std::string query = vocabulary[rng() % vocabulary.size()] + " " + vocabulary[rng() % vocabulary.size()];
      ASSERT_EQ(index.search_with_limit(query, std::nullopt, nullptr), model.search(query, std::nullopt, nullptr));
      ASSERT_EQ(index.search_with_limit(query, 7, nullptr), model.search(query, 7, nullptr));
    }
  }
  const auto persisted = index.to_persisted();
  EXPECT_EQ(persisted.terms, model.terms);
  const auto bytes = index.to_payload_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, persisted.to_payload_bytes().value());
  auto rebuilt = Bm25Index::from_persisted(HybridConfiguration{}, persisted);
  ASSERT_TRUE(rebuilt.has_value());
  for (const auto& word : vocabulary) {
    EXPECT_EQ(rebuilt->search_with_limit(word + " cat", 5, nullptr), index.search_with_limit(word + " cat", 5, nullptr));
  }
}

}  // namespace
}  // namespace lanternfolio

namespace lanternfolio {
namespace {

// A limited search skips chunks that provably cannot reach the top k; its hits (ids, scores to
// the bit, matched terms) must be exactly the first k of the unlimited search, on skewed term
// distributions where the skipping actually happens, with and without a candidate set.
TEST(Bm25Index, LimitedSearchEqualsTheHeadOfTheFullSearch) {
  std::mt19937_64 random(5);
  for (int corpus = 0; corpus < 6; ++corpus) {
    Bm25Index index{HybridConfiguration{}};
    std::vector<std::string> vocabulary;
    for (int w = 0; w < 400; ++w) vocabulary.push_back("w" + std::to_string(w));
    auto word = [&] {
      // Zipf-like: low ranks are very common, high ranks rare.
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
      return vocabulary[static_cast<std::size_t>(std::pow(400.0, u)) - 1];
    };
    const int chunks = 3000;
    std::vector<std::string> texts;
    for (int c = 0; c < chunks; ++c) {
      std::string text;
      const int length = 1 + static_cast<int>(random() % 40);
      for (int t = 0; t < length; ++t) text += word() + " ";
      index.add_chunk(static_cast<std::uint64_t>(c), text, true);
      texts.push_back(text);
      if (c % 17 == 0) index.deactivate_chunk(static_cast<std::uint64_t>(c / 2), texts[c / 2]);
    }
    std::vector<std::uint64_t> candidates;
    for (std::uint64_t c = 0; c < chunks; c += 3) candidates.push_back(c);
    for (int q = 0; q < 40; ++q) {
      std::string query;
      for (int t = 0; t < 1 + q % 5; ++t) query += word() + " ";
      const std::vector<std::uint64_t>* restrictions[] = {nullptr, &candidates};
      for (const std::vector<std::uint64_t>* restriction : restrictions) {
        const auto full = index.search_with_limit(query, std::nullopt, restriction);
        for (std::size_t k : {1u, 3u, 10u, 50u}) {
          const auto limited = index.search_with_limit(query, k, restriction);
          ASSERT_EQ(limited.size(), std::min(k, full.size())) << query;
          for (std::size_t i = 0; i < limited.size(); ++i) {
            ASSERT_EQ(limited[i].chunk_id, full[i].chunk_id) << query << " k=" << k << " i=" << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(limited[i].score), std::bit_cast<std::uint32_t>(full[i].score));
            ASSERT_EQ(limited[i].matched_terms, full[i].matched_terms);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lanternfolio

namespace lanternfolio {
namespace {

// Searches share per-thread scratch: searches of indexes of different sizes alternating on one
// thread, and several threads searching one index at once, must each answer as a lone search
// on a fresh thread does.
TEST(Bm25Index, ScratchReuseAcrossIndexesAndThreads) {
  std::mt19937_64 rng(5);
  const char* words[] = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen"};
  auto build = [&](std::size_t chunks) {
    Bm25Index index = make_index();
    for (std::size_t id = 0; id < chunks; ++id) {
      std::string text;
      for (int w = 0; w < 1 + static_cast<int>(rng() % 6); ++w) text += std::string(words[rng() % 8]) + " ";
      index.add_chunk(id * 3, text, rng() % 7 != 0);
    }
    return index;
  };
  const Bm25Index small = build(40);
  const Bm25Index large = build(3000);
  const std::vector<std::string> queries = {"ant", "bee cat", "dog eel fox", "gnu hen ant bee", "cat"};
  // Expected answers, each computed on a thread of its own (fresh scratch).
  auto fresh = [&](const Bm25Index& index, const std::string& query, std::optional<std::size_t> limit) {
    std::vector<Bm25Hit> hits;
    std::thread([&] { hits = index.search_with_limit(query, limit, nullptr); }).join();
    return hits;
  };
  for (const std::string& query : queries) {
    for (std::optional<std::size_t> limit : {std::optional<std::size_t>(), std::optional<std::size_t>(3)}) {
      const auto want_small = fresh(small, query, limit);
      const auto want_large = fresh(large, query, limit);
      for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_EQ(large.search_with_limit(query, limit, nullptr), want_large) << query;
        EXPECT_EQ(small.search_with_limit(query, limit, nullptr), want_small) << query;
      }
    }
  }
  std::vector<std::vector<Bm25Hit>> expected;
  for (const std::string& query : queries) expected.push_back(fresh(large, query, 10));
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t q = static_cast<std::size_t>(round + t) % queries.size();
        if (large.search_with_limit(queries[q], 10, nullptr) != expected[q]) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace lanternfolio

namespace lanternfolio {
namespace {

// Every chunk holds all three query terms, so a chunk the filter refuses is met again by each
// later term: the filter must still be asked at most once per chunk, and the inline form of a
// plan (chunk id -> position -> bit) must answer as the virtual test does, with and without a
// limit, also for ids beyond its table.
TEST(Bm25Index, FiltersAreAskedOncePerChunkAndTheInlineFormAgrees) {
  Bm25Index index = make_index();
  for (std::uint64_t id = 0; id < 200; ++id) {
    std::string text = "alpha beta gamma";
    for (std::uint64_t extra = 0; extra < id % 5; ++extra) text += " beta";
    index.add_chunk(id, text, true);
  }
  // Position of chunk id c is 199 - c; positions divisible by 3 are allowed; ids >= 150 have
  // no entry in the table.
  std::vector<std::uint64_t> position_of_id(150);
  std::vector<std::uint64_t> bits(4, 0);
  for (std::uint64_t id = 0; id < 150; ++id) {
    position_of_id[id] = 199 - id;
    if ((199 - id) % 3 == 0) bits[(199 - id) / 64] |= std::uint64_t{1} << ((199 - id) % 64);
  }
  const Bm25AllowedPositions inline_form{position_of_id, bits, 200};
  struct Counting final : Bm25ChunkFilter {
    const Bm25AllowedPositions& plan;
    mutable std::map<std::uint64_t, int> asked;
    explicit Counting(const Bm25AllowedPositions& p) : plan(p) {}
    bool allows(std::uint64_t chunk_id) const override {
      ++asked[chunk_id];
      return plan.allows(chunk_id);
    }
  };
  for (std::optional<std::size_t> limit : {std::optional<std::size_t>{}, std::optional<std::size_t>{7}}) {
    const Counting counting(inline_form);
    const auto hits = index.search_with_limit("alpha beta gamma", limit, &counting);
    for (const auto& [id, times] : counting.asked) EXPECT_EQ(times, 1) << "chunk " << id;
    EXPECT_EQ(index.search_with_limit("alpha beta gamma", limit, inline_form), hits);
    ASSERT_FALSE(hits.empty());
    for (const auto& hit : hits) {
      EXPECT_LT(hit.chunk_id, 150u);
      EXPECT_EQ((199 - hit.chunk_id) % 3, 0u);
    }
  }
}

}  // namespace
}  // namespace lanternfolio

namespace lanternfolio {
namespace {

// An allowed set only restricts which chunks are scored: a restricted search returns the
// unrestricted full result with the other chunks left out, whether the set is a few chunks
// scattered over long posting lists (the search then walks the set) or most of them, with and
// without a limit, and with ids the index does not hold.
TEST(Bm25Index, AllowedIdsOfAnyDensityEqualTheFilteredFullSearch) {
  std::mt19937_64 random(9);
  Bm25Index index{HybridConfiguration{}};
  const int chunks = 6000;
  // The chunks holding "w1", in posting order: their first and last of every 128 sit at the
  // edges of that term's posting blocks.
  std::vector<std::uint64_t> holding_w1;
  for (int c = 0; c < chunks; ++c) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 30);
    bool has_w1 = false;
    for (int t = 0; t < length; ++t) {
      const int word = static_cast<int>(std::pow(60.0, std::uniform_real_distribution<double>(0.0, 1.0)(random)));
      has_w1 |= word == 1;
      text += "w" + std::to_string(word) + " ";
    }
    if (has_w1) holding_w1.push_back(static_cast<std::uint64_t>(c));
    index.add_chunk(static_cast<std::uint64_t>(c), text, c % 11 != 0);
  }
  ASSERT_GT(holding_w1.size(), 4 * 128u);
  // every 0: the edges of the blocks of "w1"; otherwise every every-th id from a random start.
  for (const int every : {997, 131, 7, 1, 0}) {
    std::vector<std::uint64_t> ids;
    if (every == 0) {
      for (std::size_t i = 0; i < holding_w1.size(); ++i) {
        if (i % 256 == 0 || i % 256 == 255 || i % 512 == 128 || i % 512 == 383) ids.push_back(holding_w1[i]);
      }
    }
    for (std::uint64_t c = every == 0 ? chunks : random() % every; c < chunks + 50; c += static_cast<std::uint64_t>(every == 0 ? 1 : every)) ids.push_back(c);
    std::shuffle(ids.begin(), ids.end(), random);
    const std::set<std::uint64_t> allowed(ids.begin(), ids.end());
    for (const char* query : {"w0", "w1 w2", "w0 w1 w30", "w3 w50 w7 w0"}) {
      std::vector<Bm25Hit> expected;
      for (Bm25Hit& hit : index.search_with_limit(query, std::nullopt, nullptr)) {
        if (allowed.contains(hit.chunk_id)) expected.push_back(std::move(hit));
      }
      for (const std::optional<std::size_t> limit : {std::optional<std::size_t>{}, std::optional<std::size_t>{10}}) {
        const auto hits = index.search_allowed_ids(query, limit, ids);
        const std::size_t n = limit ? std::min(*limit, expected.size()) : expected.size();
        ASSERT_EQ(hits.size(), n) << query << " every " << every;
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(hits[i].chunk_id, expected[i].chunk_id) << query << " every " << every << " i=" << i;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(hits[i].score), std::bit_cast<std::uint32_t>(expected[i].score));
          ASSERT_EQ(hits[i].matched_terms, expected[i].matched_terms);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lanternfolio
