/*
 * Exercises JsonReader on whole texts, on typed reads, and through read_struct with
 * parse_json_text. Whole-text tests go through parse_whole. Step-by-step tests call begin_array,
 * then next_element before each item, then a typed read such as read_i64, read_f64 or read_string.
 * Failures are compared by their exact to_string text, which ends with a line and column. The
 * struct tests describe a three-field Pair with a JsonStructShape and fill it from a callback that
 * receives each field's index.
 */
#include "core/json/json_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/json_struct.h"

namespace lanternfolio {
namespace {

// Binary mode hands the parser the bytes exactly as stored, so files with CR bytes or invalid
// UTF-8 are judged on their real content.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// skip_value checks one complete value without keeping it, and finish runs only if that succeeds.
// finish rejects anything but whitespace after the value, which is how `1234 x` fails with
// trailing characters.
JsonStatus parse_whole(std::string_view text) {
  JsonReader reader(text);
  LF_TRY(reader.skip_value());
  return reader.finish();
}

// Every y_ file parses, every n_ file fails, i_ files either way without crashing.
TEST(JsonReaderConformance, TestSuite) {
  // The existence check reports the path and stops the test; otherwise directory_iterator would
  // throw on an absent directory.
  const std::filesystem::path dir = std::filesystem::path(LF_TESTDATA_DIR) / "JSONTestSuite/test_parsing";
  ASSERT_TRUE(std::filesystem::exists(dir)) << dir;
  int accepted = 0, rejected = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    const auto result = parse_whole(text);
    // Names with any other prefix are parsed only to show they return without crashing, and their
    // result is not checked.
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error().to_string();
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name;
      ++rejected;
    }
  }
  // The floors stop the test from passing vacuously when the data directory is empty or only
  // partly present.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 180);
}

TEST(JsonReader, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1234 x", "trailing characters at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1\n,\n 2 3]", "expected `,` or `]` at line 3 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto result = parse_whole(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
}

// Nesting is capped at exactly 128 levels: 128 brackets pass and 129 fail. 100000 unclosed
// brackets report the recursion limit rather than EOF, so depth is checked as each bracket opens.
TEST(JsonReader, DepthIsBounded) {
  std::string deep(100000, '[');
  auto result = parse_whole(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "recursion limit exceeded");
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_whole(ok).has_value());
  std::string over = std::string(129, '[') + std::string(129, ']');
  EXPECT_FALSE(parse_whole(over).has_value());
}

TEST(JsonReader, IntegersAreExact) {
  // next_element returns a result holding whether another item follows, so it is dereferenced
  // before use. The extremes of both integer types read exactly, and the integer `-0` reads as an
  // unsigned 0.
  JsonReader a("[-9223372036854775808, 9223372036854775807, 18446744073709551615, -0]");
  ASSERT_TRUE(a.begin_array());
  ASSERT_TRUE(*a.next_element());
  EXPECT_EQ(*a.read_i64(), INT64_MIN);
  ASSERT_TRUE(*a.next_element());
  EXPECT_EQ(*a.read_i64(), INT64_MAX);
  ASSERT_TRUE(*a.next_element());
  EXPECT_EQ(*a.read_u64(), UINT64_MAX);
  ASSERT_TRUE(*a.next_element());
  EXPECT_EQ(*a.read_u64(), 0u);
  EXPECT_FALSE(*a.next_element());

  struct Case {
    std::string_view text;
    bool is_unsigned;
    std::string_view message;
  };
  // Out-of-range integers quote the literal and name the wanted type, and any other kind is an
  // invalid type. The column falls just past the whole rejected value, so `[1]` reports column 3
  // and `-1` column 2.
  const Case failures[] = {
      {"9223372036854775808", false, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", false, "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"18446744073709551616", true, "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"-1", true, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", false, "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"1e3", true, "invalid type: floating point `1e3`, expected u64 at line 1 column 3"},
      {"\"5\"", false, "invalid type: string \"5\", expected i64 at line 1 column 3"},
      {"true", false, "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"null", true, "invalid type: null, expected u64 at line 1 column 4"},
      {"[1]", false, "invalid type: sequence, expected i64 at line 1 column 3"},
      {"{}", true, "invalid type: map, expected u64 at line 1 column 2"},
  };
  for (const auto& c : failures) {
    JsonReader reader(c.text);
    JsonError error = c.is_unsigned ? reader.read_u64().error() : reader.read_i64().error();
    EXPECT_EQ(error.to_string(), c.message) << c.text;
  }
}

TEST(JsonReader, FloatsRoundTripExactly) {
  // std::strtod is the reference. `1e-320` and `5e-324` are subnormal, and the 24-digit integer
  // lies beyond 64-bit range, so it must come back as the nearest double.
  const char* texts[] = {"0.1", "1e-320", "-0.0", "2", "1.7976931348623157e308", "5e-324", "123456789012345678901234"};
  for (const char* text : texts) {
    JsonReader reader(text);
    auto value = reader.read_f64();
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, std::strtod(text, nullptr)) << text;
  }
  // Overflow past the largest double is an error, but underflow below the smallest subnormal
  // rounds to 0.0 without one.
  JsonReader huge("1e400");
  EXPECT_EQ(huge.read_f64().error().to_string(), "number out of range at line 1 column 5");
  JsonReader tiny("1e-400");
  EXPECT_EQ(*tiny.read_f64(), 0.0);
}

TEST(JsonReader, StringsUnescape) {
  // The raw string keeps backslashes for the reader. The surrogate pair joins into one four-byte
  // UTF-8 sequence, and the literal ö already in the source passes through as its own UTF-8 bytes.
  JsonReader reader(R"(["plain", "a\"b\\c\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "h\u00e9llo wörld"])");
  ASSERT_TRUE(reader.begin_array());
  std::vector<std::string> out;
  while (*reader.next_element()) out.push_back(*reader.read_string());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "plain");
  EXPECT_EQ(out[1], "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(out[2], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(out[3], "h\xC3\xA9llo w\xC3\xB6rld");

  // 0xC3 opens a two-byte UTF-8 sequence but 0x28 is not a continuation byte, so the raw text is
  // rejected even without escapes.
  JsonReader bad_utf8("\"\xC3\x28\"");
  EXPECT_EQ(bad_utf8.read_string().error().message, "invalid unicode code point");
}

// Defaults stay visible when a field is absent: extra keeps -1 when the input omits it.
struct Pair {
  std::string name;
  std::int64_t count = 0;
  std::int64_t extra = -1;
};

JsonResult<Pair> read_pair(JsonReader& reader) {
  // Built once. Field indices follow this name order, and the tests accept inputs giving only name
  // and count, so extra may be left out.
  static const JsonStructShape<3> shape{"Pair", {"name", "count", "extra"}, 2};
  Pair pair;
  // read_struct calls back with the index of each known field it meets, in object or array form;
  // unknown object keys never reach the callback.
  auto status = read_struct(reader, shape, [&](std::size_t field) -> JsonStatus {
    if (field == 0) {
      LF_ASSIGN_OR_RETURN(auto v, reader.read_string());
      pair.name = v;
    } else {
      LF_ASSIGN_OR_RETURN(auto v, reader.read_i64());
      (field == 1 ? pair.count : pair.extra) = v;
    }
    return {};
  });
  LF_TRY(status);
  return pair;
}

TEST(JsonStruct, ObjectAndPositionalForms) {
  // Keys may come in any order and an unknown key's nested value is skipped. In array form values
  // are taken by position, so a third element fills extra.
  auto a = parse_json_text(R"({"count": 3, "ignored": {"x": [1, null]}, "name": "n"})", read_pair);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->count, 3);
  EXPECT_EQ(a->extra, -1);
  auto b = parse_json_text(R"(["n", 3])", read_pair);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->count, 3);
  auto c = parse_json_text(R"(["n", 3, 4])", read_pair);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->extra, 4);
}

TEST(JsonStruct, FailuresNameTheFieldAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The missing field is reported at the closing brace, column 13. A trailing comma inside the
  // skipped `zzz` value is still an error, so skipped values are fully validated.
  const Case cases[] = {
      {R"({"name": "n"})", "missing field `count` at line 1 column 13"},
      {R"({"name": "n", "count": 1, "name": "m"})", "duplicate field `name` at line 1 column 33"},
      {R"(["n"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
      {R"(["n", 1, 2, 3])", "invalid length 4, expected struct Pair with 3 elements at line 1 column 14"},
      {R"("n")", "invalid type: string \"n\", expected struct Pair at line 1 column 3"},
      {R"({"name": 5, "count": 1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "n", "count": 1, "zzz": [1,]})", "trailing comma at line 1 column 37"},
      {"{\"name\": \"n\",\n \"count\": 1} x", "trailing characters at line 2 column 14"},
  };
  for (const auto& c : cases) {
    auto result = parse_json_text(c.text, read_pair);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace lanternfolio

namespace lanternfolio {
namespace {

// Short decimal numbers take an exact fast path; every number must read exactly as
// std::from_chars reads it, whatever its digit count, exponent or sign.
TEST(JsonNumberTest, ReadsExactlyLikeFromChars) {
  // The fixed seed keeps the 20000 generated texts the same on every run. The fixed list adds
  // signed zeros, 2^53 + 1 (which a double cannot hold), and both ends of the double range.
  std::mt19937_64 random(42);
  std::vector<std::string> texts = {"0", "-0", "-0.0", "0.1", "9007199254740993", "9007199254740992.5",
                                    "1e22", "1e23", "123456789012345678901234567890", "0.000000000000000000001",
                                    "4.9406564584124654e-324", "1.7976931348623157e308", "-2.5", "7.0"};
  for (int i = 0; i < 20000; ++i) {
    // random() >> 11 leaves 53 bits, which fit a double's significand exactly. The scale runs from
    // 2^-90 to 2^29, giving values from about 8e-28 to about 5e24.
    const double value = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 90);
    char buffer[64];
    const int precision = 1 + static_cast<int>(random() % 19);
    // Precision 1 to 19 in %f or %g notation yields short texts for the fast path and long ones
    // that must round correctly. A third of the values are negated.
    std::snprintf(buffer, sizeof buffer, random() % 2 ? "%.*f" : "%.*g", precision, random() % 3 ? value : -value);
    texts.emplace_back(buffer);
  }
  for (const std::string& text : texts) {
    JsonReader reader(text);
    auto parsed = reader.read_f64();
    ASSERT_TRUE(parsed.has_value()) << text;
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    // Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*parsed), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

}  // namespace
}  // namespace lanternfolio
