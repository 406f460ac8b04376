// AVX-512 kernels (F, BW, VL, VNNI): int8 with VPDPBUSD on 64 codes per step and the sign-flip
// correction (see avx_vnni.cc); float dot products in sixteen-lane accumulators with explicit
// FMA, binary16 widened by VCVTPH2PS and bfloat16 by a 16-bit shift (both exact), tails through
// masked loads, reduced in double. Compiled with the matching -m flags; reached only through
// the dispatch after a cpuid check.
#include <immintrin.h>

#include <cstdint>

#include "core/vectors/kernels/kernel_table.h"

namespace lanternfolio::kernels {
namespace {

inline __mmask64 byte_mask(std::size_t count) {
  return count >= 64 ? ~__mmask64{0} : ((__mmask64{1} << count) - 1);
}
inline __mmask16 lane_mask(std::size_t count) {
  return count >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << count) - 1);
}

// Tree reductions: the per-row cost matters at small dimensions.
// Lane additions wrap (the reduce intrinsic adds in signed int, which must not overflow).
std::uint32_t hsum_epi32(__m512i v) {
  const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

double hsum_pd(__m512 v) {
  const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
  const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  return _mm512_reduce_add_pd(_mm512_add_pd(lo, hi));
}

// Sum over i < n of (a[i] ^ 0x80) * b[i] (unsigned times signed), wrapping; optionally sum of b.
// Masked-off tail bytes load as zero in b, so their products vanish whatever a holds.
template <bool kSumB>
[[gnu::always_inline]] inline std::uint32_t flipped_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n, std::uint32_t* sum_b) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  __m512i sb0 = _mm512_setzero_si512(), sb1 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i a0 = _mm512_xor_si512(_mm512_loadu_si512(a + i), flip);
    const __m512i a1 = _mm512_xor_si512(_mm512_loadu_si512(a + i + 64), flip);
    const __m512i b0 = _mm512_loadu_si512(b + i);
    const __m512i b1 = _mm512_loadu_si512(b + i + 64);
    acc0 = _mm512_dpbusd_epi32(acc0, a0, b0);
    acc1 = _mm512_dpbusd_epi32(acc1, a1, b1);
    if constexpr (kSumB) {
      sb0 = _mm512_dpbusd_epi32(sb0, ones, b0);
      sb1 = _mm512_dpbusd_epi32(sb1, ones, b1);
    }
  }
  while (i < n) {
    const __mmask64 m = byte_mask(n - i);
    const __m512i a0 = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + i), flip);
    const __m512i b0 = _mm512_maskz_loadu_epi8(m, b + i);
    acc0 = _mm512_dpbusd_epi32(acc0, a0, b0);
    if constexpr (kSumB) sb0 = _mm512_dpbusd_epi32(sb0, ones, b0);
    i += 64;
  }
  if constexpr (kSumB) *sum_b = hsum_epi32(_mm512_add_epi32(sb0, sb1));
  return hsum_epi32(_mm512_add_epi32(acc0, acc1));
}

std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::uint32_t sum_b = 0;
  const std::uint32_t flipped = flipped_dot<true>(a, b, n, &sum_b);
  return static_cast<std::int32_t>(flipped - 128u * sum_b);
}

std::int32_t dot_i8_prepared(const std::int8_t* row, const std::int8_t* query, std::size_t n,
                             std::int32_t query_sum) {
  const std::uint32_t flipped = flipped_dot<false>(row, query, n, nullptr);
  return static_cast<std::int32_t>(flipped - 128u * static_cast<std::uint32_t>(query_sum));
}

inline __m512 load_f16(const std::uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512 load_f16_masked(__mmask16 m, const std::uint16_t* p) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p)); }
inline __m512 widen_bf16(__m256i v) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(v), 16)); }
inline __m512 load_bf16(const std::uint16_t* p) { return widen_bf16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
inline __m512 load_bf16_masked(__mmask16 m, const std::uint16_t* p) { return widen_bf16(_mm256_maskz_loadu_epi16(m, p)); }
inline __m512 load_f32(const float* p) { return _mm512_loadu_ps(p); }
inline __m512 load_f32_masked(__mmask16 m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }

// Sixteen lanes per step in four accumulators; the tail through masked loads (masked lanes are
// zero on both sides). Load* widen sixteen elements of each side to floats exactly.
template <typename A, typename B, __m512 (*LoadA)(const A*), __m512 (*LoadAMasked)(__mmask16, const A*),
          __m512 (*LoadB)(const B*), __m512 (*LoadBMasked)(__mmask16, const B*)>
[[gnu::always_inline]] inline double dot_widening(const A* a, const B* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps(),
         acc3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(LoadA(a + i), LoadB(b + i), acc0);
    acc1 = _mm512_fmadd_ps(LoadA(a + i + 16), LoadB(b + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(LoadA(a + i + 32), LoadB(b + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(LoadA(a + i + 48), LoadB(b + i + 48), acc3);
  }
  while (i < n) {
    const __mmask16 m = lane_mask(n - i);
    acc0 = _mm512_fmadd_ps(LoadAMasked(m, a + i), LoadBMasked(m, b + i), acc0);
    i += 16;
  }
  return hsum_pd(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
}

using U16 = std::uint16_t;
double dot_f32(const float* a, const float* b, std::size_t n) {
  return dot_widening<float, float, load_f32, load_f32_masked, load_f32, load_f32_masked>(a, b, n);
}
double dot_f16(const U16* a, const U16* b, std::size_t n) {
  return dot_widening<U16, U16, load_f16, load_f16_masked, load_f16, load_f16_masked>(a, b, n);
}
double dot_bf16(const U16* a, const U16* b, std::size_t n) {
  return dot_widening<U16, U16, load_bf16, load_bf16_masked, load_bf16, load_bf16_masked>(a, b, n);
}
double dot_f16_widened(const U16* row, const float* q, std::size_t n) {
  return dot_widening<U16, float, load_f16, load_f16_masked, load_f32, load_f32_masked>(row, q, n);
}
double dot_bf16_widened(const U16* row, const float* q, std::size_t n) {
  return dot_widening<U16, float, load_bf16, load_bf16_masked, load_f32, load_f32_masked>(row, q, n);
}

// The flipped sum for one row in a scan: one accumulator, 64 codes per step, masked tail.
// Fewer instructions per row than the unrolled form, which matters for short rows.
[[gnu::always_inline]] inline std::uint32_t flipped_dot_short(const std::int8_t* row, const std::int8_t* query,
                                                              std::size_t n) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc = _mm512_dpbusd_epi32(acc, _mm512_xor_si512(_mm512_loadu_si512(row + i), flip), _mm512_loadu_si512(query + i));
  }
  if (i < n) {
    const __mmask64 m = byte_mask(n - i);
    acc = _mm512_dpbusd_epi32(acc, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, row + i), flip),
                              _mm512_maskz_loadu_epi8(m, query + i));
  }
  return hsum_epi32(acc);
}

// Batch scans: the row kernels above inlined into the loop over row numbers, with rows a few
// KiB ahead prefetched. Arithmetic per row is exactly that of the one-row kernels.
void score_i8_rows(const RowBatch& b, const float* scales, std::size_t scale_count, const std::int8_t* query,
                   std::int32_t query_sum, float query_scale) {
  const auto* codes = static_cast<const std::int8_t*>(b.data);
  const std::size_t d = b.dimension;
  const std::size_t ahead = batch_prefetch_rows(d);
  const std::uint32_t correction = 128u * static_cast<std::uint32_t>(query_sum);
  for (std::size_t i = 0; i < b.n; ++i) {
    std::size_t offset = 0;
    if (i + ahead < b.n && batch_row_offset(b.rows[i + ahead], d, b.value_count, &offset)) {
      for (std::size_t o = 0; o < d; o += 64) __builtin_prefetch(codes + offset + o);
    }
    const std::size_t row = b.rows[i];
    if (!batch_row_offset(row, d, b.value_count, &offset) || row >= scale_count) {
      b.out_scores[i] = 0.0f;
      b.out_present[i] = false;
      continue;
    }
    const auto dot = static_cast<std::int32_t>(flipped_dot_short(codes + offset, query, d) - correction);
    const float scaled = static_cast<float>(dot) * query_scale;
    b.out_scores[i] = scales[row] * scaled;
    b.out_present[i] = true;
  }
}

template <typename Elem, __m512 (*Load)(const Elem*), __m512 (*LoadMasked)(__mmask16, const Elem*)>
void dot_rows(const RowBatch& b, const float* query) {
  const auto* data = static_cast<const Elem*>(b.data);
  const std::size_t d = b.dimension;
  const std::size_t row_bytes = d * sizeof(Elem);
  const std::size_t ahead = batch_prefetch_rows(row_bytes);
  for (std::size_t i = 0; i < b.n; ++i) {
    std::size_t offset = 0;
    if (i + ahead < b.n && batch_row_offset(b.rows[i + ahead], d, b.value_count, &offset)) {
      const char* p = reinterpret_cast<const char*>(data + offset);
      for (std::size_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(p + o);
    }
    if (!batch_row_offset(b.rows[i], d, b.value_count, &offset)) {
      b.out_scores[i] = 0.0f;
      b.out_present[i] = false;
      continue;
    }
    b.out_scores[i] = static_cast<float>(
        dot_widening<Elem, float, Load, LoadMasked, load_f32, load_f32_masked>(data + offset, query, d));
    b.out_present[i] = true;
  }
}

constexpr KernelTable kAvx512Table{KernelLevel::kAvx512,
                                   dot_i8,
                                   dot_i8_prepared,
                                   dot_f32,
                                   dot_f16,
                                   dot_bf16,
                                   dot_f16_widened,
                                   dot_bf16_widened,
                                   score_i8_rows,
                                   dot_rows<float, load_f32, load_f32_masked>,
                                   dot_rows<U16, load_f16, load_f16_masked>,
                                   dot_rows<U16, load_bf16, load_bf16_masked>};

}  // namespace

const KernelTable& avx512_kernels() { return kAvx512Table; }

}  // namespace lanternfolio::kernels
