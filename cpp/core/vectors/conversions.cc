#include "core/vectors/conversions.h"

#include <bit>
#include <cmath>

namespace lanternfolio {

void normalize_unit_l2(std::span<float> values) {
  float sum = 0.0f;
  for (float x : values) {
    const float square = x * x;
    sum = sum + square;
  }
  if (sum == 0.0f) return;
  const float root = std::sqrt(sum);
  const float inv = 1.0f / root;
  for (float& x : values) x = x * inv;
}

std::optional<std::size_t> first_non_finite(std::span<const float> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // All exponent bits set: infinity or NaN.
    if ((std::bit_cast<std::uint32_t>(values[i]) & 0x7f800000u) == 0x7f800000u) return i;
  }
  return std::nullopt;
}

std::uint16_t f32_to_bf16_bits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  return static_cast<std::uint16_t>((bits + 0x8000u) >> 16);
}

std::uint16_t f32_to_f16_bits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) {
    if (magnitude == 0x7f800000u) return sign | 0x7c00u;
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  }
  if (magnitude >= 0x38800000u) {  // at least 2^-14: a normal binary16 before rounding
    const std::uint32_t rounded = magnitude + 0x1000u;
    if (rounded >= 0x47800000u) return sign | 0x7c00u;  // rounds to 65536 or more
    return static_cast<std::uint16_t>(sign | ((rounded >> 13) - ((127u - 15u) << 10)));
  }
  // Subnormal result: the magnitude in units of 2^-24, rounded half away from zero. A float of
  // biased exponent e with significand m (implicit bit set) is m * 2^(e - 150), so the count
  // is m / 2^(126 - e). A magnitude below the smallest subnormal (2^-24, shift 24 or more)
  // becomes a signed zero rather than rounding up to it.
  const std::uint32_t exponent = magnitude >> 23;
  if (exponent == 0) return sign;  // float subnormals are far below 2^-24
  const std::uint32_t shift = 126u - exponent;  // at least 14 here
  if (shift >= 24) return sign;
  const std::uint32_t significand = (magnitude & 0x7fffffu) | 0x800000u;
  const std::uint32_t half_unit = 1u << (shift - 1);
  return static_cast<std::uint16_t>(sign | ((significand + half_unit) >> shift));
}

float bf16_bits_to_f32(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

float f16_bits_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  std::uint32_t mantissa = bits & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal: normalize the mantissa into a float exponent.
  std::uint32_t e = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | (e << 23) | ((mantissa & 0x3ffu) << 13));
}

float quantize_i8(std::span<const float> values, std::int8_t* codes) {
  float m = 0.0f;
  for (float x : values) m = std::fmax(m, std::fabs(x));
  if (m == 0.0f) {
    for (std::size_t i = 0; i < values.size(); ++i) codes[i] = 0;
    return 0.0f;
  }
  const float scale = m / 127.0f;
  const float inv = 1.0f / scale;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float product = values[i] * inv;
    float v = std::round(product);  // halves away from zero
    if (std::isnan(v)) {
      codes[i] = 0;
      continue;
    }
    if (v < -128.0f) v = -128.0f;
    if (v > 127.0f) v = 127.0f;
    codes[i] = static_cast<std::int8_t>(v);
  }
  return scale;
}

}  // namespace lanternfolio
