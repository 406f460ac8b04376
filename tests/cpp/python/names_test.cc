/*
 * Checks that metric and encoding names parse with ASCII case ignored and both hyphenated and
 * joined spellings accepted. A trailing space or an unknown name gives an empty result, not an
 * error.
 */
#include "python/names.h"

#include <gtest/gtest.h>

namespace lanternfolio {
namespace {

TEST(NamesTest, ParsesPythonSpellingsAsciiCaseInsensitively) {
  EXPECT_EQ(parse_metric_name("Cosine"), VectorMetric::kCosine);
  EXPECT_EQ(parse_metric_name("DOT-product"), VectorMetric::kDotProduct);
  EXPECT_EQ(parse_metric_name("dotproduct"), VectorMetric::kDotProduct);
  EXPECT_FALSE(parse_metric_name("cosine ").has_value());
  EXPECT_EQ(parse_encoding_name("F16"), VectorEncoding::kF16);
  EXPECT_EQ(parse_encoding_name("I8_Scalar_Quantized"), VectorEncoding::kI8ScalarQuantized);
  EXPECT_EQ(parse_encoding_name("binary"), VectorEncoding::kBinaryQuantized);
  EXPECT_FALSE(parse_encoding_name("f64").has_value());
}

}  // namespace
}  // namespace lanternfolio
