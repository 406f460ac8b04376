#include "core/base/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternfolio {
namespace {

TEST(MetadataTest, EstimateCountsKeyBytesAndValueSizes) {
  EXPECT_EQ(estimated_metadata_payload_bytes({}), 0u);
  EXPECT_EQ(estimated_metadata_payload_bytes({{"a", MetadataValue(true)}}), 2u);
  EXPECT_EQ(estimated_metadata_payload_bytes({{"ab", MetadataValue(std::string("xyz"))}}), 5u);
  for (const MetadataValue& v : {MetadataValue(std::int64_t{-7}), MetadataValue(2.5), MetadataValue(TimestampMillis{1})}) {
    EXPECT_EQ(estimated_metadata_payload_bytes({{"n", v}}), 9u);
  }
}

TEST(MetadataTest, MapIsOrderedByKeyBytes) {
  MetadataMap map{{"b", MetadataValue(true)}, {"\xc3\xa9", MetadataValue(true)}, {"a", MetadataValue(true)},
                  {"ab", MetadataValue(true)}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace lanternfolio
