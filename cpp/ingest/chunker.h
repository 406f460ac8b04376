// The text chunker: splits text into overlapping pieces of at most max_characters code
// points, cut after a sentence end or white space ("sentence") or at the limit ("fixed").
// Offsets are UTF-8 byte offsets into the input. Pure function of its arguments; linear in the
// text length. Depends on base only (UTF-8 decoding, ASCII case folding).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternfolio {

enum class ChunkingStrategy { kFixed, kSentence };

struct ChunkingOptions {
  std::size_t max_characters = 0;
  std::size_t overlap_characters = 0;
  ChunkingStrategy strategy = ChunkingStrategy::kSentence;
};

struct TextChunk {
  std::string text;
  std::size_t start_byte = 0;
  std::size_t end_byte = 0;
  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

// "sentence" or "fixed", ASCII case-insensitive.
std::optional<ChunkingStrategy> parse_chunking_strategy(std::string_view text);

// The message of the first option fault ("max_characters must be greater than zero" or
// "overlap_characters ({}) must be smaller than max_characters ({})"), or nothing.
std::optional<std::string> validate_chunking_options(const ChunkingOptions& options);

// Requires validated options and valid UTF-8 text.
std::vector<TextChunk> chunk_text(std::string_view text, const ChunkingOptions& options);

}  // namespace lanternfolio
