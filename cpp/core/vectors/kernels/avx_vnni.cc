// AVX-VNNI int8 kernels: VPDPBUSD multiplies unsigned by signed bytes, so the first operand's
// sign bit is flipped (r XOR 0x80 = r + 128 as unsigned) and 128 x (sum of the second operand)
// is subtracted afterwards. All sums wrap modulo 2^32, which keeps the result exact.
// Compiled with -mavx2 -mavxvnni; reached only through the dispatch after a cpuid check.
#include <immintrin.h>

#include <cstdint>

namespace lanternfolio::kernels {
namespace {

std::uint32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// Sum of (a[i] ^ 0x80) * b[i] over all i (as unsigned times signed), and optionally sum of b.
template <bool kSumB>
std::uint32_t flipped_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n, std::uint32_t* sum_b) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  __m256i sb = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), flip);
    const __m256i a1 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32)), flip);
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32));
    acc0 = _mm256_dpbusd_avx_epi32(acc0, a0, b0);
    acc1 = _mm256_dpbusd_avx_epi32(acc1, a1, b1);
    if constexpr (kSumB) {
      sb = _mm256_dpbusd_avx_epi32(sb, ones, b0);
      sb = _mm256_dpbusd_avx_epi32(sb, ones, b1);
    }
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i a0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), flip);
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    acc0 = _mm256_dpbusd_avx_epi32(acc0, a0, b0);
    if constexpr (kSumB) sb = _mm256_dpbusd_avx_epi32(sb, ones, b0);
  }
  std::uint32_t sum = hsum_epi32(_mm256_add_epi32(acc0, acc1));
  std::uint32_t bsum = 0;
  if constexpr (kSumB) bsum = hsum_epi32(sb);
  for (; i < n; ++i) {
    const auto ua = static_cast<std::int32_t>(static_cast<std::uint8_t>(a[i]) ^ 0x80u);
    sum += static_cast<std::uint32_t>(ua * static_cast<std::int32_t>(b[i]));
    if constexpr (kSumB) bsum += static_cast<std::uint32_t>(static_cast<std::int32_t>(b[i]));
  }
  if constexpr (kSumB) *sum_b = bsum;
  return sum;
}

}  // namespace

std::int32_t avx_vnni_dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::uint32_t sum_b = 0;
  const std::uint32_t flipped = flipped_dot<true>(a, b, n, &sum_b);
  return static_cast<std::int32_t>(flipped - 128u * sum_b);
}

std::int32_t avx_vnni_dot_i8_prepared(const std::int8_t* row, const std::int8_t* query, std::size_t n,
                                      std::int32_t query_sum) {
  const std::uint32_t flipped = flipped_dot<false>(row, query, n, nullptr);
  return static_cast<std::int32_t>(flipped - 128u * static_cast<std::uint32_t>(query_sum));
}

}  // namespace lanternfolio::kernels
