// AVX2 kernels (with FMA and F16C): int8 by 16-bit widening and VPMADDWD; float dot products
// in eight-lane float accumulators with explicit FMA, reduced in double.
// Compiled with -mavx2 -mfma -mf16c; reached only through the dispatch after a cpuid check.
#include <immintrin.h>

#include <cstdint>

#include "core/vectors/kernels/kernel_table.h"

namespace lanternfolio::kernels {
namespace {

// Lane 0 ends up holding the total of all eight 32-bit lanes: the high 128 bits are added onto the
// low, then 64-bit pairs are swapped (0x4e), then neighbouring lanes (0xb1). The additions wrap,
// and the unsigned return keeps the callers' wrapping sums defined.
std::uint32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// Each float is widened to double before any addition (lane i plus lane i + 4, then the two
// remaining pairs), so the cross-lane reduction adds no float rounding of its own.
double hsum_pd(__m256 v) {
  __m256d d = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  __m128d s = _mm_add_pd(_mm256_castpd256_pd128(d), _mm256_extractf128_pd(d, 1));
  s = _mm_add_sd(s, _mm_unpackhi_pd(s, s));
  return _mm_cvtsd_f64(s);
}

// Each 32-code step sign-extends both sides to 16 bits, and VPMADDWD adds adjacent products into
// 32-bit lanes. One product is at most 128 x 128 = 16384, so a pair sum of at most 32768 fits.
// acc0 takes the low 16 codes of each step and acc1 the high 16.
std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
    const __m256i a_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
    const __m256i b_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a_lo, b_lo));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a_hi, b_hi));
  }
  std::uint32_t sum = hsum_epi32(_mm256_add_epi32(acc0, acc1));
  for (; i < n; ++i) {
    // The product of two int8 values always fits in int32. It is added as unsigned so that the
    // scalar tail wraps exactly as the vector lanes do.
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]));
  }
  return static_cast<std::int32_t>(sum);
}

// The query code sum is ignored. The signed-by-signed multiply needs no correction term, so this
// kernel gives the same result as dot_i8.
std::int32_t dot_i8_prepared(const std::int8_t* row, const std::int8_t* query, std::size_t n, std::int32_t) {
  return dot_i8(row, query, n);
}

// Example with n = 45: one 32-element step, then one 8-element step into acc0 (i becomes 40), then
// 5 scalar products. The scalar products are formed in double and added after the reduced vector
// sum.
double dot_f32(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  double sum = hsum_pd(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// VCVTPH2PS widens binary16 to float exactly, including subnormals, infinities and NaN.
inline __m256 load_f16x8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// A bfloat16 pattern is the top half of a float. Zero-extending it to 32 bits and shifting left by
// 16 gives that float exactly.
inline __m256 load_bf16x8(const std::uint16_t* p) {
  const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

inline __m256 load_f32x8(const float* p) { return _mm256_loadu_ps(p); }

// The last fewer-than-eight elements go through zero-padded stack copies so that the widening
// conversion stays the hardware's exact one. A and B are the element types of the two sides;
// LoadA/LoadB turn eight of them into floats.
template <typename A, typename B, __m256 (*LoadA)(const A*), __m256 (*LoadB)(const B*)>
double dot_widening(const A* a, const B* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(LoadA(a + i), LoadB(b + i), acc0);
    acc1 = _mm256_fmadd_ps(LoadA(a + i + 8), LoadB(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(LoadA(a + i), LoadB(b + i), acc0);
  // Fewer than eight elements remain here. Both padded copies are zero beyond n, so the extra
  // lanes add 0 x 0 to acc1.
  if (i < n) {
    alignas(32) A ta[8] = {};
    alignas(32) B tb[8] = {};
    for (std::size_t j = 0; i + j < n; ++j) {
      ta[j] = a[i + j];
      tb[j] = b[i + j];
    }
    acc1 = _mm256_fmadd_ps(LoadA(ta), LoadB(tb), acc1);
  }
  return hsum_pd(_mm256_add_ps(acc0, acc1));
}

using U16 = std::uint16_t;
double dot_f16(const U16* a, const U16* b, std::size_t n) { return dot_widening<U16, U16, load_f16x8, load_f16x8>(a, b, n); }
double dot_bf16(const U16* a, const U16* b, std::size_t n) {
  return dot_widening<U16, U16, load_bf16x8, load_bf16x8>(a, b, n);
}
// The row is widened in the kernel, while the query's patterns were widened to float once
// beforehand (EncodedQuery::widened_patterns).
double dot_f16_widened(const U16* row, const float* q, std::size_t n) {
  return dot_widening<U16, float, load_f16x8, load_f32x8>(row, q, n);
}
double dot_bf16_widened(const U16* row, const float* q, std::size_t n) {
  return dot_widening<U16, float, load_bf16x8, load_f32x8>(row, q, n);
}

// Adapts dot_f32 to the row-then-query argument order. Because multiplication commutes, the sum is
// the same as dot_f32 with the arguments in either order.
double dot_f32_row_query(const float* row, const float* query, std::size_t n) { return dot_f32(query, row, n); }

// The batch entries instantiate the templates from kernel_table.h with this file's one-row
// kernels.
constexpr KernelTable kAvx2Table{
    .level = KernelLevel::kAvx2,
    .dot_i8 = dot_i8,
    .dot_i8_prepared = dot_i8_prepared,
    .dot_f32 = dot_f32,
    .dot_f16 = dot_f16,
    .dot_bf16 = dot_bf16,
    .dot_f16_widened = dot_f16_widened,
    .dot_bf16_widened = dot_bf16_widened,
    .score_i8_rows = score_i8_rows_by_row<dot_i8_prepared>,
    .dot_f32_rows = dot_rows_by_row<float, dot_f32_row_query>,
    .dot_f16_rows = dot_rows_by_row<std::uint16_t, dot_f16_widened>,
    .dot_bf16_rows = dot_rows_by_row<std::uint16_t, dot_bf16_widened>,
};

}  // namespace

// The table is a constexpr object with static storage, so the returned reference stays valid for
// the whole program.
const KernelTable& avx2_kernels() { return kAvx2Table; }

// AVX-VNNI level: the float kernels of this file with the VNNI int8 kernels of avx_vnni.cc.
std::int32_t avx_vnni_dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n);
std::int32_t avx_vnni_dot_i8_prepared(const std::int8_t* row, const std::int8_t* query, std::size_t n,
                                      std::int32_t query_sum);
namespace {
// This table differs from kAvx2Table only in its level and its three int8 entries, which use the
// two VNNI kernels declared above.
constexpr KernelTable kAvxVnniTable{
    .level = KernelLevel::kAvxVnni,
    .dot_i8 = avx_vnni_dot_i8,
    .dot_i8_prepared = avx_vnni_dot_i8_prepared,
    .dot_f32 = dot_f32,
    .dot_f16 = dot_f16,
    .dot_bf16 = dot_bf16,
    .dot_f16_widened = dot_f16_widened,
    .dot_bf16_widened = dot_bf16_widened,
    .score_i8_rows = score_i8_rows_by_row<avx_vnni_dot_i8_prepared>,
    .dot_f32_rows = dot_rows_by_row<float, dot_f32_row_query>,
    .dot_f16_rows = dot_rows_by_row<std::uint16_t, dot_f16_widened>,
    .dot_bf16_rows = dot_rows_by_row<std::uint16_t, dot_bf16_widened>,
};
}  // namespace
const KernelTable& avx_vnni_kernels() { return kAvxVnniTable; }

}  // namespace lanternfolio::kernels
