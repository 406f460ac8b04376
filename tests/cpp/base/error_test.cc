#include "core/base/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/metadata.h"
#include "core/base/total_order.h"
#include "core/base/types.h"
#include "core/base/utf8.h"

namespace lanternfolio {
namespace {

using E = LanternFolioError;

TEST(ErrorTest, RendersEveryKindTemplate) {
  const std::pair<E, const char*> cases[] = {
      {E::invalid_identifier("RecordId", "", "must contain 1-512 UTF-8 bytes"),
       "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {E::invalid_record_value("tags[2].score", "non-finite floating-point values are not canonical"),
       "invalid canonical record value at 'tags[2].score': non-finite floating-point values are not canonical"},
      {E::dimension_mismatch(3, 2),
       "invalid vector dimension: expected 3, got 2; use the same embedding model for indexing and queries"},
      {E::missing_embedding("x"), "missing embedding: x"},
      {E::invalid_range_filter("year"), "invalid range filter for metadata field 'year'"},
      {E::unsupported_encoding("BinaryQuantized"), "unsupported vector encoding 'BinaryQuantized'"},
      {E::capability_unavailable("hybrid"),
       "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical corpus"},
      {E::persistence("read", "/x/manifest.json", "No such file or directory (os error 2)"),
       "persistence read failed for '/x/manifest.json': No such file or directory (os error 2). Check that the "
       "index path exists and is readable when loading, or that its parent directory is writable when saving"},
      {E::invalid_query_parameter("alpha", "bad"), "invalid query parameter 'alpha': bad"},
      {E::invalid_index_format("chunk file has invalid magic"), "invalid index format: chunk file has invalid magic"},
      {E::corrupt_index("t.bin", "bad"),
       "corrupt index file 't.bin': bad. Restore the index from a known-good copy, or rebuild and replace the "
       "index directory"},
      {E::invalid_embedding("doc-1", 2, 7),
       "invalid embedding for document 'doc-1' chunk 2: element 7 is not a finite 32-bit float; embeddings must "
       "not hold NaN, infinity or values beyond the 32-bit float range"},
      {E::invalid_query_embedding(0),
       "invalid embedding of the query: element 0 is not a finite 32-bit float; embeddings must not hold NaN, "
       "infinity or values beyond the 32-bit float range"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.to_string(), expected);
}

TEST(ErrorTest, KindsKeepTheirPayloadOrder) {
  const E error = E::dimension_mismatch(384, 12);
  EXPECT_EQ(error.kind(), ErrorKind::kDimensionMismatch);
  EXPECT_EQ(error.arg(0), "384");
  EXPECT_EQ(error.arg(1), "12");
}

TEST(FusionTest, AlphaGivesComplementaryWeights) {
  for (float alpha : {0.0f, 1.0f, 0.6f, 0.25f}) {
    auto fusion = fusion_from_alpha(alpha);
    ASSERT_TRUE(fusion.has_value()) << alpha;
    EXPECT_EQ(fusion->vector_weight, alpha);
    EXPECT_EQ(fusion->keyword_weight, 1.0f - alpha);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float alpha : {-0.1f, 1.5f, nan, inf, -inf}) {
    auto fusion = fusion_from_alpha(alpha);
    ASSERT_FALSE(fusion.has_value()) << alpha;
    EXPECT_EQ(fusion.error().to_string(),
              "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; use 1 for vector-only "
              "or 0 for BM25-only");
  }
}

TEST(MetadataTest, EstimateCountsKeyBytesAndValueSizes) {
  EXPECT_EQ(estimated_metadata_payload_bytes({}), 0u);
  EXPECT_EQ(estimated_metadata_payload_bytes({{"a", MetadataValue(true)}}), 2u);
  EXPECT_EQ(estimated_metadata_payload_bytes({{"ab", MetadataValue(std::string("xyz"))}}), 5u);
  for (const MetadataValue& v : {MetadataValue(std::int64_t{-7}), MetadataValue(2.5), MetadataValue(TimestampMillis{1})}) {
    EXPECT_EQ(estimated_metadata_payload_bytes({{"n", v}}), 9u);
  }
}

TEST(MetadataTest, MapIsOrderedByKeyBytes) {
  MetadataMap map{{"b", MetadataValue(true)}, {"\xc3\xa9", MetadataValue(true)}, {"a", MetadataValue(true)},
                  {"ab", MetadataValue(true)}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
}

TEST(NamesTest, ParsesPythonSpellingsAsciiCaseInsensitively) {
  EXPECT_EQ(parse_metric_name("Cosine"), VectorMetric::kCosine);
  EXPECT_EQ(parse_metric_name("DOT-product"), VectorMetric::kDotProduct);
  EXPECT_EQ(parse_metric_name("dotproduct"), VectorMetric::kDotProduct);
  EXPECT_FALSE(parse_metric_name("cosine ").has_value());
  EXPECT_EQ(parse_encoding_name("F16"), VectorEncoding::kF16);
  EXPECT_EQ(parse_encoding_name("I8_Scalar_Quantized"), VectorEncoding::kI8ScalarQuantized);
  EXPECT_EQ(parse_encoding_name("binary"), VectorEncoding::kBinaryQuantized);
  EXPECT_FALSE(parse_encoding_name("f64").has_value());
  EXPECT_EQ(serialized_name(VectorEncoding::kI8ScalarQuantized), "I8ScalarQuantized");
  EXPECT_EQ(encoding_from_serialized_name("BF16"), VectorEncoding::kBF16);
  EXPECT_EQ(metric_from_serialized_name("cosine"), std::nullopt);
}

TEST(TotalOrderTest, OrdersSpecialValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float ordered[] = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(total_order_key(ordered[i]), total_order_key(ordered[i + 1])) << i;
  }
  EXPECT_LT(total_order_key(-0.0), total_order_key(0.0));
}

TEST(Utf8Test, DescribesTheFirstFault) {
  EXPECT_EQ(utf8_error("plain \xc3\xa9"), std::nullopt);
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error("\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(utf8_error("x\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(utf8_error("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
}

}  // namespace
}  // namespace lanternfolio
