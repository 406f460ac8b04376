#include "core/base/metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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

using Reference = std::map<std::string, MetadataValue, std::less<>>;

std::vector<std::pair<std::string, MetadataValue>> entries_of(const MetadataMap& map) {
  return {map.begin(), map.end()};
}
std::vector<std::pair<std::string, MetadataValue>> entries_of(const Reference& map) {
  return {map.begin(), map.end()};
}

// Every mutation the engine makes, applied to the flat map and to an ordered map, with keys
// that share prefixes and bytes above 0x7f; the two must hold the same entries in the same order.
TEST(MetadataMapTest, BehavesAsAnOrderedMap) {
  const std::vector<std::string> keys = {"", "a", "ab", "b", "\xc3\xa9", "\xff", "aa", "z"};
  std::mt19937_64 rng(3);
  MetadataMap flat;
  Reference reference;
  for (int step = 0; step < 4000; ++step) {
    const std::string& key = keys[rng() % keys.size()];
    const MetadataValue value = static_cast<std::int64_t>(rng() % 100);
    switch (rng() % 5) {
      case 0:
        EXPECT_EQ(flat.insert_or_assign(key, value).second, reference.insert_or_assign(key, value).second);
        break;
      case 1:
        EXPECT_EQ(flat.emplace(key, value).second, reference.emplace(key, value).second);
        break;
      case 2:
        EXPECT_EQ(flat.erase(key), reference.erase(key));
        break;
      case 3:
        flat[key] = value;
        reference[key] = value;
        break;
      default:
        EXPECT_EQ(flat.count(key), reference.count(key));
        if (reference.contains(key)) {
          EXPECT_EQ(flat.at(key), reference.at(key));
        }
    }
    ASSERT_EQ(entries_of(flat), entries_of(reference)) << "step " << step;
  }
  EXPECT_THROW((void)MetadataMap().at("x"), std::out_of_range);
}

TEST(MetadataMapTest, BuildersKeepTheRulesOfTheMapTheyReplace) {
  // An initializer list keeps the first of equal keys; from_entries keeps the last, as inserting
  // the entries in turn with insert_or_assign would.
  const MetadataMap listed{{"b", std::int64_t{1}}, {"a", true}, {"b", std::int64_t{2}}};
  EXPECT_EQ(entries_of(listed), entries_of(Reference{{"a", true}, {"b", std::int64_t{1}}}));
  const MetadataMap built = MetadataMap::from_entries(
      {{"b", std::int64_t{1}}, {"a", true}, {"b", std::int64_t{2}}, {"\xc3\xa9", 0.5}, {"a", false}});
  EXPECT_EQ(entries_of(built), entries_of(Reference{{"a", false}, {"b", std::int64_t{2}}, {"\xc3\xa9", 0.5}}));
  EXPECT_TRUE(MetadataMap::from_entries({}).empty());

  // overlaid: the chunk's entries win over the record's of the same key; the rest are merged.
  const MetadataMap record{{"a", std::int64_t{1}}, {"m", std::string("r")}, {"z", true}};
  const MetadataMap chunk{{"b", std::int64_t{2}}, {"m", std::string("c")}};
  EXPECT_EQ(entries_of(MetadataMap::overlaid(record, chunk)),
            entries_of(Reference{{"a", std::int64_t{1}}, {"b", std::int64_t{2}}, {"m", std::string("c")}, {"z", true}}));
  EXPECT_EQ(MetadataMap::overlaid(record, {}), record);
  EXPECT_EQ(MetadataMap::overlaid({}, chunk), chunk);
}

// Out-of-order input of any size is ordered once, not shifted entry by entry.
TEST(MetadataMapTest, LargeUnorderedInputIsOrderedOnce) {
  std::vector<MetadataMap::value_type> entries;
  for (int i = 200000; i > 0; --i) entries.emplace_back(std::to_string(i), std::int64_t{i});
  const MetadataMap map = MetadataMap::from_entries(std::move(entries));
  ASSERT_EQ(map.size(), 200000u);
  EXPECT_EQ(map.begin()->first, "1");
  EXPECT_EQ(std::get<std::int64_t>(map.at("99999")), 99999);
}

}  // namespace
}  // namespace lanternfolio
