#include "core/base/background_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace lanternfolio {
namespace {

TEST(BackgroundTask, RunsBesideTheCallerAndHandsBackItsResult) {
  const auto caller = std::this_thread::get_id();
  BackgroundTask<std::thread::id> task([] { return std::this_thread::get_id(); });
  EXPECT_NE(task.take(), caller);

  // A move-only result, built from what the work captured by value.
  auto numbers = std::make_unique<std::vector<int>>(std::vector<int>{1, 2, 3});
  BackgroundTask<std::unique_ptr<std::vector<int>>> moved([owned = std::move(numbers)]() mutable {
    owned->push_back(4);
    return std::move(owned);
  });
  EXPECT_EQ(*moved.take(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(BackgroundTask, AnExceptionOfTheWorkIsRethrownToTheCaller) {
  BackgroundTask<int> task([]() -> int { throw std::bad_alloc(); });
  EXPECT_THROW(task.take(), std::bad_alloc);
}

TEST(BackgroundTask, ACallerThatReturnsEarlyWaitsForTheWork) {
  std::atomic<bool> finished = false;
  {
    BackgroundTask<int> task([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
      return 0;
    });
  }  // never taken: the destructor waits, so `finished` is not written after it is gone
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lanternfolio
