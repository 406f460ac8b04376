#include "core/vectors/conversions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace lanternfolio {
namespace {

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t to_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(NormalizeUnitL2, SequentialSumThenMultiplyByInverse) {
  // Reference computed independently (numpy float32, same rule). This vector is chosen so that a
  // pairwise sum or a division by the norm would give different bits.
  std::vector<std::uint32_t> in = {3222038389u, 1074096672u, 1070240819u, 3216776036u, 3168821222u};
  std::vector<std::uint32_t> want = {3205959057u, 1057982598u, 1054470529u, 3200933813u, 3153159269u};
  std::vector<float> v;
  for (auto b : in) v.push_back(from_bits(b));
  normalize_unit_l2(v);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(to_bits(v[i]), want[i]) << i;
}

TEST(NormalizeUnitL2, ZeroAndNonFiniteSums) {
  std::vector<float> zero = {0.0f, -0.0f, 0.0f};
  normalize_unit_l2(zero);
  EXPECT_EQ(to_bits(zero[1]), 0x80000000u);
  EXPECT_EQ(zero[0], 0.0f);

  std::vector<float> empty;
  normalize_unit_l2(empty);

  // An infinite sum is not special: inv = 1/inf = 0, so inf * 0 = NaN and 1 * 0 = 0.
  std::vector<float> inf = {std::numeric_limits<float>::infinity(), 1.0f};
  normalize_unit_l2(inf);
  EXPECT_TRUE(std::isnan(inf[0]));
  EXPECT_EQ(inf[1], 0.0f);
}

TEST(Bf16Conversion, RoundsHalfAwayFromZeroAndWraps) {
  struct Case {
    std::uint32_t in;
    std::uint16_t out;
  } cases[] = {
      {0x3f800000u, 0x3f80},  // 1.0
      {0x3f808000u, 0x3f81},  // exact tie rounds away
      {0xbf808000u, 0xbf81},  // negative tie rounds away in magnitude
      {0x3f807fffu, 0x3f80},  // below the tie
      {0x3f818000u, 0x3f82},  // tie from an odd value: away, not to even
      {0x80000000u, 0x8000},  // -0
      {0x7f7fffffu, 0x7f80},  // largest float rounds to infinity
      {0x00000001u, 0x0000},  // smallest subnormal
      {0xffff8000u, 0x0000},  // a NaN pattern wraps around as unsigned addition
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_bf16_bits(from_bits(c.in)), c.out) << std::hex << c.in;
  for (std::uint32_t p = 0; p <= 0xffff; ++p) {
    const auto bits = static_cast<std::uint16_t>(p);
    ASSERT_EQ(to_bits(bf16_bits_to_f32(bits)), p << 16);
    ASSERT_EQ(f32_to_bf16_bits(bf16_bits_to_f32(bits)), bits);
  }
}

TEST(F16Conversion, EdgeTable) {
  struct Case {
    float in;
    std::uint16_t out;
  } cases[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7bff},
      {65519.99f, 0x7bff},
      {65520.0f, 0x7c00},  // the tie above the largest finite value rounds away: infinity
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {1.0f + 0x1p-11f, 0x3c01},        // tie in the normal range rounds away
      {-(1.0f + 0x1p-11f), 0xbc01},     //   also for negatives
      {1.0f + 0x1p-11f - 0x1p-23f, 0x3c00},
      {1.0f + 3 * 0x1p-11f, 0x3c02},    // tie from an odd mantissa: away, not to even
      {0x1p-14f, 0x0400},               // smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},    // largest subnormal plus a half unit rounds up to normal
      {0x1p-24f, 0x0001},               // smallest subnormal
      {-0x1p-24f, 0x8001},
      {0x1.fffffep-25f, 0x0000},        // anything below the smallest subnormal is a signed zero,
      {-0x1.fffffep-25f, 0x8000},       //   even where rounding to nearest would give 2^-24
      {0x1.8p-25f, 0x0000},
      {0x1p-25f, 0x0000},
      {-0x1p-25f, 0x8000},
      {0x1.fffffep-26f, 0x0000},
      {-0x1p-26f, 0x8000},
      {0x1.000002p-24f, 0x0001},        // just above the smallest subnormal
      {0x1.7ffffep-24f, 0x0001},
      {1.5f * 0x1p-24f, 0x0002},        // subnormal tie rounds away
      {2.5f * 0x1p-24f, 0x0003},
      {0x1p-149f, 0x0000},              // float subnormal
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16_bits(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(f16_bits_to_f32(f32_to_f16_bits(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(F16Conversion, EveryPatternRoundTripsAndRandomValuesRoundHalfAway) {
  for (std::uint32_t p = 0; p <= 0xffff; ++p) {
    const auto bits = static_cast<std::uint16_t>(p);
    if ((p & 0x7c00) == 0x7c00 && (p & 0x3ff) != 0) continue;  // NaN
    ASSERT_EQ(f32_to_f16_bits(f16_bits_to_f32(bits)), bits) << std::hex << p;
  }
  // Reference rounding in double: the multiple of the binary16 unit nearest to |x|, halves away;
  // magnitudes below the smallest subnormal are zero.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> exponent(-30, 16);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  for (int i = 0; i < 200000; ++i) {
    const float x = static_cast<float>(std::ldexp(mantissa(rng), exponent(rng))) * (i % 2 ? -1.0f : 1.0f);
    const double a = std::fabs(static_cast<double>(x));
    int e = 0;
    std::frexp(a, &e);  // a in [2^(e-1), 2^e)
    const double unit = std::ldexp(1.0, std::max(e - 1, -14) - 10);
    const double rounded = a < 0x1p-24 ? 0.0 : std::floor(a / unit + 0.5) * unit;
    const float got = f16_bits_to_f32(f32_to_f16_bits(x));
    if (rounded > 65504.0) {
      ASSERT_TRUE(std::isinf(got)) << x;
    } else {
      ASSERT_EQ(static_cast<double>(std::fabs(got)), rounded) << x;
    }
    ASSERT_EQ(std::signbit(got), std::signbit(x));
  }
}

TEST(QuantizeI8, CodesAndScale) {
  // m = 127 makes scale 1 and inv 1, so x * inv is x and the rounding is visible directly.
  std::vector<float> v = {127.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.49f, std::nanf(""), -127.0f, 0.0f};
  std::vector<std::int8_t> codes(v.size());
  EXPECT_EQ(quantize_i8(v, codes.data()), 1.0f);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{127, 3, -3, 1, -1, 1, 0, -127, 0}));

  // A general row: the element of largest magnitude maps to +-127 and the scale is m / 127.
  std::vector<float> w = {0.1f, -0.9f, 0.3f};
  std::vector<std::int8_t> wc(3);
  const float scale = quantize_i8(w, wc.data());
  EXPECT_EQ(scale, 0.9f / 127.0f);
  EXPECT_EQ(wc[1], -127);
  EXPECT_EQ(wc[0], static_cast<std::int8_t>(std::round(0.1f * (1.0f / scale))));
}

TEST(QuantizeI8, ZeroNanAndDegenerateMaxima) {
  std::vector<std::int8_t> codes(3, 42);
  std::vector<float> zeros = {0.0f, -0.0f, 0.0f};
  EXPECT_EQ(quantize_i8(zeros, codes.data()), 0.0f);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{0, 0, 0}));

  // NaN elements are ignored by the maximum, so an all-NaN row is a zero row.
  std::vector<float> nans = {std::nanf(""), std::nanf(""), std::nanf("")};
  codes.assign(3, 42);
  EXPECT_EQ(quantize_i8(nans, codes.data()), 0.0f);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{0, 0, 0}));

  EXPECT_EQ(quantize_i8({}, nullptr), 0.0f);

  // The smallest subnormal: m / 127 underflows to 0, inv is infinite and the code clamps.
  std::vector<float> tiny = {0x1p-149f, -0x1p-149f};
  std::vector<std::int8_t> tc(2);
  EXPECT_EQ(quantize_i8(tiny, tc.data()), 0.0f);
  EXPECT_EQ(tc, (std::vector<std::int8_t>{127, -128}));

  // An infinite element: scale infinite, inv 0, inf * 0 is NaN (code 0).
  std::vector<float> inf = {std::numeric_limits<float>::infinity(), 5.0f};
  std::vector<std::int8_t> ic(2, 42);
  EXPECT_TRUE(std::isinf(quantize_i8(inf, ic.data())));
  EXPECT_EQ(ic, (std::vector<std::int8_t>{0, 0}));
}

// The rule written out sequentially; the store's quantization must give the same codes and scale
// for every length (vector body and scalar tail) and every kind of element.
TEST(QuantizeI8, MatchesTheSequentialRuleElementForElement) {
  auto reference = [](const std::vector<float>& v, std::vector<std::int8_t>& codes) {
    float m = 0.0f;
    for (float x : v) m = std::fmax(m, std::fabs(x));
    if (m == 0.0f) {
      codes.assign(v.size(), 0);
      return 0.0f;
    }
    const float scale = m / 127.0f;
    const float inv = 1.0f / scale;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float r = std::round(v[i] * inv);
      codes[i] = std::isnan(r) ? 0 : static_cast<std::int8_t>(std::fmin(std::fmax(r, -128.0f), 127.0f));
    }
    return scale;
  };
  std::mt19937 rng(99);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  const float specials[] = {std::nanf(""), -std::nanf(""), 0.5f, -0.5f, 2.5f, -2.5f, 127.5f, -128.5f,
                            0x1p-149f, -0.0f, 1e30f, -1e30f};
  for (std::size_t n = 0; n < 200; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> v(n);
      for (auto& x : v) {
        const int kind = pick(rng);
        x = kind == 0 ? specials[rng() % std::size(specials)] : kind == 1 ? std::round(normal(rng) * 8.0f) * 0.5f
                                                                           : normal(rng);
      }
      // Halves exactly: a row whose maximum is 127 quantizes with inv 1.
      if (trial % 4 == 1 && n > 0) v[rng() % n] = 127.0f;
      std::vector<std::int8_t> want(n, 42), got(n, 42);
      const float want_scale = reference(v, want);
      const float got_scale = quantize_i8(v, got.data());
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got_scale), std::bit_cast<std::uint32_t>(want_scale)) << n;
      ASSERT_EQ(got, want) << "n=" << n << " trial " << trial;
    }
  }
}

}  // namespace
}  // namespace lanternfolio
