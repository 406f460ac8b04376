#include "core/base/shared_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lanternfolio {
namespace {

TEST(SharedText, CopiesShareOneBlockThatOutlivesTheOriginal) {
  std::optional<SharedText> original(std::in_place, std::string_view("doc_42"));
  SharedText copy = *original;
  SharedText assigned;
  assigned = copy;
  EXPECT_TRUE(copy.shares_block_with(*original));
  EXPECT_TRUE(assigned.shares_block_with(*original));
  original.reset();
  EXPECT_EQ(copy, "doc_42");
  EXPECT_EQ(assigned.view(), "doc_42");
  // Assigning text makes a new block; the other handles keep theirs.
  copy = "other";
  EXPECT_FALSE(copy.shares_block_with(assigned));
  EXPECT_EQ(assigned, "doc_42");
  assigned = assigned;  // self-assignment keeps the block alive
  EXPECT_EQ(assigned, "doc_42");
  SharedText moved = std::move(assigned);
  EXPECT_EQ(moved, "doc_42");
  EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
}

TEST(SharedText, ValueSemantics) {
  const SharedText empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.block_bytes(), 0u);
  EXPECT_EQ(SharedText(std::string_view()), empty);
  EXPECT_EQ(SharedText(std::string_view("")).block_bytes(), 0u);
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(SharedText(with_nul).view(), with_nul);
  EXPECT_EQ(SharedText(with_nul).size(), 3u);
  EXPECT_LT(SharedText(std::string_view("ab")), SharedText(std::string_view("b")));
  EXPECT_NE(SharedText(std::string_view("ab")), std::string_view("abc"));
  // 8-byte header + text, in the allocator's 16-byte steps with its own 8 bytes.
  EXPECT_EQ(SharedText(std::string(259, 'x')).block_bytes(), 288u);
  EXPECT_EQ(sizeof(SharedText), sizeof(void*));
}

// Handles to one block copied and dropped on several threads at once leave it intact (run
// under the sanitizers, a wrong count is a use after free or a leak).
TEST(SharedText, ConcurrentCopiesOfOneBlock) {
  const SharedText shared(std::string_view("a record id long enough to be on the heap"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SharedText copy = shared;
        SharedText again(copy);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, "a record id long enough to be on the heap");
}

}  // namespace
}  // namespace lanternfolio
