/*
 * Tests the UTF-8 helpers. utf8_error names the first bad sequence and its byte index; append_utf8
 * and decode_utf8 round-trip every scalar value; malformed input decodes as one
 * kReplacementCharacter per byte; is_valid_utf8 agrees with the decoder on random bytes; and
 * ascii_lower changes only ASCII capitals.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace lanternfolio {
namespace {

TEST(Utf8Test, DescribesTheFirstFault) {
  EXPECT_EQ(utf8_error("plain \xc3\xa9"), std::nullopt);
  // A bad sequence in mid-string reports how many bytes it spans; one cut off by the end of input
  // is reported as incomplete instead.
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error("\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(utf8_error("x\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  // The surrogate and the overlong form are both rejected at the second byte, so the bad sequence
  // is one byte long.
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(utf8_error("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
}

// Every scalar value encodes to the bytes the standard gives and decodes back whole; the
// validator and the decoder agree on the encoding.
TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogate code points are not scalar values and are not expected to encode.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(bytes, cp);
    // The encoded length steps up at 0x80, 0x800 and 0x10000.
    ASSERT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u) << static_cast<std::uint32_t>(cp);
    std::size_t length = 0;
    // decode_utf8 sets length to the number of bytes it consumed from the given index.
    ASSERT_EQ(decode_utf8(bytes, 0, length), cp) << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(length, bytes.size()) << static_cast<std::uint32_t>(cp);
    ASSERT_TRUE(is_valid_utf8(bytes)) << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(encode_utf8(U"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Utf8Test, MalformedBytesDecodeAsOneReplacementCharacter) {
  const struct {
    const char* name;
    std::string_view bytes;
  } cases[] = {
      {"lone continuation", "\x80"},
      {"overlong two-byte", "\xc0\x80"},
      {"overlong three-byte", "\xe0\x80\x80"},
      {"surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"lead byte F5", "\xf5\x80\x80\x80"},
      {"truncated at the end", "\xe2\x82"},
      {"interrupted by ASCII", "\xe2\x82x"},
  };
  for (const auto& c : cases) {
    std::size_t length = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, length), kReplacementCharacter) << c.name;
    // Even a truncated or interrupted multi-byte sequence consumes one byte only, so decoding
    // resumes at the next byte.
    EXPECT_EQ(length, 1u) << c.name;
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.name;
  }
}

// Random byte strings: the validator accepts exactly the strings the decoder walks without a
// replacement for a malformed byte.
TEST(Utf8Test, ValidatorAgreesWithDecoderOnRandomBytes) {
  std::mt19937 random(7);
  const unsigned char interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2,
                                       0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int round = 0; round < 20000; ++round) {
    // Strings of 0 to 5 bytes, drawn with replacement from the values above.
    std::string bytes(random() % 6, '\0');
    for (char& b : bytes) b = static_cast<char>(interesting[random() % std::size(interesting)]);
    bool malformed = false;
    for (std::size_t i = 0; i < bytes.size();) {
      std::size_t length = 0;
      const char32_t cp = decode_utf8(bytes, i, length);
      // A replacement that is literally the encoded replacement character in the input is valid
      // text, not a fault, so those three bytes at i are checked.
      if (cp == kReplacementCharacter && bytes.compare(i, 3, "\xef\xbf\xbd") != 0) malformed = true;
      i += length;
    }
    ASSERT_EQ(is_valid_utf8(bytes), !malformed) << testing::PrintToString(bytes);
  }
}

TEST(AsciiLowerTest, MapsOnlyAsciiCapitals) {
  // The characters '@', '[', '`' and '{' border the letter ranges and must stay unchanged, as must
  // the non-ASCII bytes.
  EXPECT_EQ(ascii_lower("AZaz09_-@[`{ \xc3\x89"), "azaz09_-@[`{ \xc3\x89");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xc3'), '\xc3');
}

}  // namespace
}  // namespace lanternfolio
