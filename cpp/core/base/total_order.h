// IEEE 754 totalOrder keys for 32- and 64-bit floats: -NaN < -inf < negatives < -0 < +0 <
// positives < +inf < +NaN. Comparing the keys as signed integers compares the floats.
#pragma once

#include <bit>
#include <cstdint>

namespace lanternfolio {

constexpr std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

constexpr std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ 0x7fffffffffffffffLL : bits;
}

// True when a ranks strictly above b (greater under totalOrder).
constexpr bool total_order_greater(float a, float b) { return total_order_key(a) > total_order_key(b); }

}  // namespace lanternfolio
