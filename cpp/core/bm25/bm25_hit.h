// A keyword search hit and the one order on hits: higher score first under the IEEE 754 total
// order of 32-bit floats, then smaller chunk id. Bm25HitTopK keeps the best `limit` hits in a
// bounded max-heap whose top is the worst retained hit. Plain values; no shared state.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/total_order.h"

namespace lanternfolio {

struct Bm25Hit {
  std::vector<std::string> matched_terms;
  std::uint64_t chunk_id = 0;
  float score = 0.0f;

  friend bool operator==(const Bm25Hit&, const Bm25Hit&) = default;
};

// `less` means a comes first.
inline std::strong_ordering compare_bm25_scored(float score_a, std::uint64_t id_a, float score_b, std::uint64_t id_b) {
  auto ka = total_order_key(score_a);
  auto kb = total_order_key(score_b);
  if (ka != kb) return ka > kb ? std::strong_ordering::less : std::strong_ordering::greater;
  return id_a <=> id_b;
}

inline std::strong_ordering compare_bm25_hits(const Bm25Hit& a, const Bm25Hit& b) {
  return compare_bm25_scored(a.score, a.chunk_id, b.score, b.chunk_id);
}

// True when a comes before b; a strict weak (in fact total) order for sorting.
inline bool bm25_hit_before(const Bm25Hit& a, const Bm25Hit& b) { return compare_bm25_hits(a, b) < 0; }

class Bm25HitTopK {
 public:
  explicit Bm25HitTopK(std::size_t limit) : limit_(limit) {}

  // Keeps the hit if fewer than `limit` are held, or if it comes before the worst one held
  // (which it then replaces). With a limit of 0 every hit is discarded.
  void push(Bm25Hit hit);
  std::size_t size() const { return heap_.size(); }
  // Empties the heap, returning its hits best first.
  std::vector<Bm25Hit> take_sorted();

 private:
  std::size_t limit_;
  std::vector<Bm25Hit> heap_;
};

}  // namespace lanternfolio
