/*
 * Pins exact serialized names in both directions, and checks that "cosine" is not an accepted
 * metric name, so parsing it gives nullopt.
 */
#include "core/base/types.h"

#include <gtest/gtest.h>

namespace lanternfolio {
namespace {

TEST(NamesTest, SerializedNamesAreExact) {
  EXPECT_EQ(serialized_name(VectorEncoding::kI8ScalarQuantized), "I8ScalarQuantized");
  EXPECT_EQ(encoding_from_serialized_name("BF16"), VectorEncoding::kBF16);
  EXPECT_EQ(metric_from_serialized_name("cosine"), std::nullopt);
}

}  // namespace
}  // namespace lanternfolio
