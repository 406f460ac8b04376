/*
 * Tests ByteWriter and ByteReader as a pair: values written in turn come back in the same order
 * and little-endian, and a read past the end or one whose offset would overflow fails with the
 * format's own messages. Signed variable-length integers are checked against a table of exact
 * encodings and against the rules for a tenth byte. Every reader is built over its bytes plus
 * kMessages, and the failure tests expect those texts inside an invalid-index-format error.
 */
#include "core/base/byte_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lanternfolio {
namespace {

// The first text is what a reader reports when data ends early; the second is what it reports when
// the offset plus a length would overflow.
constexpr ByteFormatMessages kMessages{"test file ended unexpectedly", "test reader offset overflow"};

using Bytes = std::vector<std::uint8_t>;

TEST(ByteIoTest, RoundTripsLittleEndianValues) {
  ByteWriter writer;
  writer.write_u8(0xAB);
  writer.write_u32(0x01020304);
  writer.write_u64(0x1122334455667788ULL);
  writer.write_i64(std::numeric_limits<std::int64_t>::min());
  writer.write_f64(-0.0);
  writer.write_bytes(std::string_view("xy"));
  const auto bytes = writer.take();
  // 1 + 4 + 8 + 8 + 8 + 2 = 31 bytes: write_bytes adds no length prefix and there is no padding
  // between values.
  ASSERT_EQ(bytes.size(), 1u + 4 + 8 + 8 + 8 + 2);
  EXPECT_EQ(bytes[1], 0x04);  // least significant byte first
  ByteReader reader(bytes, kMessages);
  EXPECT_EQ(*reader.read_u8(), 0xAB);
  EXPECT_EQ(*reader.read_u32(), 0x01020304u);
  EXPECT_EQ(*reader.read_u64(), 0x1122334455667788ULL);
  EXPECT_EQ(*reader.read_i64(), std::numeric_limits<std::int64_t>::min());
  // -0.0 compares equal to 0.0, so signbit is what shows the sign bit survived.
  EXPECT_TRUE(std::signbit(*reader.read_f64()));
  auto tail = reader.read_exact(2);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ((*tail)[1], 'y');
  // All 31 bytes have been consumed, with nothing left over.
  EXPECT_TRUE(reader.at_end());
}

TEST(ByteIoTest, RefusesToReadPastTheEndWithoutMoving) {
  const std::uint8_t bytes[3] = {1, 2, 3};
  ByteReader reader(bytes, kMessages);
  auto value = reader.read_u32();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().to_string(), "invalid index format: test file ended unexpectedly");
  // A failed read consumes nothing: the offset stays 0 and all 3 bytes remain.
  EXPECT_EQ(reader.offset(), 0u);
  EXPECT_EQ(reader.remaining(), 3u);
}

TEST(ByteIoTest, ReportsOffsetOverflow) {
  const std::uint8_t bytes[3] = {1, 2, 3};
  ByteReader reader(bytes, kMessages);
  // The offset is now 1, so 1 + SIZE_MAX wraps; this must be reported as overflow, not as end of
  // data.
  ASSERT_TRUE(reader.read_u8().has_value());
  auto huge = reader.read_exact(std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "invalid index format: test reader offset overflow");
}

struct VarintCase {
  std::int64_t value;
  Bytes bytes;
};

TEST(ByteIoTest, VarintEncodesAndDecodesKnownValues) {
  // The table shows a zigzag mapping (n ≥ 0 to 2n, n < 0 to -2n-1), then 7 bits per byte, lowest
  // first, with the top bit meaning that more bytes follow. For example, 300 maps to 600 = 0x258,
  // giving 0x58|0x80 = 0xD8 and then 600>>7 = 0x04. The maximum maps to 2^64-2, which needs ten
  // bytes.
  const VarintCase cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {63, {0x7E}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {300, {0xD8, 0x04}},
      {std::numeric_limits<std::int64_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {std::numeric_limits<std::int64_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    ByteWriter writer;
    writer.write_var_i64(c.value);
    EXPECT_EQ(writer.bytes(), c.bytes) << c.value;
    ByteReader reader(c.bytes, kMessages);
    auto read = reader.read_var_i64();
    ASSERT_TRUE(read) << c.value;
    EXPECT_EQ(*read, c.value);
    // Decoding must stop exactly at the end of the encoding.
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(ByteIoTest, VarintTenthByteRules) {
  // A tenth byte with its top bit set is too long.
  const Bytes too_long(10, 0xFF);
  ByteReader long_reader(too_long, kMessages);
  auto result = long_reader.read_var_i64();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().arg(0), "variable-length integer is too long");

  // Only the lowest bit of the tenth byte counts.
  Bytes high_bits(9, 0xFF);
  // Nine 0xFF bytes give 63 one bits, and the tenth byte's low bit sets bit 63; all 64 bits set
  // decode to the minimum, while the other six set bits of 0x7F are dropped.
  high_bits.push_back(0x7F);
  ByteReader high_reader(high_bits, kMessages);
  auto masked = high_reader.read_var_i64();
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked, std::numeric_limits<std::int64_t>::min());

  // Running out mid-number is the format's end-of-data error.
  const Bytes truncated = {0x80, 0x80};
  ByteReader short_reader(truncated, kMessages);
  auto ended = short_reader.read_var_i64();
  ASSERT_FALSE(ended);
  // A varint cut short reports the same end-of-data text from kMessages as a fixed-width read.
  EXPECT_EQ(ended.error().arg(0), "test file ended unexpectedly");
}

}  // namespace
}  // namespace lanternfolio
