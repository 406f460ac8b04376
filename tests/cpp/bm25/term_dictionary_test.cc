/*
 * Checks TermDictionary, which maps texts to ids supplied by a caller-given factory, against a
 * std::map while terms are inserted, erased and their ids reused. Every few hundred steps it
 * checks lookups by text, by text with a precomputed hash, by id, and the full id listing. A
 * second test checks that a Bm25Index whose chunks were replaced many times saves, sizes and
 * searches like one built from the final texts.
 */
#include "core/bm25/term_dictionary.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/bm25/bm25_index.h"

namespace lanternfolio {
namespace {

// Inserts and erases long terms at random, reusing freed ids as the keyword index does, so the
// arena is rewritten many times; every lookup agrees with a plain map throughout.
TEST(TermDictionary, AgreesWithAMapWhileTheArenaIsRewritten) {
  std::vector<std::string> vocabulary;
  // 300 distinct texts: 40 to 129 repeats of one letter plus the index as a suffix, so each is
  // unique and long enough for erased texts to weigh on the arena size.
  for (int i = 0; i < 300; ++i) vocabulary.push_back(std::string(40 + i % 90, static_cast<char>('a' + i % 26)) + std::to_string(i));
  TermDictionary dictionary;
  std::map<std::string, std::uint32_t> model;
  std::vector<std::uint32_t> free_ids;
  std::uint32_t next_id = 0;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 20000; ++step) {
    const std::string& text = vocabulary[rng() % vocabulary.size()];
    if (rng() % 2 == 0) {
      bool made = false;
      // The factory runs only when the text is absent, which made records. It hands out the most
      // recently freed id first, else a fresh one.
      const std::uint32_t id = dictionary.find_or_insert(text, [&] {
        made = true;
        if (free_ids.empty()) return next_id++;
        const std::uint32_t reused = free_ids.back();
        free_ids.pop_back();
        return reused;
      });
      ASSERT_EQ(made, !model.contains(text));
      if (made) model.emplace(text, id);
      ASSERT_EQ(id, model.at(text));
    } else if (auto it = model.find(text); it != model.end()) {
      dictionary.erase(it->second);
      // Erasing is by id, and the id must stop being live at once, before it can be handed out
      // again.
      ASSERT_FALSE(dictionary.contains(it->second));
      free_ids.push_back(it->second);
      model.erase(it);
    }
    // Every 997 steps and at the end, each vocabulary word must be found with and without a
    // precomputed hash, and listing all ids must rebuild the model exactly.
    if (step % 997 == 0 || step == 19999) {
      ASSERT_EQ(dictionary.size(), model.size());
      for (const std::string& word : vocabulary) {
        const auto it = model.find(word);
        const std::uint32_t expected = it == model.end() ? TermDictionary::kNoTerm : it->second;
        ASSERT_EQ(dictionary.find(word), expected) << word;
        ASSERT_EQ(dictionary.find(word, TermDictionary::hash(word)), expected) << word;
        if (it != model.end()) {
          ASSERT_EQ(dictionary.text(it->second), word);
        }
      }
      std::map<std::string, std::uint32_t> listed;
      dictionary.for_each_id([&](std::uint32_t id) { listed.emplace(std::string(dictionary.text(id)), id); });
      ASSERT_EQ(listed, model);
    }
  }
  // Erased texts were reclaimed: 10,000 inserts of ~85 bytes would hold 850 KB of arena.
  EXPECT_LT(dictionary.heap_bytes(), std::size_t{64} << 10);
  // The empty text and a word missing its first letter were never inserted, so both miss.
  EXPECT_EQ(dictionary.find(""), TermDictionary::kNoTerm);
  EXPECT_EQ(dictionary.find(vocabulary[0].substr(1)), TermDictionary::kNoTerm);
}

// A keyword index whose chunks were replaced many times (their terms deleted and their ids
// reused) saves and searches as one built from the final texts alone.
TEST(TermDictionary, AKeywordIndexWithTermChurnEqualsOneBuiltFromItsFinalTexts) {
  // Each round gives every chunk six words no other round uses, plus "shared common", so each
  // replacement deletes the old words and inserts new ones.
  auto text_of = [](std::uint64_t chunk, int round) {
    std::string text = "shared common";
    for (int w = 0; w < 6; ++w) text += " word" + std::to_string(round) + "x" + std::to_string(chunk * 7 + w) + std::string(30, 'q');
    return text;
  };
  Bm25Index churned(HybridConfiguration{});
  std::vector<std::string> texts(50);
  for (int round = 0; round < 8; ++round) {
    for (std::uint64_t chunk = 0; chunk < texts.size(); ++chunk) {
      const std::string text = text_of(chunk, round);
      // The first round replaces an empty text. Every fifth chunk is inactive, matching the fresh
      // index.
      churned.replace_chunk(chunk, texts[chunk], text, chunk % 5 != 0);
      texts[chunk] = text;
    }
  }
  Bm25Index fresh(HybridConfiguration{});
  for (std::uint64_t chunk = 0; chunk < texts.size(); ++chunk) fresh.add_chunk(chunk, texts[chunk], chunk % 5 != 0);
  EXPECT_EQ(churned.term_count(), fresh.term_count());
  // Term count, payload bytes and estimated size must all match, so deleted terms and freed ids
  // leave no trace.
  EXPECT_EQ(churned.to_payload_bytes().value(), fresh.to_payload_bytes().value());
  EXPECT_EQ(churned.estimated_bytes(), fresh.estimated_bytes());
  // substr(14, 50) skips "shared common " and takes the start of chunk 3's words. Round 7's words
  // are live; round 6's were replaced and must behave as in the fresh index.
  const std::vector<std::string> queries = {"shared", text_of(3, 7).substr(14, 50), text_of(3, 6).substr(14, 50),
                                            "common word7x22"};
  for (const std::string& query : queries) {
    EXPECT_EQ(churned.search_with_limit(query, std::nullopt, nullptr), fresh.search_with_limit(query, std::nullopt, nullptr)) << query;
  }
}

}  // namespace
}  // namespace lanternfolio
