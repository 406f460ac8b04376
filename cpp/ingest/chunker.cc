/*
 * Splits UTF-8 text into chunks of at most max_characters code points, each trimmed of white space
 * and reported with its byte range in the input. The text is decoded once into code points plus
 * the byte offset of each. A window then slides over these: in sentence mode it is cut back to the
 * last sentence end, or else the last white space, past the overlap zone. Each next window starts
 * overlap_characters before the previous end. validate_chunking_options states the option rules
 * that chunk_text relies on for sensible progress.
 */
#include "ingest/chunker.h"

#include <algorithm>
#include <charconv>

#include "core/base/utf8.h"

namespace lanternfolio {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_sentence_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

// Twenty-four bytes hold any 64-bit size_t in decimal (at most 20 digits), so the error code is
// not checked.
std::string to_decimal(std::size_t v) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace

// Case-insensitive through ascii_lower: "Sentence" and "FIXED" are accepted, anything else gives
// nullopt.
std::optional<ChunkingStrategy> parse_chunking_strategy(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "sentence") return ChunkingStrategy::kSentence;
  if (lower == "fixed") return ChunkingStrategy::kFixed;
  return std::nullopt;
}

// Returns a message on invalid options and nullopt when they are usable. For example, max 100 with
// overlap 100 is rejected.
std::optional<std::string> validate_chunking_options(const ChunkingOptions& options) {
  if (options.max_characters == 0) return std::string("max_characters must be greater than zero");
  if (options.overlap_characters >= options.max_characters) {
    return "overlap_characters (" + to_decimal(options.overlap_characters) + ") must be smaller than max_characters (" +
           to_decimal(options.max_characters) + ")";
  }
  return std::nullopt;
}

std::vector<TextChunk> chunk_text(std::string_view text, const ChunkingOptions& options) {
  std::vector<TextChunk> chunks;
  // Character start offsets B[0..n] and the code points, decoded once.
  std::vector<std::size_t> starts;
  std::vector<char32_t> chars;
  // Each code point takes at least one byte, so text.size() bounds both vectors.
  starts.reserve(text.size() + 1);
  chars.reserve(text.size());
  bool only_space = true;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width;
    const char32_t c = decode_utf8(text, i, width);
    starts.push_back(i);
    chars.push_back(c);
    if (only_space && !is_white_space(c)) only_space = false;
    i += width;
  }
  // Empty or all-white-space text yields no chunks, so from here on n is at least 1.
  if (only_space) return chunks;
  const std::size_t n = chars.size();
  // Sentinel entry: starts[n] is the end of the text, so starts[hi] is valid when hi == n.
  starts.push_back(text.size());

  const std::size_t max = options.max_characters;
  const std::size_t overlap = options.overlap_characters;
  std::size_t start = 0;
  while (true) {
    std::size_t end = std::min(n, start + std::min(max, n));
    if (options.strategy == ChunkingStrategy::kSentence && end != n) {
      std::size_t sentence_break = 0, space_break = 0;
      // Positions at or before start + overlap are never chosen; the window runs to end - 1.
      const std::size_t first = std::min(end, start + overlap);
      // The latest break in the window wins. A terminator counts only when white space follows it
      // or it ends the window, so "3.5" does not split.
      for (std::size_t pos = first; pos < end; ++pos) {
        const std::size_t p = pos + 1;
        const char32_t c = chars[pos];
        if (is_white_space(c)) {
          space_break = p;
        } else if (is_sentence_terminator(c) && (pos + 1 == end || is_white_space(chars[pos + 1]))) {
          sentence_break = p;
        }
      }
      // A sentence end is preferred over white space. For example, with a window "Hi. Yo there"
      // the cut falls after "Hi.". With no break at all, the cut is a hard one at max.
      if (sentence_break != 0) {
        end = sentence_break;
      } else if (space_break != 0) {
        end = space_break;
      }
    }
    // Trimming can leave nothing, and then that window adds no chunk.
    std::size_t lo = start, hi = end;
    while (lo < hi && is_white_space(chars[lo])) ++lo;
    while (hi > lo && is_white_space(chars[hi - 1])) --hi;
    if (lo < hi) {
      chunks.push_back(TextChunk{std::string(text.substr(starts[lo], starts[hi] - starts[lo])), starts[lo], starts[hi]});
    }
    if (end == n) break;
    // Example with fixed mode, max 10, overlap 3 and n 25: the windows are [0,10), [7,17), [14,24)
    // and [21,25). The start + 1 floor keeps the loop moving forward.
    const std::size_t back = end > overlap ? end - overlap : 0;
    start = std::max(start + 1, back);
    if (start >= n) break;
  }
  return chunks;
}

}  // namespace lanternfolio
