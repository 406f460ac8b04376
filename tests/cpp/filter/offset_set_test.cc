/*
 * Compares OffsetSet with std::set while its density rises and falls across several blocks, and
 * the sorted-vector offset helpers with set algebra on random inputs.
 */
#include "core/filter/offset_set.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/filter/sorted_offsets.h"

namespace lanternfolio {
namespace {

// std::set iterates in order, so this yields the sorted unique vector the structures under test
// return.
std::vector<std::size_t> as_vector(const std::set<std::size_t>& set) { return {set.begin(), set.end()}; }

// Random inserts and erases against std::set, in phases dense enough to turn blocks into
// bitmaps and sparse enough to turn them back, across several 65,536-offset blocks.
TEST(OffsetSet, AgreesWithOrderedSetThroughDensityChanges) {
  std::mt19937_64 rng(7);
  OffsetSet set;
  std::set<std::size_t> reference;
  const std::size_t universe = 3 * 65536 + 1000;
  // Even phases insert three times in four and odd phases erase three times in four.
  for (int phase = 0; phase < 6; ++phase) {
    const bool growing = phase % 2 == 0;
    for (int step = 0; step < 40000; ++step) {
      const std::size_t offset = rng() % universe;
      if (growing ? rng() % 4 != 0 : rng() % 4 == 0) {
        // insert reports whether the offset was new and erase whether it was present, as std::set
        // does.
        EXPECT_EQ(set.insert(offset), reference.insert(offset).second);
      } else {
        EXPECT_EQ(set.erase(offset), reference.erase(offset) == 1);
      }
    }
    ASSERT_EQ(set.size(), reference.size());
    ASSERT_EQ(set.to_vector(), as_vector(reference));
    if (!reference.empty()) {
      EXPECT_EQ(set.front(), *reference.begin());
      EXPECT_EQ(set.back(), *reference.rbegin());
    }
    for (int probe = 0; probe < 1000; ++probe) {
      const std::size_t offset = rng() % universe;
      ASSERT_EQ(set.contains(offset), reference.count(offset) == 1);
    }
    OffsetSet copy = set;
    EXPECT_EQ(copy.to_vector(), set.to_vector());
    // Difference against sets of every shape: empty, one member, sparse, and dense.
    for (std::size_t keep_one_in : {std::size_t{0}, std::size_t{1}, std::size_t{97}, std::size_t{2}}) {
      OffsetSet other;
      std::set<std::size_t> other_reference;
      if (keep_one_in == 1) {
        other.insert(*reference.begin());
        other_reference.insert(*reference.begin());
      } else if (keep_one_in > 1) {
        for (std::size_t offset = 0; offset < universe; offset += keep_one_in) {
          other.insert(offset);
          other_reference.insert(offset);
        }
      }
      std::vector<std::size_t> expected, got;
      for (std::size_t offset : reference) if (!other_reference.count(offset)) expected.push_back(offset);
      // Appends, in order, the members of set that are absent from other.
      set.append_difference_to(other, got);
      ASSERT_EQ(got, expected) << "every " << keep_one_in;
    }
  }
  // Draining everything leaves an empty set that accepts new members.
  for (std::size_t offset : reference) EXPECT_TRUE(set.erase(offset));
  EXPECT_TRUE(set.empty());
  // The offset 1 << 40 lies far beyond every block used so far.
  EXPECT_TRUE(set.insert(std::size_t{1} << 40));
  EXPECT_EQ(set.to_vector(), std::vector<std::size_t>{std::size_t{1} << 40});
}

// Universes of 100 and 100000 give dense and sparse vectors, and b is short in two rounds of
// three, so both argument orders meet lopsided sizes.
TEST(SortedOffsets, AlgebraMatchesOrderedSets) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::set<std::size_t> a, b;
    const std::size_t universe = round % 2 ? 100 : 100000;
    const int na = static_cast<int>(rng() % 300), nb = static_cast<int>(rng() % (round % 3 ? 10 : 3000));
    for (int i = 0; i < na; ++i) a.insert(rng() % universe);
    for (int i = 0; i < nb; ++i) b.insert(rng() % universe);
    const auto va = as_vector(a), vb = as_vector(b);
    std::set<std::size_t> both, either = a, only_a;
    for (std::size_t x : a) (b.count(x) ? both : only_a).insert(x);
    either.insert(b.begin(), b.end());
    EXPECT_EQ(intersect_offsets(va, vb), as_vector(both));
    EXPECT_EQ(intersect_offsets(vb, va), as_vector(both));
    EXPECT_EQ(subtract_offsets(va, vb), as_vector(a.empty() ? a : only_a));
    EXPECT_EQ(unite_offsets(va, vb), as_vector(either));
    std::vector<std::size_t> shuffled = va;
    shuffled.insert(shuffled.end(), vb.begin(), vb.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // normalize_offsets must sort the shuffled concatenation and drop duplicates, which gives the
    // union.
    normalize_offsets(shuffled);
    EXPECT_EQ(shuffled, as_vector(either));
  }
}

}  // namespace
}  // namespace lanternfolio
