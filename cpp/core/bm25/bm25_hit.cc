/*
 * Keeps the best `limit_` hits in a heap whose front is the worst kept hit under bm25_hit_before.
 */
#include "core/bm25/bm25_hit.h"

#include <algorithm>
#include <utility>

namespace lanternfolio {

void Bm25HitTopK::push(Bm25Hit hit) {
  if (limit_ == 0) return;
  if (heap_.size() < limit_) {
    heap_.push_back(std::move(hit));
    std::push_heap(heap_.begin(), heap_.end(), bm25_hit_before);
    return;
  }
  // A newcomer displaces the worst hit only by ranking strictly before it.
  if (!bm25_hit_before(hit, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), bm25_hit_before);
  heap_.back() = std::move(hit);
  std::push_heap(heap_.begin(), heap_.end(), bm25_hit_before);
}

std::vector<Bm25Hit> Bm25HitTopK::take_sorted() {
  std::sort_heap(heap_.begin(), heap_.end(), bm25_hit_before);
  // Leaves the heap empty, so the selector can be filled again.
  return std::exchange(heap_, {});
}

}  // namespace lanternfolio
