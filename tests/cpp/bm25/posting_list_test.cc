#include "core/bm25/posting_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace lanternfolio {
namespace {

std::vector<Posting> expected_of(const std::map<std::uint32_t, std::uint32_t>& model) {
  std::vector<Posting> out;
  for (const auto& [slot, tf] : model) out.push_back(Posting{slot, tf});
  return out;
}

bool same(const std::vector<Posting>& a, const std::vector<Posting>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].slot != b[i].slot || a[i].term_frequency != b[i].term_frequency) return false;
  }
  return true;
}

// Reads the list block by block as a search does: full blocks of 128, then the tail.
std::vector<Posting> read_by_blocks(const PostingList& list) {
  std::vector<Posting> out;
  std::uint32_t slots[PostingList::kBlockSize];
  PostingList::Cursor cursor(list);
  for (std::size_t n; (n = cursor.next(slots)) > 0;) {
    const bool last = out.size() + n == list.size();
    EXPECT_TRUE(n == PostingList::kBlockSize || last) << n;
    // Frequencies read out of order, as a search asks for them.
    std::vector<std::uint32_t> tfs(n);
    for (std::size_t i = n; i-- > 0;) tfs[i] = cursor.term_frequency(i);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Posting{slots[i], tfs[i]});
  }
  return out;
}

// Appends, inserts in the middle and erases, across block boundaries, with slot gaps and
// frequencies from 1 up to the u32 limit; every step decodes to the model's postings.
TEST(PostingList, MatchesAnOrderedMapUnderRandomEdits) {
  std::mt19937_64 rng(7);
  for (const std::uint32_t max_gap : {1u, 3u, 1000u, 10000u}) {
    PostingList list;
    std::map<std::uint32_t, std::uint32_t> model;
    std::vector<Posting> scratch;
    std::vector<std::size_t> lengths(1, 0);
    std::uint32_t next_slot = 0;
    for (int step = 0; step < 700; ++step) {
      const int op = static_cast<int>(rng() % 10);
      std::uint32_t tf = rng() % 4 == 0 ? static_cast<std::uint32_t>(rng()) | 1u : 1 + static_cast<std::uint32_t>(rng() % 5);
      if (op < 7 || model.empty()) {
        const std::uint32_t slot = next_slot + static_cast<std::uint32_t>(rng() % max_gap);
        next_slot = slot + 1;
        lengths.resize(next_slot, 0);
        lengths[slot] = rng() % 300;
        list.push_back(Posting{slot, tf}, lengths.data());
        model[slot] = tf;
      } else if (op < 9) {
        // A slot not held, anywhere below the end.
        std::uint32_t slot = static_cast<std::uint32_t>(rng() % next_slot);
        if (model.contains(slot)) {
          EXPECT_TRUE(list.erase(slot, lengths.data(), scratch));
          model.erase(slot);
        } else {
          list.insert(Posting{slot, tf}, lengths.data(), scratch);
          model[slot] = tf;
        }
      } else {
        const std::uint32_t slot = static_cast<std::uint32_t>(rng() % next_slot);
        EXPECT_EQ(list.erase(slot, lengths.data(), scratch), model.erase(slot) == 1);
      }
      ASSERT_EQ(list.size(), model.size());
      if (!model.empty()) {
        ASSERT_EQ(list.last_slot(), model.rbegin()->first);
      }
      if (step % 50 == 0 || step == 699) {
        std::vector<Posting> decoded;
        list.decode_all(decoded);
        ASSERT_TRUE(same(decoded, expected_of(model))) << "step " << step;
        ASSERT_TRUE(same(read_by_blocks(list), decoded));
        // find: every slot held, the ones between them, and past both ends.
        for (std::uint32_t slot = 0; slot <= next_slot + 1; slot += 1 + slot % 7) {
          const auto it = model.find(slot);
          ASSERT_EQ(list.find(slot), it == model.end() ? 0u : it->second) << "step " << step << " slot " << slot;
        }
        for (const auto& [slot, tf] : model) ASSERT_EQ(list.find(slot), tf);
      }
    }
    EXPECT_GT(model.size(), 3 * PostingList::kBlockSize);
  }
}

// A list assigned whole holds what the same postings appended one by one hold (postings, block
// summaries and bytes), in exactly the bytes they take, and keeps growing as that list does:
// postings appended after it seal the assigned tail with the right summary.
TEST(PostingList, AssignedListMatchesTheAppendedOne) {
  std::mt19937_64 rng(13);
  const std::size_t block = PostingList::kBlockSize;
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 3 * block + 5}) {
    for (const std::uint32_t max_gap : {1u, 900u}) {
      std::vector<Posting> postings;
      std::vector<std::size_t> lengths;
      std::uint32_t slot = 0;
      for (std::size_t i = 0; i < count + block; ++i) {
        slot += static_cast<std::uint32_t>(rng() % max_gap);
        lengths.resize(slot + 1, 0);
        lengths[slot] = rng() % 400;
        postings.push_back(Posting{slot, 1 + static_cast<std::uint32_t>(rng() % (i % 5 == 0 ? 70000 : 3))});
        ++slot;
      }
      PostingList appended;
      for (std::size_t i = 0; i < count; ++i) appended.push_back(postings[i], lengths.data());
      PostingList assigned;
      assigned.assign(std::span<const Posting>(postings).first(count), lengths.data());
      appended.shrink_to_fit();
      EXPECT_EQ(assigned.capacity_bytes(), appended.capacity_bytes()) << count << " " << max_gap;
      for (std::size_t i = count; i < postings.size(); ++i) {
        appended.push_back(postings[i], lengths.data());
        assigned.push_back(postings[i], lengths.data());
      }
      std::vector<Posting> a;
      std::vector<Posting> b;
      appended.decode_all(a);
      assigned.decode_all(b);
      ASSERT_TRUE(same(a, b)) << count << " " << max_gap;
      ASSERT_TRUE(same(b, postings));
      PostingList::Cursor x(appended);
      PostingList::Cursor y(assigned);
      for (; x.sealed(); x.skip(), y.skip()) {
        ASSERT_TRUE(y.sealed());
        const PostingList::BlockSummary sx = x.summary();
        const PostingList::BlockSummary sy = y.summary();
        EXPECT_EQ(sx.first_slot, sy.first_slot);
        EXPECT_EQ(sx.last_slot, sy.last_slot);
        EXPECT_EQ(sx.max_term_frequency, sy.max_term_frequency);
        EXPECT_EQ(sx.min_length, sy.min_length);
      }
      EXPECT_FALSE(y.sealed());
    }
  }
}

// Each sealed block's summary states its first and last slot, largest frequency and shortest
// chunk, and skipping a block lands on the next one: reading every other block by skipping
// yields exactly the postings of the blocks read, at any gap width.
TEST(PostingList, BlockSummariesDescribeTheBlockAndSkipLandsOnTheNext) {
  std::mt19937_64 rng(11);
  for (const std::uint32_t max_gap : {1u, 2u, 700u, 5000u}) {
    PostingList list;
    std::vector<Posting> all;
    std::vector<std::size_t> lengths;
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < 5 * PostingList::kBlockSize + 17; ++i) {
      slot += static_cast<std::uint32_t>(rng() % max_gap);
      lengths.resize(slot + 1, 0);
      lengths[slot] = 1 + rng() % 500;
      const Posting posting{slot, 1 + static_cast<std::uint32_t>(rng() % (i % 3 == 0 ? 1000 : 4))};
      list.push_back(posting, lengths.data());
      all.push_back(posting);
      ++slot;
    }
    PostingList::Cursor cursor(list);
    std::uint32_t slots[PostingList::kBlockSize];
    std::size_t done = 0;
    for (std::size_t block = 0; cursor.sealed(); ++block, done += PostingList::kBlockSize) {
      const PostingList::BlockSummary summary = cursor.summary();
      std::uint32_t max_tf = 0;
      std::size_t min_length = SIZE_MAX;
      for (std::size_t i = done; i < done + PostingList::kBlockSize; ++i) {
        max_tf = std::max(max_tf, all[i].term_frequency);
        min_length = std::min(min_length, lengths[all[i].slot]);
      }
      EXPECT_EQ(summary.first_slot, all[done].slot);
      EXPECT_EQ(summary.last_slot, all[done + PostingList::kBlockSize - 1].slot);
      EXPECT_EQ(summary.max_term_frequency, max_tf);
      EXPECT_EQ(summary.min_length, min_length);
      if (block % 2 == 0) {
        cursor.skip();
        continue;
      }
      ASSERT_EQ(cursor.next(slots), PostingList::kBlockSize);
      for (std::size_t i = 0; i < PostingList::kBlockSize; ++i) {
        ASSERT_EQ(slots[i], all[done + i].slot);
        ASSERT_EQ(cursor.term_frequency(i), all[done + i].term_frequency);
      }
    }
    EXPECT_EQ(done, 5 * PostingList::kBlockSize);
    ASSERT_EQ(cursor.next(slots), 17u);
    for (std::size_t i = 0; i < 17; ++i) ASSERT_EQ(slots[i], all[done + i].slot);
    EXPECT_EQ(cursor.next(slots), 0u);
  }
}

}  // namespace
}  // namespace lanternfolio
