// Every kernel level this processor supports against the scalar reference.
#include "core/vectors/kernels/dot_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/vectors/conversions.h"
#include "core/vectors/kernels/kernel_table.h"

namespace lanternfolio {
namespace {

using kernels::KernelLevel;
using kernels::KernelTable;

// SetUp skips levels the processor lacks and otherwise points k_ at that level's table; each test
// compares k_ against ref_, the scalar table.
class KernelLevelTest : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    if (!kernels::kernel_level_supported(GetParam())) GTEST_SKIP() << "not supported on this processor";
    k_ = &kernels::kernel_table(GetParam());
  }

  // Stays null until SetUp runs; skipped tests never reach a use of it.
  const KernelTable* k_ = nullptr;
  const KernelTable& ref_ = kernels::scalar_kernels();
  // A fixed seed gives every level the same random inputs.
  std::mt19937 rng_{12345};
};

// Uniform over the full int8 range, so -128 appears.
std::vector<std::int8_t> random_codes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> d(-128, 127);
  std::vector<std::int8_t> v(n);
  for (auto& c : v) c = static_cast<std::int8_t>(d(rng));
  return v;
}

TEST_P(KernelLevelTest, Int8MatchesReferenceForEveryLengthUpTo2000) {
  // One buffer, read at an odd offset so that no load is aligned.
  const auto a = random_codes(rng_, 2001 + 1);
  const auto b = random_codes(rng_, 2001 + 1);
  // Every length from 0 to 2000 is tried, including the empty dot and each possible tail length.
  for (std::size_t n = 0; n <= 2000; ++n) {
    const std::int32_t want = ref_.dot_i8(a.data() + 1, b.data() + 1, n);
    ASSERT_EQ(k_->dot_i8(a.data() + 1, b.data() + 1, n), want) << n;
    // Called with the same inputs for every parameter, independent of k_.
    ASSERT_EQ(lanternfolio_dot_i8_aarch64_dotprod(a.data() + 1, b.data() + 1, n), want) << n;
    // qsum is the sum of b's codes; the prepared variants take it precomputed and must still
    // return the plain dot product.
    const std::int32_t qsum = sum_i8_codes(b.data() + 1, n);
    ASSERT_EQ(k_->dot_i8_prepared(a.data() + 1, b.data() + 1, n, qsum), want) << n;
    ASSERT_EQ(dot_i8_prepared_kernel()(a.data() + 1, b.data() + 1, n, qsum), want) << n;
  }
}

TEST_P(KernelLevelTest, Int8ExtremeCodes) {
  struct Case {
    std::int8_t a, b;
    std::size_t n;
  } cases[] = {
      {-128, -128, 131071},  // largest length with a guaranteed exact result: 2,147,467,264
      {-128, 127, 131071},
      {127, -128, 1999},
      {-128, -128, 63},
      {-128, 1, 65},
      {0, -128, 300},
  };
  for (const auto& c : cases) {
    std::vector<std::int8_t> a(c.n, c.a), b(c.n, c.b);
    // The product is computed in 64 bits; 131071 × 16384 = 2,147,467,264 fits in int32, while one
    // more code gives 2^31, one past INT32_MAX.
    const std::int64_t exact = static_cast<std::int64_t>(c.a) * c.b * static_cast<std::int64_t>(c.n);
    EXPECT_EQ(k_->dot_i8(a.data(), b.data(), c.n), exact) << c.n;
    EXPECT_EQ(k_->dot_i8_prepared(a.data(), b.data(), c.n, sum_i8_codes(b.data(), c.n)), exact);
    // Swapping the operands checks the prepared path when the precomputed sum belongs to the other
    // side.
    EXPECT_EQ(k_->dot_i8_prepared(b.data(), a.data(), c.n, sum_i8_codes(a.data(), c.n)), exact);
  }
  // Beyond 131,071 codes the sum may leave the 32-bit range; every level wraps identically.
  const std::size_t n = 300000;
  std::vector<std::int8_t> a(n, -128), b(n, -128);
  // 16384 × 300000 = 4,915,200,000; keeping the low 32 bits gives 620,232,704.
  const std::int64_t exact = 16384LL * static_cast<std::int64_t>(n);
  const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(exact));
  EXPECT_EQ(k_->dot_i8(a.data(), b.data(), n), wrapped);
  EXPECT_EQ(k_->dot_i8_prepared(a.data(), b.data(), n, sum_i8_codes(b.data(), n)), wrapped);
}

// Tolerance for free summation order: float accumulators lose at most a few ulps of the sum of
// absolute products per term.
void expect_close(double got, double want, double abs_sum, std::size_t n) {
  // For example, abs_sum 100 and n 640 give 100 × 1e-6 × 11 = 1.1e-3; with n 0, abs_sum is 0 and
  // the bound is effectively exact.
  const double tolerance = abs_sum * 1e-6 * (1.0 + static_cast<double>(n) / 64.0) + 1e-30;
  EXPECT_NEAR(got, want, tolerance) << "n=" << n;
}

TEST_P(KernelLevelTest, FloatKernelsMatchReference) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  // One element more than the longest length, because every read starts at offset 1.
  std::vector<float> a(2001), b(2001);
  for (auto& x : a) x = d(rng_);
  for (auto& x : b) x = d(rng_);
  std::vector<std::uint16_t> ha(a.size()), hb(b.size()), ba(a.size()), bb(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ha[i] = f32_to_f16_bits(a[i]);
    hb[i] = f32_to_f16_bits(b[i]);
    ba[i] = f32_to_bf16_bits(a[i]);
    bb[i] = f32_to_bf16_bits(b[i]);
  }
  // Every length up to 200, then steps of 37 up to 1976.
  for (std::size_t n = 0; n <= 2000; n += (n < 200 ? 1 : 37)) {
    double abs_sum = 0.0;
    // abs_sum is built from the float inputs, not the rounded 16-bit values; the 1.01 and 1.02
    // factors allow for that rounding.
    for (std::size_t i = 0; i < n; ++i) abs_sum += std::fabs(static_cast<double>(a[i + 1]) * b[i + 1]);
    expect_close(k_->dot_f32(a.data() + 1, b.data() + 1, n), ref_.dot_f32(a.data() + 1, b.data() + 1, n), abs_sum, n);
    expect_close(k_->dot_f16(ha.data() + 1, hb.data() + 1, n), ref_.dot_f16(ha.data() + 1, hb.data() + 1, n),
                 abs_sum * 1.01, n);
    expect_close(k_->dot_bf16(ba.data() + 1, bb.data() + 1, n), ref_.dot_bf16(ba.data() + 1, bb.data() + 1, n),
                 abs_sum * 1.02, n);
    // With the query widened in advance the products and their order are unchanged.
    std::vector<float> wide_f16(n), wide_bf16(n);
    for (std::size_t i = 0; i < n; ++i) {
      wide_f16[i] = f16_bits_to_f32(hb[i + 1]);
      wide_bf16[i] = bf16_bits_to_f32(bb[i + 1]);
    }
    // Exact equality: widening the query in advance must not change a single bit.
    ASSERT_EQ(k_->dot_f16_widened(ha.data() + 1, wide_f16.data(), n), k_->dot_f16(ha.data() + 1, hb.data() + 1, n));
    ASSERT_EQ(k_->dot_bf16_widened(ba.data() + 1, wide_bf16.data(), n),
              k_->dot_bf16(ba.data() + 1, bb.data() + 1, n));
  }
}

TEST_P(KernelLevelTest, SixteenBitWideningIsExactForEveryPattern) {
  // Each pattern dotted with 1.0 is the widened value itself, so the hardware widening must agree
  // with the reference conversion bit for bit (subnormals included).
  const std::uint16_t f16_one = 0x3c00, bf16_one = 0x3f80;
  for (std::uint32_t p = 0; p <= 0xffff; ++p) {
    const auto bits = static_cast<std::uint16_t>(p);
    const float f16 = f16_bits_to_f32(bits);
    const float bf16 = bf16_bits_to_f32(bits);
    // A one-element dot with 1.0 yields the widened value itself.
    const double got_f16 = k_->dot_f16(&bits, &f16_one, 1);
    const double got_bf16 = k_->dot_bf16(&bits, &bf16_one, 1);
    // NaN never compares equal, so for NaN patterns only the NaN-ness is checked.
    if (std::isnan(f16)) {
      ASSERT_TRUE(std::isnan(got_f16));
    } else {
      ASSERT_EQ(got_f16, static_cast<double>(f16)) << std::hex << p;
    }
    if (std::isnan(bf16)) {
      ASSERT_TRUE(std::isnan(got_bf16));
    } else {
      ASSERT_EQ(got_bf16, static_cast<double>(bf16)) << std::hex << p;
    }
  }
}

TEST_P(KernelLevelTest, NonFiniteInputsStayNonFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t n : {1u, 7u, 16u, 33u, 100u}) {
    std::vector<float> a(n, 1.0f), b(n, 1.0f);
    // inf × 1 plus finite terms must stay infinite in every lane arrangement.
    a[n / 2] = inf;
    EXPECT_TRUE(std::isinf(k_->dot_f32(a.data(), b.data(), n))) << n;
    // inf × 1 in the sum alongside the NaN product must give NaN.
    b[n - 1] = std::nanf("");
    EXPECT_TRUE(std::isnan(k_->dot_f32(a.data(), b.data(), n))) << n;
    // bfloat16 products of 1e38 overflow float: the rounded result must be non-finite.
    std::vector<std::uint16_t> big(n, f32_to_bf16_bits(1e38f));
    // 1e38 squared is about 1e76, beyond the float maximum, so the value cast to float must be
    // non-finite whatever the accumulator width.
    EXPECT_FALSE(std::isfinite(static_cast<float>(k_->dot_bf16(big.data(), big.data(), n)))) << n;
  }
}

// Test names come from kernel_level_name, so each level reports separately.
INSTANTIATE_TEST_SUITE_P(Levels, KernelLevelTest,
                         ::testing::Values(KernelLevel::kScalar, KernelLevel::kAvx2, KernelLevel::kAvxVnni,
                                           KernelLevel::kAvx512),
                         [](const auto& info) { return std::string(kernels::kernel_level_name(info.param)); });

TEST(DotKernels, RefuseDifferentLengths) {
  std::vector<float> a(4, 1.0f), b(5, 1.0f);
  // Unequal lengths give an empty optional rather than a dot over the shorter length.
  EXPECT_FALSE(dot_f32(a, b).has_value());
  EXPECT_EQ(dot_f32(a, std::span<const float>(b).first(4)), 4.0);
  std::vector<std::uint16_t> p(3, 0x3c00), q(2, 0x3c00);
  EXPECT_FALSE(dot_f16(p, q).has_value());
  EXPECT_FALSE(dot_bf16(p, q).has_value());
  // 0x3c00 is binary16 1.0, so three ones give 3.0.
  EXPECT_EQ(dot_f16(p, p), 3.0);
  EXPECT_EQ(dot_f32({}, {}), 0.0);
}

TEST(DotKernels, DispatchPicksTheBestSupportedLevel) {
  const KernelLevel best = kernels::best_kernel_level();
  EXPECT_TRUE(kernels::kernel_level_supported(best));
  // The table in use must report the same level as the best one.
  EXPECT_EQ(kernels::active_kernels().level, best);
#if defined(__x86_64__)
  // Only on x86-64 with all three AVX-512 features is the exact level required; elsewhere only the
  // consistency checks run.
  if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    EXPECT_EQ(best, KernelLevel::kAvx512);
  }
#endif
}

}  // namespace
}  // namespace lanternfolio
