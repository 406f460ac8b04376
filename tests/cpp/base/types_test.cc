#include "core/base/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace lanternfolio {
namespace {

TEST(NamesTest, SerializedNamesAreExact) {
  EXPECT_EQ(serialized_name(VectorEncoding::kI8ScalarQuantized), "I8ScalarQuantized");
  EXPECT_EQ(encoding_from_serialized_name("BF16"), VectorEncoding::kBF16);
  EXPECT_EQ(metric_from_serialized_name("cosine"), std::nullopt);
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

}  // namespace
}  // namespace lanternfolio
