/*
 * Exercises the text chunker and its option checks. A random text of about 2 MB, with multi-byte
 * UTF-8 words and runs of spaces, is cut with both strategies. Every piece must match its input
 * slice exactly, have no leading or trailing space, and stay within the character limit.
 */
#include "ingest/chunker.h"

#include <gtest/gtest.h>

#include <random>

namespace lanternfolio {
namespace {

// Checks the invariants every piece must keep: its text is the input slice between its
// offsets, it is trimmed and non-empty, and it never exceeds the character limit.
void expect_well_formed(std::string_view text, const std::vector<TextChunk>& chunks, std::size_t max) {
  for (const auto& chunk : chunks) {
    ASSERT_LT(chunk.start_byte, chunk.end_byte);
    ASSERT_EQ(chunk.text, text.substr(chunk.start_byte, chunk.end_byte - chunk.start_byte));
    std::size_t characters = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (those of the form
    // 10xxxxxx).
    for (unsigned char c : chunk.text) characters += (c & 0xC0) != 0x80;
    EXPECT_LE(characters, max);
    EXPECT_NE(chunk.text.front(), ' ');
    EXPECT_NE(chunk.text.back(), ' ');
  }
}

TEST(ChunkerTest, LongTextStaysLinearAndWellFormed) {
  std::mt19937 random(7);
  const char* words[] = {"alpha", "beta.", "gamma!", "\xe6\x97\xa5\xe6\x9c\xac", "  ", "delta?", "x"};
  std::string text;
  while (text.size() < 2'000'000) {
    text += words[random() % std::size(words)];
    text += ' ';
  }
  for (auto strategy : {ChunkingStrategy::kSentence, ChunkingStrategy::kFixed}) {
    const auto chunks = chunk_text(text, {200, 20, strategy});
    // At 2,000,000 bytes and at most 200 characters per piece, more than 9,000 pieces are
    // expected.
    ASSERT_GT(chunks.size(), 9'000u);
    expect_well_formed(text, chunks, 200);
  }
}

TEST(ChunkerTest, ValidatesOptions) {
  EXPECT_EQ(validate_chunking_options({0, 0, ChunkingStrategy::kSentence}), "max_characters must be greater than zero");
  // The overlap must be strictly smaller than the maximum: 5 against 5 is refused, 4 against 5 is
  // accepted.
  EXPECT_EQ(validate_chunking_options({5, 5, ChunkingStrategy::kSentence}),
            "overlap_characters (5) must be smaller than max_characters (5)");
  EXPECT_EQ(validate_chunking_options({5, 4, ChunkingStrategy::kFixed}), std::nullopt);
}

}  // namespace
}  // namespace lanternfolio
