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

// hsum_pd's additions (lane i plus lane i + 8 in double, then the reduce tree over the eight
// doubles: (d4 + d0) + (d6 + d2) and (d5 + d1) + (d7 + d3), then those two) on 256- and
// 128-bit registers, which cost less per row than the 512-bit conversions; identical results.
double hsum_pd_narrow(__m512 v) {
  const __m256 lo = _mm512_castps512_ps256(v);
  const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  const __m256d d0123 = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(lo)), _mm256_cvtps_pd(_mm256_castps256_ps128(hi)));
  const __m256d d4567 = _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(lo, 1)), _mm256_cvtps_pd(_mm256_extractf128_ps(hi, 1)));
  const __m256d t3 = _mm256_add_pd(d4567, d0123);
  const __m128d t6 = _mm_add_pd(_mm256_extractf128_pd(t3, 1), _mm256_castpd256_pd128(t3));
  return _mm_cvtsd_f64(t6) + _mm_cvtsd_f64(_mm_unpackhi_pd(t6, t6));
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
          __m512 (*LoadB)(const B*), __m512 (*LoadBMasked)(__mmask16, const B*), double (*Reduce)(__m512) = hsum_pd>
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
  return Reduce(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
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

// The row loop every batch scan shares: requests the row `ahead` places on (about 8 KiB of row
// data in flight) unless the rows are one consecutive run, applies the bounds rule and the
// caller's `has_row` test, and either stores score(row, first element) with presence or 0.0
// without. Inlined into each scan, so the row kernel stays inside the loop. A run given as its
// first row (rows null) walks the data with one pointer and settles the bounds once.
template <typename Elem, typename HasRow, typename Score>
[[gnu::always_inline]] inline void for_each_batch_row(const RowBatch& b, HasRow&& has_row, Score&& score) {
  const auto* data = static_cast<const Elem*>(b.data);
  const std::size_t d = b.dimension;
  if (b.rows == nullptr) {
    const std::size_t inside = batch_run_rows_inside(b);
    const Elem* row_data = inside == 0 ? data : data + b.first_row * d;
    std::size_t i = 0;
    for (; i < inside; ++i, row_data += d) {
      const std::size_t row = b.first_row + i;
      const bool scored = has_row(row);
      b.out_scores[i] = scored ? score(row, row_data) : 0.0f;
      b.out_present[i] = scored;
    }
    for (; i < b.n; ++i) {
      b.out_scores[i] = 0.0f;
      b.out_present[i] = false;
    }
    return;
  }
  const std::size_t row_bytes = d * sizeof(Elem);
  const std::size_t ahead = batch_rows_consecutive(b) ? b.n : batch_prefetch_rows(row_bytes);
  for (std::size_t i = 0; i < b.n; ++i) {
    std::size_t offset = 0;
    if (i + ahead < b.n && batch_row_offset(b.rows[i + ahead], d, b.value_count, &offset)) {
      const char* p = reinterpret_cast<const char*>(data + offset);
      for (std::size_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(p + o);
    }
    const std::size_t row = b.rows[i];
    if (!batch_row_offset(row, d, b.value_count, &offset) || !has_row(row)) {
      b.out_scores[i] = 0.0f;
      b.out_present[i] = false;
      continue;
    }
    b.out_scores[i] = score(row, data + offset);
    b.out_present[i] = true;
  }
}

constexpr auto kEveryRow = [](std::size_t) { return true; };

// Batch scans: the row kernels above inlined into for_each_batch_row. Arithmetic per row is
// exactly that of the one-row kernels.
void score_i8_rows(const RowBatch& b, const float* scales, std::size_t scale_count, const std::int8_t* query,
                   std::int32_t query_sum, float query_scale) {
  const std::uint32_t correction = 128u * static_cast<std::uint32_t>(query_sum);
  for_each_batch_row<std::int8_t>(
      b, [&](std::size_t row) { return row < scale_count; },
      [&](std::size_t row, const std::int8_t* codes) {
        const auto dot = static_cast<std::int32_t>(flipped_dot_short(codes, query, b.dimension) - correction);
        const float scaled = static_cast<float>(dot) * query_scale;
        return scales[row] * scaled;
      });
}

template <typename Elem, __m512 (*Load)(const Elem*), __m512 (*LoadMasked)(__mmask16, const Elem*)>
void dot_rows(const RowBatch& b, const float* query) {
  for_each_batch_row<Elem>(b, kEveryRow, [&](std::size_t, const Elem* row) {
    return static_cast<float>(
        dot_widening<Elem, float, Load, LoadMasked, load_f32, load_f32_masked, hsum_pd_narrow>(row, query, b.dimension));
  });
}

// bfloat16 rows without the 16-to-32-bit shuffle. A 64-byte load holds 32 patterns; as sixteen
// 32-bit lanes, lane j holds element 2j in its low half and 2j + 1 in its high half, so a shift
// widens the even elements and a mask the odd ones (both exact). The accumulators then hold the
// slots of dot_widening's four accumulators in another arrangement: element e of each 64-element
// step still goes to slot e mod 64, steps still come in order, and the reduction makes the same
// additions of the same operands (paired_reduction), so every score is bit-identical to
// dot_widening's. The query is rearranged once per batch to match. Needs a dimension that is a
// multiple of 64 (dot_widening sends a tail to its first accumulator only).
constexpr std::size_t kPairedMaxDimension = 4096;

// hsum_pd((acc0 + acc1) + (acc2 + acc3)) of dot_widening's accumulators, computed from the
// paired ones with the same additions on the same operands. Slot (a, l) of acc_a is element
// 16a + l of a step, so acc0 + acc1 at lane 2m is even0[m] + even0[m + 8] and at lane 2m + 1
// odd0[m] + odd0[m + 8] (acc2 + acc3 likewise from even1 / odd1). Then g = the even lanes of the
// float sum and h = the odd ones; hsum_pd adds lane i and i + 8 in double (g[m] + g[m + 4] and
// h[m] + h[m + 4]) and reduces those eight doubles as (d4 + d0) + (d6 + d2) over the even and
// (d5 + d1) + (d7 + d3) over the odd, then adds the two.
inline double paired_reduction(__m512 even0, __m512 odd0, __m512 even1, __m512 odd1) {
  auto fold = [](__m512 v) {
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  };
  const __m256 g = _mm256_add_ps(fold(even0), fold(even1));  // lanes 0..7 of each fold are used
  const __m256 h = _mm256_add_ps(fold(odd0), fold(odd1));
  auto quarter = [](__m256 v) {
    // [v0 + v4, v1 + v5, v2 + v6, v3 + v7] in double, then (x2 + x0) + (x3 + x1).
    const __m256d x = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    const __m128d y = _mm_add_pd(_mm256_extractf128_pd(x, 1), _mm256_castpd256_pd128(x));
    return y;
  };
  const __m128d ge = quarter(g);  // [d4 + d0, d6 + d2] of the even d's
  const __m128d ho = quarter(h);  // [d5 + d1, d7 + d3]
  // T6 = [(d6 + d2) + (d4 + d0), (d7 + d3) + (d5 + d1)], result T6[0] + T6[1].
  const double even = _mm_cvtsd_f64(ge) + _mm_cvtsd_f64(_mm_unpackhi_pd(ge, ge));
  const double odd = _mm_cvtsd_f64(ho) + _mm_cvtsd_f64(_mm_unpackhi_pd(ho, ho));
  return even + odd;
}

void dot_bf16_rows_paired(const RowBatch& b, const float* query) {
  const std::size_t d = b.dimension;
  alignas(64) float q[kPairedMaxDimension];
  for (std::size_t k = 0; k < d; k += 64) {
    for (std::size_t j = 0; j < 16; ++j) {
      q[k + j] = query[k + 2 * j];
      q[k + 16 + j] = query[k + 2 * j + 1];
      q[k + 32 + j] = query[k + 32 + 2 * j];
      q[k + 48 + j] = query[k + 33 + 2 * j];
    }
  }
  const __m512i high = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
  for_each_batch_row<std::uint16_t>(b, kEveryRow, [&](std::size_t, const std::uint16_t* row) {
    __m512 even0 = _mm512_setzero_ps(), odd0 = even0, even1 = even0, odd1 = even0;
    for (std::size_t k = 0; k < d; k += 64) {
      const __m512i lo = _mm512_loadu_si512(row + k);
      const __m512i hi = _mm512_loadu_si512(row + k + 32);
      even0 = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_slli_epi32(lo, 16)), _mm512_load_ps(q + k), even0);
      odd0 = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_and_si512(lo, high)), _mm512_load_ps(q + k + 16), odd0);
      even1 = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_slli_epi32(hi, 16)), _mm512_load_ps(q + k + 32), even1);
      odd1 = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_and_si512(hi, high)), _mm512_load_ps(q + k + 48), odd1);
    }
    return static_cast<float>(paired_reduction(even0, odd0, even1, odd1));
  });
}

void dot_bf16_rows(const RowBatch& b, const float* query) {
  if (b.dimension % 64 == 0 && b.dimension <= kPairedMaxDimension) return dot_bf16_rows_paired(b, query);
  dot_rows<U16, load_bf16, load_bf16_masked>(b, query);
}

constexpr KernelTable kAvx512Table{
    .level = KernelLevel::kAvx512,
    .dot_i8 = dot_i8,
    .dot_i8_prepared = dot_i8_prepared,
    .dot_f32 = dot_f32,
    .dot_f16 = dot_f16,
    .dot_bf16 = dot_bf16,
    .dot_f16_widened = dot_f16_widened,
    .dot_bf16_widened = dot_bf16_widened,
    .score_i8_rows = score_i8_rows,
    .dot_f32_rows = dot_rows<float, load_f32, load_f32_masked>,
    .dot_f16_rows = dot_rows<U16, load_f16, load_f16_masked>,
    .dot_bf16_rows = dot_bf16_rows,
};

}  // namespace

const KernelTable& avx512_kernels() { return kAvx512Table; }

}  // namespace lanternfolio::kernels
