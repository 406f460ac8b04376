// Bounded top-k selection over scored chunks, shared by vector search. Candidate order
// (`compare_hits`): higher score under IEEE 754 totalOrder first, then smaller chunk id. Chunk
// ids are unique, so the order is total and results never depend on scan order. Storage grows
// with the number of kept candidates only, never with a (possibly huge) limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/total_order.h"

namespace lanternfolio {

struct ScoredCandidate {
  std::uint64_t chunk_id = 0;
  std::size_t offset = 0;
  float score = 0.0f;
};

// True when a ranks before b.
inline bool compare_hits(const ScoredCandidate& a, const ScoredCandidate& b) {
  const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.chunk_id < b.chunk_id;
}

// A binary heap whose top is the worst kept candidate; offering a candidate that ranks before
// the top replaces it once `limit` candidates are held.
class ScoredCandidateTopK {
 public:
  explicit ScoredCandidateTopK(std::size_t limit) : limit_(limit) {}

  // Reserves room for at most min(limit, expected) candidates.
  void reserve_for(std::size_t expected) { heap_.reserve(std::min(limit_, expected)); }

  void offer(const ScoredCandidate& candidate) {
    if (heap_.size() < limit_) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), compare_hits);
      return;
    }
    if (limit_ == 0 || !compare_hits(candidate, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), compare_hits);
    heap_.back() = candidate;
    std::push_heap(heap_.begin(), heap_.end(), compare_hits);
  }

  // True when a candidate with this score can no longer enter (heap full and the score is
  // strictly below the worst kept one). Lets scans skip work cheaply.
  bool rejects(float score) const {
    return heap_.size() >= limit_ &&
           (limit_ == 0 || total_order_key(score) < total_order_key(heap_.front().score));
  }

  std::size_t size() const { return heap_.size(); }

  // The kept candidates, best first.
  std::vector<ScoredCandidate> into_sorted_vec() && {
    std::sort(heap_.begin(), heap_.end(), compare_hits);
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<ScoredCandidate> heap_;  // max-heap under compare_hits: the worst candidate on top
};

}  // namespace lanternfolio
