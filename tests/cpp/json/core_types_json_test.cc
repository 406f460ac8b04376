/*
 * Exercises JSON reading and writing for vector metrics, vector encodings, metadata values and
 * metadata maps. Enum variants are accepted as a bare string or as a one-key object whose value is
 * null. Metadata values must be one-key objects naming their kind. Every refusal produces an exact
 * message with a line and column, and maps survive a write-then-parse round trip.
 */
#include "core/json/core_types_json.h"

#include <gtest/gtest.h>

namespace lanternfolio {
namespace {

TEST(CoreTypesJson, MetricAndEncodingForms) {
  EXPECT_EQ(*parse_vector_metric_json("\"Cosine\""), VectorMetric::kCosine);
  // Surrounding whitespace and the object form with a null value are both accepted.
  EXPECT_EQ(*parse_vector_metric_json(" {\"DotProduct\": null} "), VectorMetric::kDotProduct);
  EXPECT_EQ(*parse_vector_encoding_json("\"I8ScalarQuantized\""), VectorEncoding::kI8ScalarQuantized);
  EXPECT_EQ(*parse_vector_encoding_json("{\"BinaryQuantized\":null}"), VectorEncoding::kBinaryQuantized);
  // Variant names are case-sensitive.
  EXPECT_EQ(parse_vector_metric_json("\"cosine\"").error().to_string(),
            "unknown variant `cosine`, expected one of `DotProduct`, `Cosine` at line 1 column 8");
  EXPECT_EQ(parse_vector_encoding_json("\"i8\"").error().to_string(),
            "unknown variant `i8`, expected one of `F32`, `F16`, `BF16`, `I8ScalarQuantized`, `BinaryQuantized` at "
            "line 1 column 4");
  // In the object form the value must be null; any other value is refused as not a unit variant.
  EXPECT_EQ(parse_vector_metric_json("{\"Cosine\": 1}").error().to_string(),
            "invalid type: integer `1`, expected unit variant at line 1 column 12");
  EXPECT_EQ(parse_vector_metric_json("3").error().to_string(),
            "invalid type: integer `3`, expected enum VectorMetric at line 1 column 1");
  JsonWriter writer;
  write_vector_encoding(writer, VectorEncoding::kI8ScalarQuantized);
  EXPECT_EQ(writer.text(), "\"I8ScalarQuantized\"");
}

TEST(CoreTypesJson, MetadataValues) {
  EXPECT_EQ(*parse_metadata_value_json(R"({"String": "x"})"), MetadataValue(std::string("x")));
  EXPECT_EQ(*parse_metadata_value_json(R"({"Integer": -5})"), MetadataValue(std::int64_t{-5}));
  // An integer literal is accepted for Float and stored as a double.
  const auto f = *parse_metadata_value_json(R"({"Float": 2})");
  ASSERT_EQ(metadata_kind(f), MetadataKind::kFloat);
  EXPECT_EQ(std::get<double>(f), 2.0);
  EXPECT_EQ(*parse_metadata_value_json(R"({"Boolean": true})"), MetadataValue(true));
  EXPECT_EQ(*parse_metadata_value_json(R"({"TimestampMillis": 5})"), MetadataValue(TimestampMillis{5}));

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case failures[] = {
      {R"({"Integer": 1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 15"},
      {R"({"TimestampMillis": 1e3})", "invalid type: floating point `1e3`, expected i64 at line 1 column 23"},
      {R"({"Integer": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {R"("Integer")", "invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {R"({"Date": 1})",
       "unknown variant `Date`, expected one of `String`, `Integer`, `Float`, `Boolean`, `TimestampMillis` at line 1 "
       "column 8"},
      {R"({"Boolean": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"String": "a", "Integer": 1})", "invalid type: map, expected enum MetadataValue at line 1 column 26"},
      {R"(5)", "invalid type: integer `5`, expected enum MetadataValue at line 1 column 1"},
  };
  for (const auto& c : failures) {
    auto result = parse_metadata_value_json(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
}

TEST(CoreTypesJson, MetadataMapKeepsLaterDuplicateAndRoundTrips) {
  // With a duplicated key the later value wins, and the writer emits keys in ascending order
  // regardless of input order.
  auto map = parse_metadata_map_json(R"({"b": {"Integer": 1}, "a": {"String": "x"}, "b": {"Boolean": false}})");
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("b"), MetadataValue(false));
  JsonWriter writer;
  write_metadata_map(writer, *map);
  EXPECT_EQ(writer.text(), R"({"a":{"String":"x"},"b":{"Boolean":false}})");
  // Float, Integer and negative TimestampMillis values each keep their kind through a write and
  // re-parse.
  MetadataMap all{{"f", 0.5}, {"i", std::int64_t{7}}, {"t", TimestampMillis{-3}}};
  JsonWriter w2;
  write_metadata_map(w2, all);
  EXPECT_EQ(w2.text(), R"({"f":{"Float":0.5},"i":{"Integer":7},"t":{"TimestampMillis":-3}})");
  EXPECT_EQ(*parse_metadata_map_json(w2.text()), all);
  EXPECT_EQ(parse_metadata_map_json("[]").error().to_string(), "invalid type: sequence, expected a map at line 1 column 2");
}

}  // namespace
}  // namespace lanternfolio
