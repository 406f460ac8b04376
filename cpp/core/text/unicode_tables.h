// Generated Unicode property and case-mapping tables (one pinned UCD version, see
// kUnicodeVersion): the word-break property and flags used by word segmentation and
// lower-casing. The data lives in unicode_tables.cc, written by tools/gen_unicode_tables.py.
// Immutable static data; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lanternfolio::unicode {

extern const char kUnicodeVersion[];

// Word_Break property values; the order matches the generator's list.
enum class WordBreak : std::uint8_t {
  kOther,
  kCR,
  kLF,
  kNewline,
  kExtend,
  kZWJ,
  kRegionalIndicator,
  kFormat,
  kKatakana,
  kHebrewLetter,
  kALetter,
  kSingleQuote,
  kDoubleQuote,
  kMidNumLet,
  kMidLetter,
  kMidNum,
  kNumeric,
  kExtendNumLet,
  kWSegSpace,
};

inline constexpr std::uint16_t kWordBreakMask = 0x1F;
inline constexpr std::uint16_t kExtendedPictographic = 1u << 5;
// Alphabetic, or general category Nd, Nl or No: a segment holding one is a word.
inline constexpr std::uint16_t kWordCharacter = 1u << 6;
inline constexpr std::uint16_t kCased = 1u << 7;
inline constexpr std::uint16_t kCaseIgnorable = 1u << 8;
// The full lower-case mapping differs from the code point itself.
inline constexpr std::uint16_t kHasLowerMapping = 1u << 9;

// The packed properties of a code point (values above U+10FFFF get those of an unassigned one).
std::uint16_t properties(char32_t code_point);

inline WordBreak word_break(std::uint16_t props) { return static_cast<WordBreak>(props & kWordBreakMask); }

// Writes the unconditional full lower-case mapping of a code point (1 to 3 code points) into
// `out` and returns its length. Final sigma is context dependent and left to the caller.
std::size_t full_lower(char32_t code_point, char32_t out[3]);

}  // namespace lanternfolio::unicode
