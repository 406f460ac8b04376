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
std::uint32_t hsum_epi32(__m512i v) { return static_cast<std::uint32_t>(_mm512_reduce_add_epi32(v)); }

double hsum_pd(__m512 v) {
  const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
  const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  return _mm512_reduce_add_pd(_mm512_add_pd(lo, hi));
}

// Sum over i < n of (a[i] ^ 0x80) * b[i] (unsigned times signed), wrapping; optionally sum of b.
// Masked-off tail bytes load as zero in b, so their products vanish whatever a holds.
template <bool kSumB>
std::uint32_t flipped_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n, std::uint32_t* sum_b) {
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

double dot_f32(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps(),
         acc3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
  }
  while (i < n) {
    const __mmask16 m = lane_mask(n - i);
    acc0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc0);
    i += 16;
  }
  return hsum_pd(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
}

inline __m512 widen_f16(__m256i v) { return _mm512_cvtph_ps(v); }
inline __m512 widen_bf16(__m256i v) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(v), 16)); }

template <__m512 (*Widen)(__m256i)>
double dot_16bit(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps(),
         acc3 = _mm512_setzero_ps();
  std::size_t i = 0;
  auto load = [](const std::uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(Widen(load(a + i)), Widen(load(b + i)), acc0);
    acc1 = _mm512_fmadd_ps(Widen(load(a + i + 16)), Widen(load(b + i + 16)), acc1);
    acc2 = _mm512_fmadd_ps(Widen(load(a + i + 32)), Widen(load(b + i + 32)), acc2);
    acc3 = _mm512_fmadd_ps(Widen(load(a + i + 48)), Widen(load(b + i + 48)), acc3);
  }
  while (i < n) {
    const __mmask16 m = lane_mask(n - i);
    acc0 = _mm512_fmadd_ps(Widen(_mm256_maskz_loadu_epi16(m, a + i)), Widen(_mm256_maskz_loadu_epi16(m, b + i)), acc0);
    i += 16;
  }
  return hsum_pd(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
}

double dot_f16(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) { return dot_16bit<widen_f16>(a, b, n); }
double dot_bf16(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  return dot_16bit<widen_bf16>(a, b, n);
}

constexpr KernelTable kAvx512Table{KernelLevel::kAvx512, dot_i8, dot_i8_prepared, dot_f32, dot_f16, dot_bf16};

}  // namespace

const KernelTable& avx512_kernels() { return kAvx512Table; }

}  // namespace lanternfolio::kernels
