// Element conversions of the vector store: unit-L2 normalization, float to binary16 and
// bfloat16 patterns (round to nearest, ties away from zero), the exact inverse conversions, and
// the I8 scalar quantization of one vector. Every rule runs its float arithmetic in the written
// order without fused multiply-add. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lanternfolio {

// Scales `values` to unit L2 length in place: the sum of squares is accumulated in float in
// element order from 0; a sum of exactly zero leaves the vector unchanged; otherwise every
// element is multiplied by inv = 1.0f / sqrtf(sum). Infinite or NaN sums get no special case.
void normalize_unit_l2(std::span<float> values);

// Position of the first NaN or infinite element, if any.
std::optional<std::size_t> first_non_finite(std::span<const float> values);

// bfloat16: the upper half of (bits + 0x8000), wrapping. NaN and infinity are not special.
std::uint16_t f32_to_bf16_bits(float value);
// binary16, ties away from zero. Normal results come from adding 0x1000 to the pattern and
// dropping 13 mantissa bits; smaller magnitudes become subnormals rounded the same way, and a
// magnitude below the smallest subnormal (2^-24) becomes a signed zero. Magnitudes that round
// beyond 65504 become infinity; NaN stays a quiet NaN.
std::uint16_t f32_to_f16_bits(float value);
// Exact widening conversions.
float bf16_bits_to_f32(std::uint16_t bits);
float f16_bits_to_f32(std::uint16_t bits);

// Quantizes `values` into `codes` (same length) and returns the scale: m = maxNum fold of |x|
// from 0 ignoring NaN; m == 0 gives all-zero codes and scale 0; otherwise scale = m / 127,
// inv = 1 / scale, code = clamp(round_half_away(x * inv), -128, 127), NaN elements give 0.
float quantize_i8(std::span<const float> values, std::int8_t* codes);

}  // namespace lanternfolio
