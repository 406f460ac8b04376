// The bounded top-k every search selects with, and the one tie rule of scored chunks.
// `TopK<T, Before>` keeps the best `limit` items under `Before` (true when a ranks before b;
// it must be a strict total order) in a binary heap whose top is the worst kept item, so a
// search costs O(n log k) comparisons and holds min(limit, offered) items, never the limit.
// Scored chunks rank by score under the IEEE 754 totalOrder, higher first, then by smaller
// chunk id: among equal scores at the cut-off the smaller ids are kept, and since ids are
// unique the result never depends on the order items were offered in. For items with a
// `score` member the total-order key of the worst kept score is cached after every change of
// the heap, so the test a scan makes per score (`rejects`) is one integer compare. Plain values.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/total_order.h"

namespace lanternfolio {

// The tie rule: true when (score_a, id_a) ranks before (score_b, id_b).
constexpr bool score_ranks_before(float score_a, std::uint64_t id_a, float score_b, std::uint64_t id_b) {
  const auto ka = total_order_key(score_a), kb = total_order_key(score_b);
  if (ka != kb) return ka > kb;
  return id_a < id_b;
}

template <typename T, typename Before>
class TopK {
  static constexpr bool kScored = requires(const T& t) {
    { t.score } -> std::convertible_to<float>;
  };

 public:
  explicit TopK(std::size_t limit, Before before = Before{})
      : limit_(limit), before_(std::move(before)), entry_key_(limit == 0 ? kRejectAll : kRejectNone) {}

  // Reserves room for at most min(limit, expected) items.
  void reserve_for(std::size_t expected) { heap_.reserve(std::min(limit_, expected)); }

  // Keeps the item if fewer than `limit` are held, or if it ranks before the worst one held
  // (which it then replaces). With a limit of 0 every item is dropped.
  void offer(T item) {
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(item));
      std::push_heap(heap_.begin(), heap_.end(), before_);
      if (heap_.size() == limit_) cache_entry_key();
      return;
    }
    if (limit_ == 0 || !before_(item, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), before_);
    heap_.back() = std::move(item);
    std::push_heap(heap_.begin(), heap_.end(), before_);
    cache_entry_key();
  }

  // True when `limit` items are held, so an item must rank before worst() to enter.
  bool full() const { return heap_.size() >= limit_; }
  // The worst kept item; requires size() > 0.
  const T& worst() const { return heap_.front(); }

  // True when an item with this score can no longer enter: the heap is full and the score is
  // strictly below the worst kept one under totalOrder (equal scores still go to the tie rule).
  // Lets a scan skip the rest of a candidate's work. For items with a `score` member.
  bool rejects(float score) const
    requires kScored
  {
    return total_order_key(score) < entry_key_;
  }

  // The same test as a key: a score whose total_order_key is below entry_key() is rejected.
  // While fewer than `limit` items are held it is below every key (nothing is rejected); with
  // a limit of 0 above every key. Lets a scan test a block of scores before offering any.
  std::int64_t entry_key() const
    requires kScored
  {
    return entry_key_;
  }

  std::size_t size() const { return heap_.size(); }

  // The kept items, best first.
  std::vector<T> into_sorted_vec() && {
    std::sort(heap_.begin(), heap_.end(), before_);
    return std::move(heap_);
  }

 private:
  static constexpr std::int64_t kRejectNone = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kRejectAll = std::numeric_limits<std::int64_t>::max();

  void cache_entry_key() {
    if constexpr (kScored) entry_key_ = total_order_key(heap_.front().score);
  }

  std::size_t limit_;
  [[no_unique_address]] Before before_;
  std::vector<T> heap_;  // max-heap under before_: the worst kept item on top
  // total_order_key of the worst kept score once full (kRejectNone before, kRejectAll for limit 0).
  std::int64_t entry_key_;
};

// A scored chunk: its id, a position the caller resolves it by (the chunk offset in a vector
// scan, the accumulator in a keyword search) and its score.
struct ScoredCandidate {
  std::uint64_t chunk_id = 0;
  std::size_t offset = 0;
  float score = 0.0f;
};

// True when a ranks before b (the tie rule above).
constexpr bool compare_hits(const ScoredCandidate& a, const ScoredCandidate& b) {
  return score_ranks_before(a.score, a.chunk_id, b.score, b.chunk_id);
}

struct CompareHits {
  constexpr bool operator()(const ScoredCandidate& a, const ScoredCandidate& b) const { return compare_hits(a, b); }
};

using ScoredCandidateTopK = TopK<ScoredCandidate, CompareHits>;

}  // namespace lanternfolio
