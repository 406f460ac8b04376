#include "core/vectors/conversions.h"

#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// One code of the rule below: round half away from zero, clamp to -128..127, NaN to 0.
inline std::int8_t quantize_one(float product) {
  float v = std::round(product);
  if (std::isnan(v)) return 0;
  if (v < -128.0f) v = -128.0f;
  if (v > 127.0f) v = 127.0f;
  return static_cast<std::int8_t>(v);
}

}  // namespace

// The largest magnitude is a maximum (order-free once NaN is ignored: every magnitude is
// non-negative), and each code depends on its own element only, so four lanes at a time give
// the codes of the sequential rule exactly. Rounding: a product is first clamped to -200..200
// (which leaves every rounded-and-clamped code unchanged), truncated exactly by the integer
// conversion, and moved one step away from zero when the exact remainder is at least one half;
// saturating packs then clamp to -128..127.
float quantize_i8(std::span<const float> values, std::int8_t* codes) {
  const std::size_t n = values.size();
  const float* x = values.data();
  std::size_t i = 0;
  float m = 0.0f;
#if defined(__SSE2__)
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 m4 = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) m4 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), abs_mask), m4);  // NaN keeps m4
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m4);
  for (float lane : lanes) m = std::fmax(m, lane);
#endif
  for (; i < n; ++i) m = std::fmax(m, std::fabs(x[i]));
  if (m == 0.0f) {
    for (std::size_t j = 0; j < n; ++j) codes[j] = 0;
    return 0.0f;
  }
  const float scale = m / 127.0f;
  const float inv = 1.0f / scale;
  i = 0;
#if defined(__SSE2__)
  const __m128 vinv = _mm_set1_ps(inv);
  const __m128 lo = _mm_set1_ps(-200.0f), hi = _mm_set1_ps(200.0f), half = _mm_set1_ps(0.5f);
  const __m128 minus_half = _mm_set1_ps(-0.5f);
  auto round4 = [&](const float* p) {
    const __m128 product = _mm_mul_ps(_mm_loadu_ps(p), vinv);
    const __m128 ordered = _mm_cmpord_ps(product, product);
    const __m128 clamped = _mm_min_ps(_mm_max_ps(product, lo), hi);
    __m128i t = _mm_cvttps_epi32(clamped);
    const __m128 rest = _mm_sub_ps(clamped, _mm_cvtepi32_ps(t));
    // Comparison masks are -1 where true: subtracting the upper one adds 1, adding the lower subtracts 1.
    t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(rest, half)));
    t = _mm_add_epi32(t, _mm_castps_si128(_mm_cmple_ps(rest, minus_half)));
    return _mm_and_si128(t, _mm_castps_si128(ordered));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_packs_epi32(round4(x + i), round4(x + i + 4));
    const __m128i b = _mm_packs_epi32(round4(x + i + 8), round4(x + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(a, b));
  }
#endif
  for (; i < n; ++i) codes[i] = quantize_one(x[i] * inv);
  return scale;
}

}  // namespace lanternfolio
