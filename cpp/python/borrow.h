// The per-object borrow flag: any number of shared borrows or one exclusive borrow. A
// conflicting borrow fails at once (RuntimeError "Already borrowed" / "Already mutably
// borrowed") instead of waiting. Atomic, so conflicts between threads are always detected.
#pragma once

#include <atomic>
#include <cstdint>

namespace lanternfolio::py {

class BorrowFlag {
 public:
  // Each returns false when the borrow conflicts with an active one.
  bool try_shared() {
    std::int64_t state = state_.load(std::memory_order_relaxed);
    while (state >= 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  bool try_exclusive() {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> state_{0};  // -1: exclusive, 0: free, n > 0: n shared borrows
};

// Scoped borrows; `ok()` tells whether the borrow was taken (a Python error is set if not).
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag);
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace lanternfolio::py
