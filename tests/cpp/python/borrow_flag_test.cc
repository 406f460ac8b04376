/*
 * Tests BorrowFlag's borrowing rules. Shared borrows can be held together, and an exclusive one
 * succeeds only with none outstanding, then refuses both kinds until it is released. Four threads
 * racing over the flag never let an exclusive holder overlap any other holder.
 */
#include "python/borrow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lanternfolio::py {
namespace {

TEST(BorrowFlagTest, SharedBorrowsCoexistAndExcludeWriters) {
  BorrowFlag flag;
  ASSERT_TRUE(flag.try_shared());
  ASSERT_TRUE(flag.try_shared());
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  ASSERT_TRUE(flag.try_exclusive());
  EXPECT_FALSE(flag.try_shared());
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_exclusive();
  EXPECT_TRUE(flag.try_shared());
}

TEST(BorrowFlagTest, ConcurrentWritersNeverOverlap) {
  BorrowFlag flag;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (flag.try_exclusive()) {
          // inside counts exclusive holders. A writer that finds it already nonzero, or a reader
          // that sees it nonzero while holding a shared borrow, has caught an overlap.
          if (inside.fetch_add(1) != 0) overlap = true;
          inside.fetch_sub(1);
          flag.release_exclusive();
        } else if (flag.try_shared()) {
          if (inside.load() != 0) overlap = true;
          flag.release_shared();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace lanternfolio::py
