/*
 * Checks that total_order_key ranks floats as negative NaN, negative infinity, negatives, -0.0,
 * +0.0, the smallest subnormal, positives, infinity, positive NaN, and that the double overload
 * also puts -0.0 below +0.0.
 */
#include "core/base/total_order.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>

namespace lanternfolio {
namespace {

TEST(TotalOrderTest, OrdersSpecialValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float ordered[] = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(total_order_key(ordered[i]), total_order_key(ordered[i + 1])) << i;
  }
  EXPECT_LT(total_order_key(-0.0), total_order_key(0.0));
}

}  // namespace
}  // namespace lanternfolio
