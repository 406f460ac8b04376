/*
 * Checks the text tokenizer against Unicode conformance files and hand-written cases. The
 * word-boundary test turns each data line into a UTF-8 string, together with the byte offsets
 * where boundary markers fall. The lower-case test reads two kinds of line: R lines give a range
 * that must map to itself, and other lines give an explicit from : to mapping. The tokenize tests
 * cover punctuation, numbers, case mapping, Greek sigma and invalid bytes, and a randomized test
 * requires the ASCII and Unicode token paths to agree.
 */
#include "core/text/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/text/unicode_tables.h"

namespace lanternfolio {
namespace {

// The directory comes from the compile-time LF_TESTDATA_DIR macro, with the unicode subdirectory
// added.
std::string data_path(const std::string& name) {
  return std::string(LF_TESTDATA_DIR) + "/unicode/" + name;
}

// Lets tests write text as a brace list of code point numbers rather than as encoded bytes.
std::string utf8(const std::vector<char32_t>& cps) { return encode_utf8(std::u32string(cps.begin(), cps.end())); }

// With stop_at_colon, the lone ":" word ends the list and is consumed, so a second call reads the
// part after it; std::stoul throws on a word that is not hex.
std::vector<char32_t> hex_list(std::istringstream& in, bool stop_at_colon) {
  std::vector<char32_t> out;
  std::string word;
  while (in >> word) {
    if (stop_at_colon && word == ":") break;
    out.push_back(static_cast<char32_t>(std::stoul(word, nullptr, 16)));
  }
  return out;
}

TEST(WordBoundaries, EveryConformanceCase) {
  std::ifstream file(data_path("WordBreakTest-15.0.0.txt"));
  ASSERT_TRUE(file) << data_path("WordBreakTest-15.0.0.txt");
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    // When there is no '#', find returns npos and substr keeps the whole line; comment-only lines
    // become empty.
    line = line.substr(0, line.find('#'));
    std::istringstream in(line);
    std::string word;
    std::string text;
    std::vector<std::size_t> expected;
    while (in >> word) {
      if (word == "\xC3\xB7") {  // ÷ marks a boundary
        // Offsets are bytes into the UTF-8 text built so far; for example "÷ 0041 × 0042 ÷" gives
        // text "AB" and expected {0, 2}.
        expected.push_back(text.size());
      } else if (word != "\xC3\x97") {  // × marks no boundary
        text += utf8({static_cast<char32_t>(std::stoul(word, nullptr, 16))});
      }
    }
    // Blank and comment-only lines are skipped and not counted.
    if (text.empty()) continue;
    ++cases;
    EXPECT_EQ(word_boundaries(text), expected) << line;
  }
  // Keeps a truncated or wrong data file from passing with only a few checks.
  EXPECT_GT(cases, 1800);
}

TEST(LowerCase, AgreesWithReferenceForEveryAssignedCodePoint) {
  std::ifstream file(data_path("lowercase_expected.txt"));
  ASSERT_TRUE(file);
  std::string line;
  std::size_t checked = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first two characters are the line kind and a separator; the rest holds the code points.
    std::istringstream in(line.substr(2));
    if (line[0] == 'R') {
      auto range = hex_list(in, false);
      ASSERT_EQ(range.size(), 2u);
      for (char32_t cp = range[0]; cp <= range[1]; ++cp, ++checked) {
        std::string s = utf8({cp});
        // ASSERT stops at the first mismatch rather than reporting a whole range, and prints the
        // code point in hex.
        ASSERT_EQ(lower_case(s), s) << std::hex << static_cast<unsigned>(cp);
      }
    } else {
      auto from = hex_list(in, true);
      auto to = hex_list(in, false);
      ++checked;
      EXPECT_EQ(lower_case(utf8(from)), utf8(to)) << line;
    }
  }
  // Requires the reference file to cover most of the code space, not a small subset.
  EXPECT_GT(checked, 280000u);
}

TEST(LowerCase, FinalSigmaFollowsTheStandardForCasedIgnorableCharacters) {
  // U+02B0 is both Cased and Case_Ignorable; the Final_Sigma expression counts it as the
  // preceding cased letter.
  EXPECT_EQ(lower_case(utf8({0x2B0, 0x3A3})), utf8({0x2B0, 0x3C2}));
  // U+02B0 follows the sigma here and is Cased, so the sigma is not final and becomes the medial
  // form.
  EXPECT_EQ(lower_case(utf8({0x391, 0x3A3, 0x2B0})), utf8({0x3B1, 0x3C3, 0x2B0}));
}

struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
};

TEST(Tokenize, Examples) {
  const std::vector<TokenCase> cases = {
      {"Hello, HELLO hello!", {"hello", "hello", "hello"}},
      {"don't snake_case", {"don't", "snake_case"}},
      {"state-of-the-art", {"state", "of", "the", "art"}},
      {"  ,.;!? -- ___ ", {}},
      {"", {}},
      {"3.14 1,000,000 v2.0 a.b.c e.g.", {"3.14", "1,000,000", "v2.0", "a.b.c", "e.g"}},
      {"_foo bar_ __x__", {"_foo", "bar_", "__x__"}},
      {"r\xC3\xA9sum\xC3\xA9 R\xC3\x89SUM\xC3\x89", {"r\xC3\xA9sum\xC3\xA9", "r\xC3\xA9sum\xC3\xA9"}},
      // U+0130 lower-cases to two characters.
      {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},
      // Ideographs are single-character words; emoji are not words.
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ok", {"\xE4\xB8\xAD", "\xE6\x96\x87", "ok"}},
      // Superscript two (No) is a number.
      {"x \xC2\xB2", {"x", "\xC2\xB2"}},
      // Invalid bytes never form words and never break the neighbouring ones into pieces.
      {"ab\xFF" "cd \xC3", {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_words(c.text), c.tokens) << c.text;
  }
  // ΟΔΥΣΣΕΥΣ -> οδυσσευς (final sigma only at the end).
  EXPECT_EQ(tokenize_words(utf8({0x39F, 0x394, 0x3A5, 0x3A3, 0x3A3, 0x395, 0x3A5, 0x3A3})),
            std::vector<std::string>{utf8({0x3BF, 0x3B4, 0x3C5, 0x3C3, 0x3C3, 0x3B5, 0x3C5, 0x3C2})});
  // Sigma context is the segment, not the whole text: "Α Σ" gives a medial sigma.
  EXPECT_EQ(tokenize_words(utf8({0x391, ' ', 0x3A3})), (std::vector<std::string>{utf8({0x3B1}), utf8({0x3C3})}));
}

// The lambda has no captures, so the output vector travels through ctx; each view is copied into a
// string as it arrives.
std::vector<std::string> run_path(void (*path)(std::string_view, TokenVisitor, void*), std::string_view text) {
  std::vector<std::string> out;
  path(
      text, [](void* ctx, std::string_view t) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(t); }, &out);
  return out;
}

TEST(Tokenize, AsciiFastPathMatchesGeneralPath) {
  const std::string alphabet = "aZ09_:.',;\"- \t\r\n\v\f!x";
  // A fixed seed makes any failing text reproducible.
  std::mt19937 rng(7);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text;
    std::size_t length = rng() % 24;
    for (std::size_t i = 0; i < length; ++i) {
      // One character in eight is any byte from 0 to 127, which includes control characters
      // missing from the alphabet; bytes of 128 and above never occur.
      text.push_back(rng() % 8 == 0 ? static_cast<char>(rng() % 128) : alphabet[rng() % alphabet.size()]);
    }
    // ASSERT stops at the first text where the two paths differ and prints that text.
    ASSERT_EQ(run_path(detail::for_each_token_ascii, text), run_path(detail::for_each_token_unicode, text)) << text;
  }
}

}  // namespace
}  // namespace lanternfolio
