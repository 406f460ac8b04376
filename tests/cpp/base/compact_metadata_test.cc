/*
 * Checks CompactMetadata against MetadataMap as the reference. Each case map is converted with
 * from_map and compared entry by entry at the bit level, by lookups of present and absent keys,
 * through copy, assignment and move, and by equality. The reused CompactMetadataBuilder and
 * CompactMetadata::overlaid are compared with MetadataMap::from_entries and MetadataMap::overlaid
 * on random entries with repeated keys. A large input given in reverse order checks that the built
 * result is in key order and that a repeated key keeps its last value.
 */
#include "core/base/compact_metadata.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace lanternfolio {
namespace {

// The entries cannot fit in a pointer-sized handle; they sit in a separate block whose size
// block_bytes reports.
static_assert(sizeof(CompactMetadata) == sizeof(void*), "a chunk's metadata handle is one pointer");

// A value by its exact content: kind, text, and the bits of numbers (so NaN payloads and -0.0
// compare as stored, not by IEEE equality).
using Exact = std::tuple<int, std::string, std::uint64_t>;
// The first element tags the kind, because integers and timestamps both turn into the same uint64
// (-1 becomes all ones); without it, integer 1 and timestamp 1 would compare equal.
Exact exact(MetadataValueView value) {
  switch (value.kind()) {
    case MetadataKind::kString: return {0, std::string(value.as_string()), 0};
    case MetadataKind::kInteger: return {1, "", static_cast<std::uint64_t>(value.as_integer())};
    case MetadataKind::kFloat: return {2, "", std::bit_cast<std::uint64_t>(value.as_float())};
    case MetadataKind::kBoolean: return {3, "", value.as_boolean() ? 1 : 0};
    case MetadataKind::kTimestampMillis: return {4, "", static_cast<std::uint64_t>(value.as_timestamp_millis())};
  }
  // Reached only for a kind outside the enumerators handled above.
  return {};
}
std::vector<std::pair<std::string, Exact>> exact_entries(const MetadataMap& map) {
  std::vector<std::pair<std::string, Exact>> out;
  for (const auto& [key, value] : map) out.emplace_back(key, exact(value));
  return out;
}
std::vector<std::pair<std::string, Exact>> exact_entries(const CompactMetadata& compact) {
  std::vector<std::pair<std::string, Exact>> out;
  // Compact keys are converted to std::string so that both overloads yield the same type and can
  // be compared directly.
  for (const auto& [key, value] : compact) out.emplace_back(std::string(key), exact(value));
  return out;
}

MetadataMap numbered(std::size_t n) {
  MetadataMap map;
  // Keys run "k0" to "k{n-1}" and values are i-3, so n = 7 gives values -3 to 3. In byte order
  // "k10" sorts before "k2".
  for (std::size_t i = 0; i < n; ++i) map.emplace("k" + std::to_string(i), static_cast<std::int64_t>(i) - 3);
  return map;
}

struct Case {
  const char* name;
  MetadataMap map;
};

std::vector<Case> cases() {
  // A NaN with payload bits set, so the case fails unless those bits survive the round trip.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8'0000'0000'1234});
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The case names state the boundary each map targets: kinds, integer extremes, special floats,
  // keys that are prefixes of one another, string lengths around 15/16, 128 and 70000 bytes, and
  // entry counts.
  return {
      {"empty", {}},
      {"the benchmark's three fields",
       {{"source", std::string("corpus_3")}, {"year", std::int64_t{2003}}, {"position", std::int64_t{4}}}},
      {"every kind",
       {{"s", std::string("caf\xC3\xA9")}, {"i", std::int64_t{-300}}, {"f", 2.5}, {"b", true}, {"c", false},
        {"t", TimestampMillis{1700000000000}}}},
      {"integer and timestamp extremes",
       {{"a", kMin}, {"b", kMax}, {"c", std::int64_t{0}}, {"d", std::int64_t{-1}}, {"e", TimestampMillis{kMin}},
        {"f", TimestampMillis{kMax}}, {"g", std::int64_t{63}}, {"h", std::int64_t{-64}}, {"i", std::int64_t{64}}}},
      {"floats kept to the bit",
       {{"nan", nan}, {"negative zero", -0.0}, {"zero", 0.0}, {"inf", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()}, {"tiny", std::numeric_limits<double>::denorm_min()}}},
      {"keys that prefix each other",
       {{"", std::int64_t{0}}, {"a", std::int64_t{1}}, {"ab", std::int64_t{2}}, {"abc", std::int64_t{3}},
        {"b", std::int64_t{4}}, {"\xC3\xA9", std::int64_t{5}}, {"\xFF", std::int64_t{6}}}},
      {"short and long strings",
       {{"empty", std::string()}, {"sso", std::string(15, 'x')}, {"beyond sso", std::string(16, 'y')},
        {"two-byte length", std::string(128, 'z')}, {"three-byte length", std::string(70000, 'w')},
        {std::string(200, 'k'), std::string("long key")}}},
      {"seven entries (walked)", numbered(7)},
      {"eight entries (bisected)", numbered(8)},
      {"many entries", numbered(1000)},
  };
}

// Keys absent from `map`: before, between and after its keys, and prefixes or extensions of them.
std::vector<std::string> absent_keys(const MetadataMap& map) {
  // Every key adds two probes: itself extended by 0x01, and itself without its last byte. A probe
  // the map happens to hold is filtered out; for example, key "ab" yields "a", which the prefix
  // case holds, so "a" is not kept as an absent key.
  std::vector<std::string> probes = {"", "0", "a", "k", "k1a", "zz", "\xFF\xFF", "position0", "yea", "years"};
  for (const auto& [key, value] : map) {
    probes.push_back(key + "\x01");
    if (!key.empty()) probes.push_back(key.substr(0, key.size() - 1));
  }
  std::vector<std::string> absent;
  for (std::string& probe : probes) {
    if (!map.contains(probe)) absent.push_back(std::move(probe));
  }
  return absent;
}

TEST(CompactMetadataTest, HoldsWhatTheMapHolds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const CompactMetadata compact = CompactMetadata::from_map(c.map);
    EXPECT_EQ(compact.size(), c.map.size());
    EXPECT_EQ(compact.empty(), c.map.empty());
    // An empty map allocates no block at all, and every non-empty map does allocate one.
    EXPECT_EQ(compact.block_bytes() == 0, c.map.empty());
    EXPECT_EQ(exact_entries(compact), exact_entries(c.map));
    EXPECT_EQ(exact_entries(compact.to_map()), exact_entries(c.map));
    EXPECT_EQ(estimated_metadata_payload_bytes(compact), estimated_metadata_payload_bytes(c.map));
    for (const auto& [key, value] : c.map) {
      const std::optional<MetadataValueView> found = compact.find(key);
      ASSERT_TRUE(found.has_value()) << key;
      EXPECT_EQ(exact(*found), exact(value)) << key;
    }
    for (const std::string& key : absent_keys(c.map)) EXPECT_FALSE(compact.contains(key)) << key;

    // Copies are whole and independent; a moved-from value is empty.
    CompactMetadata copy = compact;
    EXPECT_EQ(exact_entries(copy), exact_entries(c.map));
    EXPECT_EQ(copy.block_bytes(), compact.block_bytes());
    // Starting with an entry means the assignment below must replace an existing block rather than
    // fill an empty one.
    CompactMetadata assigned = CompactMetadata::from_map({{"other", true}});
    assigned = copy;
    const CompactMetadata moved = std::move(copy);
    EXPECT_EQ(exact_entries(moved), exact_entries(c.map));
    EXPECT_EQ(exact_entries(assigned), exact_entries(c.map));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  }
}

TEST(CompactMetadataTest, EqualityIsTheMapsEquality) {
  // Same entries, with Float compared by IEEE equality: a map holding NaN is unequal to itself.
  const std::vector<Case> all = cases();
  for (const Case& a : all) {
    for (const Case& b : all) {
      SCOPED_TRACE(std::string(a.name) + " / " + b.name);
      // The map's own == is the oracle. For the NaN case, even a map compared with itself is
      // unequal.
      const bool expected = a.map == b.map;
      EXPECT_EQ(CompactMetadata::from_map(a.map) == CompactMetadata::from_map(b.map), expected);
      EXPECT_EQ(CompactMetadata::from_map(a.map) == b.map, expected);
    }
  }
  const auto one = [](MetadataValue value) { return CompactMetadata::from_map({{"x", std::move(value)}}); };
  // The exact bits differ, but equality is IEEE equality, so -0.0 equals 0.0.
  EXPECT_TRUE(one(-0.0) == one(0.0));
  // Equal numbers of different kinds are unequal.
  EXPECT_FALSE(one(std::int64_t{1}) == one(TimestampMillis{1}));
  EXPECT_FALSE(one(std::int64_t{1}) == one(1.0));
  EXPECT_FALSE(one(true) == one(std::int64_t{1}));
  // The embedded NUL counts, so the lengths 1 and 2 differ.
  EXPECT_FALSE(one(std::string("a")) == one(std::string("a\0", 2)));
  EXPECT_FALSE(one(true) == CompactMetadata::from_map({{"y", true}}));
  EXPECT_FALSE(one(true) == CompactMetadata::from_map({{"x", true}, {"y", true}}));
}

// The builder and overlaid against the map's own builders, on random entries with repeated
// keys in any order.
TEST(CompactMetadataTest, BuildersAgreeWithTheMapBuilders) {
  // The keys include prefixes of one another, non-ASCII bytes, and "k10" sorting between "k1" and
  // "k2".
  const std::vector<std::string> keys = {"", "a", "ab", "b", "\xC3\xA9", "\xFF", "k0", "k1", "k10", "k2", "z"};
  std::mt19937_64 rng(11);
  auto random_value = [&]() -> MetadataValue {
    switch (rng() % 5) {
      case 0: return std::string(rng() % 40, static_cast<char>('a' + rng() % 26));
      case 1: return static_cast<std::int64_t>(rng());
      // Any 64-bit pattern, so NaNs, infinities and subnormals all appear.
      case 2: return std::bit_cast<double>(rng());
      case 3: return rng() % 2 == 0;
      default: return TimestampMillis{static_cast<std::int64_t>(rng() % 4000000000000)};
    }
  };
  auto random_entries = [&](std::size_t max) {
    // Between 0 and max entries, with keys drawn from 11 names, so repeated keys are common.
    std::vector<MetadataMap::value_type> entries(rng() % (max + 1));
    for (auto& entry : entries) entry = {keys[rng() % keys.size()], random_value()};
    return entries;
  };
  CompactMetadataBuilder builder;  // reused, as a decoder reuses it
  for (int round = 0; round < 500; ++round) {
    const std::vector<MetadataMap::value_type> entries = random_entries(20);
    for (const auto& [key, value] : entries) builder.add(key, value);
    const CompactMetadata built = builder.build();
    // Each round compares only that round's entries, which holds only if build leaves the builder
    // empty.
    ASSERT_EQ(exact_entries(built), exact_entries(MetadataMap::from_entries(entries))) << "round " << round;

    const MetadataMap base = MetadataMap::from_entries(random_entries(8));
    const MetadataMap over = MetadataMap::from_entries(random_entries(8));
    ASSERT_EQ(exact_entries(CompactMetadata::overlaid(base, over)), exact_entries(MetadataMap::overlaid(base, over)))
        << "round " << round;
  }
  builder.add("dropped", MetadataValueView::boolean(true));
  builder.clear();
  // clear drops the entry that was added before it, so the next build is empty.
  EXPECT_TRUE(builder.build().empty());
}

TEST(CompactMetadataTest, LargeUnorderedInputIsOrderedOnce) {
  std::vector<std::string> keys;
  // Keys "200000" down to "1", so every key arrives out of order.
  for (int i = 200000; i > 0; --i) keys.push_back(std::to_string(i));
  CompactMetadataBuilder builder;
  for (const std::string& key : keys) builder.add(key, MetadataValueView::integer(std::stoll(key)));
  // A repeat of an earlier key, added last, so its value must win.
  builder.add("99999", MetadataValueView::string("last wins"));
  const CompactMetadata built = builder.build();
  // The repeat does not add an entry, so there are still 200000 keys.
  ASSERT_EQ(built.size(), 200000u);
  EXPECT_EQ(built.begin()->first, "1");
  EXPECT_EQ(built.find("99999")->as_string(), "last wins");
  EXPECT_EQ(built.find("123456")->as_integer(), 123456);
}

}  // namespace
}  // namespace lanternfolio
