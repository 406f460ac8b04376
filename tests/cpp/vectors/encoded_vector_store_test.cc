/*
 * Tests a store that holds rows of floats in one of four storable encodings, scores them against
 * queries in the same encoding, writes them to a little-endian byte payload and reads them back,
 * and compacts them by selecting rows. A score is an optional: these tests expect it to be absent
 * when the row or its scale is out of range, when the index arithmetic overflows, or when the
 * query encoding differs. The I8 tests recompute the exact order of float operations and compare
 * bit patterns. A parameterized fixture checks the batch scoring calls and the I8 scan helpers bit
 * for bit against score_at on every supported kernel level.
 */
#include "core/vectors/encoded_vector_store.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/vectors/kernels/kernel_table.h"

namespace lanternfolio {
namespace {

// Used as a row number so that row × dimension or offset + dimension overflows.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
// Every encoding the store accepts; kBinaryQuantized is left out because creating a store with it
// fails.
constexpr VectorEncoding kStorable[] = {VectorEncoding::kF32, VectorEncoding::kF16, VectorEncoding::kBF16,
                                        VectorEncoding::kI8ScalarQuantized};

// Reserves space before pushing, taking the dimension from the first row, or 0 when there are no
// rows.
EncodedVectorStore make_store(VectorEncoding encoding, const std::vector<std::vector<float>>& rows) {
  auto store = EncodedVectorStore::empty(encoding);
  EXPECT_TRUE(store.has_value());
  store->reserve_rows(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (const auto& row : rows) store->push(row);
  return std::move(*store);
}

EncodedQuery make_query(VectorEncoding encoding, std::vector<float> values) {
  auto query = encode_query_owned(encoding, std::move(values));
  EXPECT_TRUE(query.has_value());
  return std::move(*query);
}

// The same seed gives the same rows, which lets a test build a query from rows the store also
// holds.
std::vector<std::vector<float>> random_rows(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::vector<float>> rows(n, std::vector<float>(d));
  for (auto& row : rows)
    for (auto& x : row) x = dist(rng);
  return rows;
}

// Bit comparison tells -0.0 from 0.0, which float equality treats as equal.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(EncodedVectorStore, BinaryQuantizedIsUnsupportedEverywhere) {
  auto store = EncodedVectorStore::empty(VectorEncoding::kBinaryQuantized);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), ErrorKind::kUnsupportedEncoding);
  EXPECT_EQ(store.error().to_string(), "unsupported vector encoding 'BinaryQuantized'");
  auto query = encode_query_owned(VectorEncoding::kBinaryQuantized, {1.0f});
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().to_string(), "unsupported vector encoding 'BinaryQuantized'");
  // Even when the size would match, the encoding is refused before the bytes are looked at.
  auto loaded = EncodedVectorStore::from_payload_bytes(VectorEncoding::kBinaryQuantized, 0, 8, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(), "unsupported vector encoding 'BinaryQuantized'");
}

TEST(EncodedVectorStore, EncodingAndRowCounts) {
  for (VectorEncoding e : kStorable) {
    auto store = make_store(e, random_rows(3, 5, 1));
    EXPECT_EQ(store.encoding(), e);
    // row_count takes the dimension as an argument: 15 values / 5 = 3 rows.
    EXPECT_EQ(store.row_count(5), 3u);
    EXPECT_EQ(store.value_count(), 15u);
  }
  auto i8 = make_store(VectorEncoding::kI8ScalarQuantized, {{}, {}});
  EXPECT_EQ(i8.row_count(0), 2u);  // zero-length rows still carry a scale each
  // An empty row quantizes with scale 0, as the store keeps one scale per row.
  EXPECT_EQ(i8.i8_scales().size(), 2u);
  EXPECT_EQ(i8.i8_scales()[0], 0.0f);
}

TEST(EncodedVectorStore, AbsentScores) {
  for (VectorEncoding e : kStorable) {
    auto store = make_store(e, random_rows(2, 4, 2));
    auto query = make_query(e, random_rows(1, 4, 3)[0]);
    EXPECT_TRUE(store.score_at(query, 1, 4).has_value());
    EXPECT_FALSE(store.score_at(query, 2, 4).has_value()) << "row at the row count";
    EXPECT_FALSE(store.score_at(query, kMax, 4).has_value()) << "row x dimension overflows";
    // kMax / 4 × 4 is kMax − 3, which fits, but adding the dimension 4 wraps.
    EXPECT_FALSE(store.score_at(query, kMax / 4, 4).has_value()) << "offset + dimension overflows";
    // Row 1 at dimension 5 needs values 5 to 9, but only 8 exist.
    EXPECT_FALSE(store.score_at(query, 1, 5).has_value()) << "end beyond the values";
    for (VectorEncoding other : kStorable) {
      if (other == e) continue;
      // A query in any other encoding is absent even for a valid row.
      EXPECT_FALSE(store.score_at(make_query(other, random_rows(1, 4, 3)[0]), 0, 4).has_value());
    }
  }
}

TEST(EncodedVectorStore, I8MissingScaleIsAbsent) {
  // One row of four codes with one scale, scored at dimension 2: rows 0 and 1 fit in the
  // codes, but only row 0 has a scale.
  std::vector<std::uint8_t> payload = {1, 2, 3, 4, 0, 0, 0x80, 0x3f};
  auto one_row = EncodedVectorStore::from_payload_bytes(VectorEncoding::kI8ScalarQuantized, 1, 4,
                                                        payload);
  ASSERT_TRUE(one_row.has_value());
  auto query = make_query(VectorEncoding::kI8ScalarQuantized, {1.0f, 1.0f});
  EXPECT_TRUE(one_row->score_at(query, 0, 2).has_value());
  // Row 1 at dimension 2 uses codes 2 and 3, which exist, but scale index 1 does not.
  EXPECT_FALSE(one_row->score_at(query, 1, 2).has_value());
  EXPECT_EQ(one_row->row_count(2), 1u);
  // The batch kernels of every level apply the same rule, also when the row is asked ahead.
  for (auto level : {kernels::KernelLevel::kScalar, kernels::KernelLevel::kAvx2, kernels::KernelLevel::kAvxVnni,
                     kernels::KernelLevel::kAvx512}) {
    if (!kernels::kernel_level_supported(level)) continue;
    const std::vector<std::size_t> rows = {1, 0, 1};
    // Each score and flag starts at the opposite of its expected value, so the call must write
    // every entry; absent rows must get score 0.
    float scores[3] = {7.0f, 7.0f, 7.0f};
    bool present[3] = {true, false, true};
    one_row->score_rows(query, rows, 2, scores, present, kernels::kernel_table(level));
    EXPECT_FALSE(present[0]) << kernels::kernel_level_name(level);
    EXPECT_TRUE(present[1]) << kernels::kernel_level_name(level);
    EXPECT_FALSE(present[2]) << kernels::kernel_level_name(level);
    EXPECT_EQ(bits(scores[1]), bits(*one_row->score_at(query, 0, 2)));
    EXPECT_EQ(scores[0], 0.0f);
    // And to a run of rows, where row 1 lies inside the codes.
    one_row->score_row_range(query, 0, 3, 2, scores, present, kernels::kernel_table(level));
    EXPECT_TRUE(present[0]) << kernels::kernel_level_name(level);
    EXPECT_FALSE(present[1]) << kernels::kernel_level_name(level);
    EXPECT_FALSE(present[2]) << kernels::kernel_level_name(level);
    EXPECT_EQ(bits(scores[0]), bits(*one_row->score_at(query, 0, 2)));
    EXPECT_EQ(scores[1], 0.0f);
  }
}

TEST(EncodedVectorStore, I8ScoreIsRowScaleTimesDotTimesQueryScale) {
  // Search for rows where the association matters, then demand the required order.
  const std::size_t d = 24;
  auto rows = random_rows(200, d, 4);
  auto store = make_store(VectorEncoding::kI8ScalarQuantized, rows);
  auto query = make_query(VectorEncoding::kI8ScalarQuantized, random_rows(1, d, 5)[0]);
  // Counts rows where the two multiplication orders differ, so the bit check below can tell the
  // orders apart.
  int order_sensitive = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto codes = store.i8_codes().subspan(r * d, d);
    std::int64_t dot = 0;
    // The exact integer dot product of the codes, widened to int64.
    for (std::size_t i = 0; i < d; ++i) dot += codes[i] * query.i8_codes()[i];
    const float fdot = static_cast<float>(dot);
    const float scale = store.i8_scales()[r];
    // The required order is the dot times the query scale first, then times the row scale.
    const float inner = fdot * query.i8_scale();
    const float want = scale * inner;
    const float other_inner = scale * fdot;
    const float other = other_inner * query.i8_scale();
    if (bits(want) != bits(other)) ++order_sensitive;
    auto got = store.score_at(query, r, d);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(bits(*got), bits(want)) << r;
  }
  // If no row depended on the order, the test would not prove that the order is enforced.
  EXPECT_GT(order_sensitive, 0);
}

TEST(EncodedVectorStore, I8QueryOfOtherLengthUsesSequentialFloatSum) {
  auto store = make_store(VectorEncoding::kI8ScalarQuantized, {{1.0f, -0.5f, 0.25f}});
  // Longer query: only the first three codes take part; shorter: only the two it has.
  for (std::vector<float> q : {std::vector<float>{0.5f, 1.0f, -1.0f, 0.75f}, std::vector<float>{1.0f, 0.5f}}) {
    auto query = make_query(VectorEncoding::kI8ScalarQuantized, q);
    // Starting from -0.0 means an empty sum stays -0.0.
    float sum = -0.0f;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, q.size()); ++i) {
      const float product = static_cast<float>(query.i8_codes()[i]) * static_cast<float>(store.i8_codes()[i]);
      // Products are added one at a time from left to right in float, over the shorter of the two
      // lengths.
      sum = sum + product;
    }
    const float inner = sum * query.i8_scale();
    EXPECT_EQ(bits(*store.score_at(query, 0, 3)), bits(store.i8_scales()[0] * inner));
  }
  // An empty query against a zero row: -0.0 x 0 x 0 keeps the sign of the starting -0.0 sum.
  auto zero = make_store(VectorEncoding::kI8ScalarQuantized, {{0.0f, 0.0f}});
  auto empty_query = make_query(VectorEncoding::kI8ScalarQuantized, {});
  // The empty query and the zero row both have scale 0, and -0.0 × 0 × 0 stays -0.0.
  EXPECT_EQ(bits(*zero.score_at(empty_query, 0, 2)), bits(-0.0f));
}

TEST(EncodedVectorStore, I8ZeroRowsAndQueriesScoreZero) {
  auto store = make_store(VectorEncoding::kI8ScalarQuantized, {{0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}});
  // The zero row's scale is 0, so its score is 0 for any query.
  EXPECT_EQ(*store.score_at(make_query(VectorEncoding::kI8ScalarQuantized, {1.0f, 1.0f, 1.0f}), 0, 3), 0.0f);
  EXPECT_EQ(*store.score_at(make_query(VectorEncoding::kI8ScalarQuantized, {0.0f, 0.0f, 0.0f}), 1, 3), 0.0f);
  // A query equal to a stored row has the same codes, so the dot is the sum of squared codes.
  auto same = make_query(VectorEncoding::kI8ScalarQuantized, {1.0f, 2.0f, 3.0f});
  // Row 1 starts at code offset 3, which is row × dimension.
  const auto codes = store.i8_codes().subspan(3, 3);
  ASSERT_TRUE(std::equal(codes.begin(), codes.end(), same.i8_codes().begin()));
  // 3 is the row's largest magnitude, so it maps to 127.
  EXPECT_EQ(codes[2], 127);
  // With scale 3/127, the values 1, 2, 3 give codes 42, 85, 127, and the dot is 1764 + 7225 +
  // 16129 = 25118.
  const float dot = static_cast<float>(codes[0] * codes[0] + codes[1] * codes[1] + codes[2] * codes[2]);
  const float inner = dot * same.i8_scale();
  EXPECT_EQ(*store.score_at(same, 1, 3), store.i8_scales()[1] * inner);
}

TEST(EncodedVectorStore, F32NonFiniteAndRefusedResultsAreRecomputedSequentially) {
  // The kernel's product overflows float: recomputed in order, inf + inf - inf gives NaN.
  auto store = make_store(VectorEncoding::kF32, {{1e30f, 1e30f, -1e30f}, {1.0f, 2.0f, 3.0f}});
  auto query = make_query(VectorEncoding::kF32, {1e10f, 1e10f, 1e10f});
  auto overflow = store.score_at(query, 0, 3);
  ASSERT_TRUE(overflow.has_value());
  EXPECT_TRUE(std::isnan(*overflow));
  // A finite result comes from the kernel, rounded to float.
  auto small = make_query(VectorEncoding::kF32, {0.5f, 0.25f, 2.0f});
  // 0.5 + 0.5 + 6 = 7, exact in float.
  EXPECT_EQ(*store.score_at(small, 1, 3), 7.0f);
  // A query of another length is refused by the kernel: sequential sum over the common prefix,
  // starting from -0.0 (so an empty query scores -0.0).
  auto short_query = make_query(VectorEncoding::kF32, {2.0f});
  // The common prefix has one element: 2 × 1 = 2.
  EXPECT_EQ(*store.score_at(short_query, 1, 3), 2.0f);
  auto empty_query = make_query(VectorEncoding::kF32, {});
  EXPECT_EQ(bits(*store.score_at(empty_query, 1, 3)), bits(-0.0f));
}

TEST(EncodedVectorStore, SixteenBitNonFiniteOrRefusedScoresZero) {
  auto bf16 = make_store(VectorEncoding::kBF16, {{1e38f, 1e38f}, {1.0f, 2.0f}});
  auto big = make_query(VectorEncoding::kBF16, {1e38f, 1e38f});
  // 1e38 squared overflows, and the 16-bit encodings report such a score as a present 0.0.
  EXPECT_EQ(bits(*bf16.score_at(big, 0, 2)), bits(0.0f));  // present, 0.0, not absent
  // 3 × 1 + 0.5 × 2 = 4; every operand is exact in bfloat16.
  EXPECT_EQ(*bf16.score_at(make_query(VectorEncoding::kBF16, {3.0f, 0.5f}), 1, 2), 4.0f);
  for (VectorEncoding e : {VectorEncoding::kF16, VectorEncoding::kBF16}) {
    auto store = make_store(e, {{1.0f, 2.0f}});
    // Unlike F32 and I8, a query of another length is not summed over the prefix; the score is
    // present and equal to 0.0.
    auto refused = store.score_at(make_query(e, {1.0f, 2.0f, 3.0f}), 0, 2);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(bits(*refused), bits(0.0f));
    std::vector<float> nan_row = {std::nanf(""), 1.0f};
    auto nan_store = make_store(e, {nan_row});
    EXPECT_EQ(*nan_store.score_at(make_query(e, {1.0f, 1.0f}), 0, 2), 0.0f);
  }
}

TEST(EncodedVectorStore, PayloadRoundTripsForEveryVariant) {
  auto rows = random_rows(7, 13, 6);
  // A NaN, a negative infinity and an all-zero row exercise special values in every encoding's
  // round trip.
  rows[2][3] = std::nanf("");
  rows[4][0] = -std::numeric_limits<float>::infinity();
  rows[5] = std::vector<float>(13, 0.0f);
  for (VectorEncoding e : kStorable) {
    auto store = make_store(e, rows);
    const auto bytes = store.to_payload_bytes();
    // The size estimate must equal the serialized length exactly.
    EXPECT_EQ(bytes.size(), store.estimated_payload_bytes());
    auto loaded = EncodedVectorStore::from_payload_bytes(e, 7, 13, bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    // Reading a payload back and writing it again gives the same bytes.
    EXPECT_EQ(loaded->to_payload_bytes(), bytes);
    EXPECT_EQ(loaded->encoding(), e);
    auto query = make_query(e, rows[1]);
    for (std::size_t r = 0; r < 7; ++r) {
      auto a = store.score_at(query, r, 13);
      auto b = loaded->score_at(query, r, 13);
      ASSERT_EQ(a.has_value(), b.has_value());
      EXPECT_EQ(bits(*a), bits(*b));
    }
  }
}

TEST(EncodedVectorStore, PayloadLayoutIsLittleEndianWithScalesAfterCodes) {
  auto i8 = make_store(VectorEncoding::kI8ScalarQuantized, {{127.0f, -127.0f}, {0.0f, 0.0f}});
  // Row 0 has scale 1 and codes 0x7f and 0x81 (−127 in two's complement); row 1 has zero codes;
  // the scales 1.0f and 0.0f follow all the codes.
  EXPECT_EQ(i8.to_payload_bytes(),
            (std::vector<std::uint8_t>{0x7f, 0x81, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00}));
  auto f32 = make_store(VectorEncoding::kF32, {{1.0f}});
  EXPECT_EQ(f32.to_payload_bytes(), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f}));
  auto f16 = make_store(VectorEncoding::kF16, {{1.0f, -2.0f}});
  // 1.0 is 0x3c00 and −2.0 is 0xc000, each written low byte first.
  EXPECT_EQ(f16.to_payload_bytes(), (std::vector<std::uint8_t>{0x00, 0x3c, 0x00, 0xc0}));
  auto bf16 = make_store(VectorEncoding::kBF16, {{1.0f}});
  // bfloat16 1.0 is 0x3f80, the upper half of the float 1.0 bits.
  EXPECT_EQ(bf16.to_payload_bytes(), (std::vector<std::uint8_t>{0x80, 0x3f}));
}

TEST(EncodedVectorStore, PayloadErrors) {
  struct Case {
    VectorEncoding encoding;
    std::uint64_t rows, dimension;
    std::size_t size;
    const char* message;
  } cases[] = {
      {VectorEncoding::kI8ScalarQuantized, 3, 4, 3 * 4 + 3 * 4 + 1,
       "invalid index format: vector payload size mismatch: expected 24 bytes, got 25"},
      {VectorEncoding::kI8ScalarQuantized, 3, 4, 23,
       "invalid index format: vector payload size mismatch: expected 24 bytes, got 23"},
      {VectorEncoding::kF32, 2, 3, 25, "invalid index format: vector payload size mismatch: expected 24 bytes, got 25"},
      {VectorEncoding::kF16, 2, 3, 11, "invalid index format: vector payload size mismatch: expected 12 bytes, got 11"},
      {VectorEncoding::kBF16, 0, 3, 1, "invalid index format: vector payload size mismatch: expected 0 bytes, got 1"},
      {VectorEncoding::kF32, 1ull << 62, 2, 0,
       "invalid index format: vector payload size mismatch: expected 36893488147419103232 bytes, got 0"},
      {VectorEncoding::kF32, 1ull << 32, 1ull << 32, 0, "invalid index format: vector count and dimension overflow"},
      // The overflow check comes before the encoding check.
      {VectorEncoding::kBinaryQuantized, 1ull << 40, 1ull << 40, 0,
       "invalid index format: vector count and dimension overflow"},
  };
  // I8 expects rows × dimension code bytes plus 4 bytes of scale per row: 12 + 12 = 24. 2^62 × 2 ×
  // 4 = 2^65 is still reported in full, while 2^32 × 2^32 overflows the value count and gives the
  // overflow error.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.size, 0);
    auto result = EncodedVectorStore::from_payload_bytes(c.encoding, c.rows, c.dimension, bytes);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), ErrorKind::kInvalidIndexFormat);
    EXPECT_EQ(result.error().to_string(), c.message);
  }
  // Exactly 24 zero bytes is accepted: all-zero codes and scales.
  auto exact = EncodedVectorStore::from_payload_bytes(VectorEncoding::kI8ScalarQuantized, 3, 4,
                                                      std::vector<std::uint8_t>(24, 0));
  EXPECT_TRUE(exact.has_value());
}

TEST(EncodedVectorStore, SelectRows) {
  auto rows = random_rows(5, 6, 8);
  for (VectorEncoding e : kStorable) {
    auto store = make_store(e, rows);
    const auto before = store.to_payload_bytes();
    // Rows may repeat and appear in any order.
    const std::size_t pick[] = {4, 0, 4, 2};
    auto selected = store.select_rows(pick, 6);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->encoding(), e);
    EXPECT_EQ(selected->row_count(6), 4u);
    auto expected = make_store(e, {rows[4], rows[0], rows[4], rows[2]});
    // The selection must match, byte for byte, a store built directly from those rows.
    EXPECT_EQ(selected->to_payload_bytes(), expected.to_payload_bytes());

    // An empty selection gives an empty store that keeps the encoding.
    auto none = store.select_rows({}, 6);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->estimated_payload_bytes(), 0u);
    EXPECT_EQ(none->encoding(), e);

    // 5 equals the row count; kMax overflows the product; kMax / 6 × 6 is kMax − 3, so adding 6
    // wraps.
    for (std::size_t bad : {std::size_t{5}, kMax, kMax / 6}) {
      const std::size_t with_bad[] = {1, bad};
      auto failed = store.select_rows(with_bad, 6);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().to_string(),
                "invalid index format: vector row " + std::to_string(bad) +
                    " is unavailable for compaction at dimension 6; reload the index from its last saved snapshot "
                    "before retrying compaction");
    }
    // Failed selections leave the source store unchanged.
    EXPECT_EQ(store.to_payload_bytes(), before);
  }
}

TEST(EncodedVectorStore, ReserveRowsSaturatesAndStaysUsable) {
  for (VectorEncoding e : kStorable) {
    auto store = make_store(e, {});
    // Huge reservation requests must not abort, and the store must accept a push afterwards.
    store.reserve_rows(kMax, kMax);
    store.reserve_rows(kMax / 2, 3);
    // A 2-value row is pushed even though dimension 3 was reserved.
    store.push(std::vector<float>{1.0f, 2.0f});
    EXPECT_EQ(store.row_count(2), 1u);
  }
}

TEST(EncodedVectorStore, RowBuffersAreCacheLineAligned) {
  for (VectorEncoding e : kStorable) {
    auto store = make_store(e, random_rows(3, 5, 9));
    const void* data = e == VectorEncoding::kF32   ? static_cast<const void*>(store.f32_values().data())
                       : e == VectorEncoding::kI8ScalarQuantized ? static_cast<const void*>(store.i8_codes().data())
                                                                 : static_cast<const void*>(store.patterns().data());
    // The row buffer in use must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u);
  }
}

// The batch API and the I8 scan helpers against score_at, on every kernel level.
class BatchScoringTest : public ::testing::TestWithParam<kernels::KernelLevel> {
 protected:
  void SetUp() override {
    if (!kernels::kernel_level_supported(GetParam())) GTEST_SKIP() << "not supported";
    k_ = &kernels::kernel_table(GetParam());
  }
  void check_dimension(std::size_t d);

  const kernels::KernelTable* k_ = nullptr;
};

TEST_P(BatchScoringTest, ScoreRowsEqualsScoreAtBitForBit) {
  // 384 and 100: whole 64-element steps and a masked tail in the several-rows-at-once kernels.
  for (std::size_t d : {1u, 37u, 64u, 100u, 130u, 384u}) check_dimension(d);
}

void BatchScoringTest::check_dimension(std::size_t d) {
  auto rows = random_rows(50, d, 10);
  // Row 3 is all zero, row 7 holds a value near the float maximum, and row 8's products with
  // itself are 1e40 and overflow.
  rows[3] = std::vector<float>(d, 0.0f);
  rows[7][d / 2] = 3e38f;
  rows[8] = std::vector<float>(d, 1e20f);
  // Includes the last row, one past the end, two overflowing row numbers and a repeated row.
  std::vector<std::size_t> picks = {0, 49, 50, kMax, kMax / d, 3, 7, 8, 8, 12};
  for (std::size_t r = 0; r < 50; r += 3) picks.push_back(r);
  // A contiguous run, as an unfiltered scan asks for, then a group with one row out of bounds.
  for (std::size_t r = 0; r < 50; ++r) picks.push_back(r);
  for (std::size_t r : {4u, 5u, 50u, 6u}) picks.push_back(r);
  for (VectorEncoding e : kStorable) {
    auto store = make_store(e, rows);
    // Queries: random, two of the special rows, empty, 3 longer and 1 shorter than d; for d = 1
    // the shorter one is also empty.
    std::vector<std::vector<float>> queries = {random_rows(1, d, 11)[0], rows[8], rows[7], {},
                                               random_rows(1, d + 3, 12)[0], random_rows(1, d - 1, 13)[0]};
    for (const auto& q : queries) {
      // Every query encoding meets every store encoding, so mismatched pairs must also come back
      // absent from the batch calls.
      for (VectorEncoding qe : kStorable) {
        auto query = make_query(qe, q);
        std::vector<float> scores(picks.size(), 123.0f);
        // The flags start uninitialized, so only the values score_rows writes decide the checks.
        std::unique_ptr<bool[]> present(new bool[picks.size()]);
        store.score_rows(query, picks, d, scores.data(), present.get(), *k_);
        const auto view = store.i8_rows();
        const auto prepared = prepare_i8_query(query, *k_);
        for (std::size_t i = 0; i < picks.size(); ++i) {
          const auto want = store.score_at(query, picks[i], d, *k_);
          ASSERT_EQ(present[i], want.has_value()) << i;
          if (want) {
            ASSERT_EQ(bits(scores[i]), bits(*want)) << "d=" << d << " row " << picks[i];
          }
          // The I8 scan path is compared only when both the row view and the prepared query are
          // available.
          if (view && prepared) {
            const auto fast = score_i8_row(*view, *prepared, picks[i], d);
            ASSERT_EQ(fast.has_value(), want.has_value());
            if (want) {
              ASSERT_EQ(bits(*fast), bits(*want));
            }
          }
        }
        // Runs of consecutive rows: inside, crossing the end of the store, past it, empty,
        // and near the largest row number, where the run stops short of wrapping around.
        const std::pair<std::size_t, std::size_t> runs[] = {{0, 50}, {13, 20}, {45, 12}, {50, 3}, {7, 0},
                                                            {kMax - 2, 6}, {kMax / d, 2}};
        for (const auto& [first, count] : runs) {
          // One extra slot acts as a sentinel that must stay untouched.
          std::vector<float> run_scores(count + 1, 123.0f);
          std::unique_ptr<bool[]> run_present(new bool[count + 1]);
          run_present[count] = true;
          store.score_row_range(query, first, count, d, run_scores.data(), run_present.get(), *k_);
          for (std::size_t i = 0; i < count; ++i) {
            const std::size_t row = first + i;
            // A row number smaller than first means the run wrapped, so the slot must be absent.
            const auto want = row < first ? std::nullopt : store.score_at(query, row, d, *k_);
            ASSERT_EQ(run_present[i], want.has_value()) << "run at " << first << " row " << i;
            // Absent rows must have a score of 0.0 written, not a left-over value.
            ASSERT_EQ(bits(run_scores[i]), bits(want.value_or(0.0f))) << "d=" << d << " run at " << first << " row " << i;
          }
          EXPECT_EQ(run_scores[count], 123.0f);  // nothing written past the run
          EXPECT_TRUE(run_present[count]);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BatchScoringTest,
                         ::testing::Values(kernels::KernelLevel::kScalar, kernels::KernelLevel::kAvx2,
                                           kernels::KernelLevel::kAvxVnni, kernels::KernelLevel::kAvx512),
                         [](const auto& info) { return std::string(kernels::kernel_level_name(info.param)); });

TEST(EncodedVectorStore, I8ScoresAgreeAcrossKernelLevels) {
  // The int8 path is exact, so every level must give identical bits.
  const std::size_t d = 384;
  auto store = make_store(VectorEncoding::kI8ScalarQuantized, random_rows(40, d, 14));
  auto query = make_query(VectorEncoding::kI8ScalarQuantized, random_rows(1, d, 15)[0]);
  const auto& scalar = kernels::kernel_table(kernels::KernelLevel::kScalar);
  std::vector<float> reference;
  // The scalar table gives the reference bits for each row.
  for (std::size_t r = 0; r < 40; ++r) reference.push_back(*store.score_at(query, r, d, scalar));
  for (auto level : {kernels::KernelLevel::kAvx2, kernels::KernelLevel::kAvxVnni, kernels::KernelLevel::kAvx512}) {
    if (!kernels::kernel_level_supported(level)) continue;
    const auto& table = kernels::kernel_table(level);
    for (std::size_t r = 0; r < 40; ++r) EXPECT_EQ(bits(*store.score_at(query, r, d, table)), bits(reference[r]));
  }
}

}  // namespace
}  // namespace lanternfolio
