/*
 * Splits text into lower-cased word tokens, reports word boundaries and lower-cases whole strings.
 * Pure-ASCII text goes through a table-driven scanner; any other text is decoded into code points
 * with property bits and byte offsets, cut into segments by the Unicode word-break rules in
 * segment, and each segment holding a word character is lowered by lower_range with full case
 * mapping and final sigma. word_boundaries and lower_case reuse the same decode, segment and
 * lower_range steps. Each token reaches the visitor from a buffer that is overwritten for the next
 * token, so a visitor that keeps tokens copies them, as tokenize_words does.
 */
#include "core/text/tokenizer.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include "core/base/utf8.h"
#include "core/text/unicode_tables.h"

namespace lanternfolio {
namespace {

using unicode::WordBreak;

constexpr char32_t kCapitalSigma = 0x3A3;

// Decoded text: code points, their packed properties and the byte offset where each starts
// (offsets has one extra entry: the text size).
struct Decoded {
  std::vector<char32_t> code_points;
  std::vector<std::uint16_t> props;
  std::vector<std::size_t> offsets;
};

// Clears the output first so one Decoded can be reused; the extra final offset lets offsets[end]
// give the byte end of a segment that reaches the last code point.
void decode(std::string_view text, Decoded& out) {
  out.code_points.clear();
  out.props.clear();
  out.offsets.clear();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    const char32_t cp = decode_utf8(text, i, length);
    out.code_points.push_back(cp);
    out.props.push_back(unicode::properties(cp));
    out.offsets.push_back(i);
    i += length;
  }
  out.offsets.push_back(text.size());
}

// Line-break classes force a break on both sides, except that CR followed by LF stays together.
bool is_newline(WordBreak w) { return w == WordBreak::kCR || w == WordBreak::kLF || w == WordBreak::kNewline; }
bool is_ignorable(WordBreak w) { return w == WordBreak::kExtend || w == WordBreak::kFormat || w == WordBreak::kZWJ; }
bool is_ahletter(WordBreak w) { return w == WordBreak::kALetter || w == WordBreak::kHebrewLetter; }
bool is_mid_num_let_q(WordBreak w) { return w == WordBreak::kMidNumLet || w == WordBreak::kSingleQuote; }

// Appends the lower-case form of code points [begin, end) of `d` to `out`, with Final_Sigma
// decided within that range.
void lower_range(const Decoded& d, std::size_t begin, std::size_t end, std::string& out) {
  for (std::size_t k = begin; k < end; ++k) {
    char32_t cp = d.code_points[k];
    // ASCII code points are lowered directly, without the property lookup.
    if (cp < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(cp)));
      continue;
    }
    if ((d.props[k] & unicode::kHasLowerMapping) == 0) {
      // Includes U+FFFD standing for an invalid input byte, so output is always valid UTF-8.
      append_utf8(out, cp);
      continue;
    }
    // Sigma becomes 0x3C2 only when, skipping case-ignorable code points, a cased one comes before
    // it and none comes after, all within [begin, end); in "ΟΔΟΣ" the last letter gets 0x3C2,
    // while "ΣΑ" keeps 0x3C3 because nothing cased precedes it.
    if (cp == kCapitalSigma) {
      bool preceded = false;
      for (std::size_t j = k; j > begin; --j) {
        std::uint16_t p = d.props[j - 1];
        if (p & unicode::kCased) {
          preceded = true;
          break;
        }
        if (!(p & unicode::kCaseIgnorable)) break;
      }
      bool followed = false;
      if (preceded) {
        for (std::size_t j = k + 1; j < end; ++j) {
          std::uint16_t p = d.props[j];
          if (p & unicode::kCased) {
            followed = true;
            break;
          }
          if (!(p & unicode::kCaseIgnorable)) break;
        }
      }
      append_utf8(out, preceded && !followed ? char32_t{0x3C2} : char32_t{0x3C3});
      continue;
    }
    char32_t mapped[3];
    std::size_t count = unicode::full_lower(cp, mapped);
    for (std::size_t m = 0; m < count; ++m) append_utf8(out, mapped[m]);
  }
}

// Calls on_segment(begin, end) (code point indices) for every word segment of `d`.
template <typename OnSegment>
void segment(const Decoded& d, OnSegment&& on_segment) {
  const std::size_t n = d.code_points.size();
  // Empty text reports no segment, so word_boundaries returns an empty vector for it.
  if (n == 0) return;
  auto wb = [&](std::size_t i) { return unicode::word_break(d.props[i]); };
  // The effective left neighbour of position i: Extend/Format/ZWJ attached to a preceding
  // character (not a line break) are skipped.
  auto effective_prev = [&](std::size_t i) -> std::size_t {
    // Stops at position 0, or at an ignorable whose predecessor is a line break, because such a
    // character starts its own position.
    std::size_t j = i - 1;
    while (j > 0 && is_ignorable(wb(j)) && !is_newline(wb(j - 1))) --j;
    return j;
  };
  auto effective_next = [&](std::size_t i) -> std::size_t {
    std::size_t k = i + 1;
    while (k < n && is_ignorable(wb(k))) ++k;
    return k;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Number of consecutive Regional_Indicator heads ending at the most recent head.
  std::size_t ri_run = wb(0) == WordBreak::kRegionalIndicator ? 1 : 0;
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const WordBreak a = wb(i - 1);
    const WordBreak c = wb(i);
    // An Extend, Format or ZWJ right after anything but a line break belongs to the previous
    // character and never starts a new position.
    bool attached = is_ignorable(c) && !is_newline(a);
    bool brk;
    if (a == WordBreak::kCR && c == WordBreak::kLF) {
      brk = false;
    } else if (is_newline(a) || is_newline(c)) {
      brk = true;
    } else if (a == WordBreak::kZWJ && (d.props[i] & unicode::kExtendedPictographic)) {
      brk = false;
    } else if (a == WordBreak::kWSegSpace && c == WordBreak::kWSegSpace) {
      brk = false;
    } else if (is_ignorable(c)) {
      brk = false;
    } else {
      // The rules below look through attached ignorables: p and pp are the first and second
      // effective characters before i, nx the first after it, with kOther used past either end.
      const std::size_t p = effective_prev(i);
      const WordBreak pw = wb(p);
      const std::size_t pp = p > 0 ? effective_prev(p) : kNone;
      const WordBreak ppw = pp == kNone ? WordBreak::kOther : wb(pp);
      const std::size_t nx = effective_next(i);
      const WordBreak nw = nx < n ? wb(nx) : WordBreak::kOther;
      if (is_ahletter(pw) && is_ahletter(c)) {
        brk = false;  // WB5
      } else if (is_ahletter(pw) && (c == WordBreak::kMidLetter || is_mid_num_let_q(c)) && is_ahletter(nw)) {
        brk = false;  // WB6
      } else if ((pw == WordBreak::kMidLetter || is_mid_num_let_q(pw)) && is_ahletter(c) && is_ahletter(ppw)) {
        brk = false;  // WB7
      } else if (pw == WordBreak::kHebrewLetter && c == WordBreak::kSingleQuote) {
        brk = false;  // WB7a
      } else if (pw == WordBreak::kHebrewLetter && c == WordBreak::kDoubleQuote && nw == WordBreak::kHebrewLetter) {
        brk = false;  // WB7b
      } else if (pw == WordBreak::kDoubleQuote && c == WordBreak::kHebrewLetter && ppw == WordBreak::kHebrewLetter) {
        brk = false;  // WB7c
      } else if ((pw == WordBreak::kNumeric || is_ahletter(pw)) && c == WordBreak::kNumeric) {
        brk = false;  // WB8, WB9
      } else if (pw == WordBreak::kNumeric && is_ahletter(c)) {
        brk = false;  // WB10
      } else if ((pw == WordBreak::kMidNum || is_mid_num_let_q(pw)) && c == WordBreak::kNumeric &&
                 ppw == WordBreak::kNumeric) {
        brk = false;  // WB11
      } else if (pw == WordBreak::kNumeric && (c == WordBreak::kMidNum || is_mid_num_let_q(c)) &&
                 nw == WordBreak::kNumeric) {
        brk = false;  // WB12
      } else if (pw == WordBreak::kKatakana && c == WordBreak::kKatakana) {
        brk = false;  // WB13
      } else if ((is_ahletter(pw) || pw == WordBreak::kNumeric || pw == WordBreak::kKatakana ||
                  pw == WordBreak::kExtendNumLet) &&
                 c == WordBreak::kExtendNumLet) {
        brk = false;  // WB13a
      } else if (pw == WordBreak::kExtendNumLet &&
                 (is_ahletter(c) || c == WordBreak::kNumeric || c == WordBreak::kKatakana)) {
        brk = false;  // WB13b
      } else if (pw == WordBreak::kRegionalIndicator && c == WordBreak::kRegionalIndicator) {
        // ri_run still counts heads only up to i-1 here. For three indicators in a row, at i=1
        // ri_run is 1 so no break falls; it then becomes 2, and at i=2 a break falls, giving a
        // pair and a single.
        brk = ri_run % 2 == 0;  // WB15, WB16: pair up regional indicators
      } else {
        brk = true;  // WB999
      }
    }
    // Attached ignorables leave the count alone, so an indicator followed by an Extend still pairs
    // with the next indicator.
    if (!attached) {
      // i is a head character: it starts a new effective position.
      ri_run = c == WordBreak::kRegionalIndicator ? ri_run + 1 : 0;
    }
    if (brk) {
      on_segment(start, i);
      start = i;
    }
  }
  // The last segment always ends at n, so the segments cover every code point with no gaps.
  on_segment(start, n);
}

enum AsciiClass : std::uint8_t { kOtherA, kLetter, kDigit, kUnderscore, kMidLetterA, kMidNumLetA, kMidNumA };

// Entries not set here stay 0, which is kOtherA, so those bytes separate tokens.
constexpr auto kAsciiClasses = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['_'] = kUnderscore;
  t[':'] = kMidLetterA;
  t['.'] = kMidNumLetA;
  t['\''] = kMidNumLetA;
  t[','] = kMidNumA;
  t[';'] = kMidNumA;
  return t;
}();

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

namespace detail {

void for_each_token_ascii(std::string_view text, TokenVisitor visit, void* context) {
  const std::size_t n = text.size();
  // The mask keeps the index inside the 128-entry table even for a byte of 0x80 or more.
  auto cls = [&](std::size_t i) { return kAsciiClasses[static_cast<unsigned char>(text[i]) & 0x7F]; };
  std::string lowered;
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = cls(i);
    // Only a letter, digit or underscore can start a token; any other byte is skipped.
    if (c != kLetter && c != kDigit && c != kUnderscore) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool has_word_char = false;
    for (;;) {
      while (i < n) {
        c = cls(i);
        if (c != kLetter && c != kDigit && c != kUnderscore) break;
        has_word_char |= c != kUnderscore;
        ++i;
      }
      // Joining needs a character after the middle one; when there is none the token ends.
      if (i + 1 >= n) break;
      std::uint8_t last = cls(i - 1), mid = cls(i), next = cls(i + 1);
      // A ':', '.' or '\'' between letters, or a ',', ';', '.' or '\'' between digits, continues
      // the token: "it's" and "3.14" stay whole, while "a.1" splits into "a" and "1".
      bool joins = (last == kLetter && next == kLetter && (mid == kMidLetterA || mid == kMidNumLetA)) ||
                   (last == kDigit && next == kDigit && (mid == kMidNumA || mid == kMidNumLetA));
      if (!joins) break;
      // Steps over the joining character so the inner loop reads the next run.
      i += 1;
    }
    if (has_word_char) {
      lowered.assign(text.substr(start, i - start));
      for (char& ch : lowered) ch = ascii_lower(ch);
      visit(context, lowered);
    }
  }
}

// A segment is emitted only if at least one of its code points has the word-character property,
// and its final sigma is judged within that segment alone.
void for_each_token_unicode(std::string_view text, TokenVisitor visit, void* context) {
  Decoded d;
  decode(text, d);
  std::string lowered;
  segment(d, [&](std::size_t begin, std::size_t end) {
    bool word = false;
    for (std::size_t k = begin; k < end && !word; ++k) word = (d.props[k] & unicode::kWordCharacter) != 0;
    if (!word) return;
    lowered.clear();
    lower_range(d, begin, end, lowered);
    if (!lowered.empty()) visit(context, lowered);
  });
}

}  // namespace detail

void for_each_token(std::string_view text, TokenVisitor visit, void* context) {
  // Any byte of 0x80 or more sends the whole text to the Unicode path.
  if (is_ascii(text)) {
    detail::for_each_token_ascii(text, visit, context);
  } else {
    detail::for_each_token_unicode(text, visit, context);
  }
}

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

// Returns the byte offset where the first segment starts and then the offset where each segment
// ends; for "ab cd" that is 0, 2, 3, 5.
std::vector<std::size_t> word_boundaries(std::string_view text) {
  Decoded d;
  decode(text, d);
  std::vector<std::size_t> out;
  segment(d, [&](std::size_t begin, std::size_t end) {
    if (out.empty()) out.push_back(d.offsets[begin]);
    out.push_back(d.offsets[end]);
  });
  return out;
}

// Final sigma is judged over the whole text here, unlike in tokens, where only the token's own
// code points count.
std::string lower_case(std::string_view text) {
  Decoded d;
  decode(text, d);
  std::string out;
  lower_range(d, 0, d.code_points.size(), out);
  return out;
}

}  // namespace lanternfolio
