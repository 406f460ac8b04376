/*
 * Checks the writer side: append_json_double's shortest text that reads back to the same bits,
 * append_json_string's escaping, and JsonWriter's compact and pretty layouts built from one
 * sequence of calls.
 */
#include "core/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/json/json_reader.h"

namespace lanternfolio {
namespace {

std::string format_double(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

// The cases pin where the layout switches. 1e15 is written out in full but 1e16 uses an exponent,
// and -2.5e-5 stays plain while -2.5e-6 and 1e-7 do not.
TEST(JsonWriter, DoublesUseShortestRoundTripText) {
  const std::pair<double, std::string_view> cases[] = {
      {0.1, "0.1"},       {2.0, "2.0"},          {-0.0, "-0.0"},     {0.0, "0.0"},
      {1e20, "1e20"},     {1.5e20, "1.5e20"},    {1e16, "1e16"},     {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"},     {0.0001, "0.0001"},    {123.456, "123.456"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {-2.5e-5, "-0.000025"}, {-2.5e-6, "-2.5e-6"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text);

  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double value;
    // Random bit patterns reach subnormals and every exponent. Infinities and NaNs are skipped,
    // and memcmp checks that the value read back matches bit for bit.
    const std::uint64_t bits = rng();
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = format_double(value);
    JsonReader reader(text);
    auto back = reader.read_f64();
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::memcmp(&*back, &value, sizeof value), 0) << text;
  }
}

TEST(JsonWriter, EscapesStrings) {
  std::string out;
  append_json_string(out, std::string_view("q\"b\\n\n\x01\x1f\x7f\xC3\xA9\t\b\f\r", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\u0001\\u001f\x7f\xC3\xA9\\t\\b\\f\\r\"");
}

TEST(JsonWriter, CompactAndPrettyForms) {
  auto build = [](JsonWriter& w) {
    w.begin_object();
    w.key("format_version");
    w.u64_value(3);
    w.key("name");
    w.string_value("x");
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.i64_value(-1);
    w.bool_value(true);
    w.null_value();
    w.end_array();
    w.key("checksums");
    w.begin_object();
    w.key("algorithm");
    w.string_value("sha256");
    w.end_object();
    w.key("nan");
    // A NaN has no JSON form and is written as null.
    w.f64_value(std::numeric_limits<double>::quiet_NaN());
    w.end_object();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.text(),
            R"({"format_version":3,"name":"x","empty":{},"list":[-1,true,null],"checksums":{"algorithm":"sha256"},"nan":null})");
  // The pretty form indents two spaces per level, puts a space after each colon, and keeps an
  // empty object as {} on one line.
  JsonWriter pretty(JsonStyle::kPretty);
  build(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n  \"format_version\": 3,\n  \"name\": \"x\",\n  \"empty\": {},\n  \"list\": [\n    -1,\n    true,\n"
            "    null\n  ],\n  \"checksums\": {\n    \"algorithm\": \"sha256\"\n  },\n  \"nan\": null\n}");
}

}  // namespace
}  // namespace lanternfolio
