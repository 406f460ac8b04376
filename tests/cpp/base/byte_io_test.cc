#include "core/base/byte_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lanternfolio {
namespace {

constexpr ByteFormatMessages kMessages{"test file ended unexpectedly", "test reader offset overflow"};

TEST(ByteIoTest, RoundTripsLittleEndianValues) {
  ByteWriter writer;
  writer.write_u8(0xAB);
  writer.write_u32(0x01020304);
  writer.write_u64(0x1122334455667788ULL);
  writer.write_i64(std::numeric_limits<std::int64_t>::min());
  writer.write_f64(-0.0);
  writer.write_bytes(std::string_view("xy"));
  const auto bytes = writer.take();
  ASSERT_EQ(bytes.size(), 1u + 4 + 8 + 8 + 8 + 2);
  EXPECT_EQ(bytes[1], 0x04);  // least significant byte first
  ByteReader reader(bytes, kMessages);
  EXPECT_EQ(*reader.read_u8(), 0xAB);
  EXPECT_EQ(*reader.read_u32(), 0x01020304u);
  EXPECT_EQ(*reader.read_u64(), 0x1122334455667788ULL);
  EXPECT_EQ(*reader.read_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(*reader.read_f64()));
  auto tail = reader.read_exact(2);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ((*tail)[1], 'y');
  EXPECT_TRUE(reader.at_end());
}

TEST(ByteIoTest, RefusesToReadPastTheEndWithoutMoving) {
  const std::uint8_t bytes[3] = {1, 2, 3};
  ByteReader reader(bytes, kMessages);
  auto value = reader.read_u32();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().to_string(), "invalid index format: test file ended unexpectedly");
  EXPECT_EQ(reader.offset(), 0u);
  EXPECT_EQ(reader.remaining(), 3u);
}

TEST(ByteIoTest, ReportsOffsetOverflow) {
  const std::uint8_t bytes[3] = {1, 2, 3};
  ByteReader reader(bytes, kMessages);
  ASSERT_TRUE(reader.read_u8().has_value());
  auto huge = reader.read_exact(std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "invalid index format: test reader offset overflow");
}

}  // namespace
}  // namespace lanternfolio
