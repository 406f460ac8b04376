// A keyword search hit and the order on hits: the tie rule of every search (core/base/top_k.h),
// higher score first under the IEEE 754 total order of 32-bit floats, then smaller chunk id.
// A search selects its hits with the shared bounded top-k. Plain values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/top_k.h"

namespace lanternfolio {

struct Bm25Hit {
  std::vector<std::string> matched_terms;
  std::uint64_t chunk_id = 0;
  float score = 0.0f;

  friend bool operator==(const Bm25Hit&, const Bm25Hit&) = default;
};

// `less` means a comes first.
inline std::strong_ordering compare_bm25_scored(float score_a, std::uint64_t id_a, float score_b, std::uint64_t id_b) {
  if (score_ranks_before(score_a, id_a, score_b, id_b)) return std::strong_ordering::less;
  if (score_ranks_before(score_b, id_b, score_a, id_a)) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

inline std::strong_ordering compare_bm25_hits(const Bm25Hit& a, const Bm25Hit& b) {
  return compare_bm25_scored(a.score, a.chunk_id, b.score, b.chunk_id);
}

// True when a comes before b; a strict weak (in fact total) order for sorting.
inline bool bm25_hit_before(const Bm25Hit& a, const Bm25Hit& b) { return compare_bm25_hits(a, b) < 0; }

}  // namespace lanternfolio
