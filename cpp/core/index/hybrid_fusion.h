// Fusion of vector and keyword candidate lists: min-max normalization per side, weighted sum
// in 32-bit float (two products and one sum, never contracted), and the fused order with its
// tie-breaks (fused score by totalOrder, vector rank, keyword rank, chunk id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/types.h"

namespace lanternfolio {

// Weights of the sum of min-max normalized vector and keyword scores.
struct HybridFusion {
  float vector_weight = 0.6f;
  float keyword_weight = 0.4f;
};

inline constexpr std::string_view kAlphaRangeMessage =
    "alpha must be finite and between 0 and 1; use 1 for vector-only or 0 for BM25-only";

// Weights (alpha, 1 - alpha) in 32-bit arithmetic, or InvalidQueryParameter("alpha", ...).
Result<HybridFusion> fusion_from_alpha(float alpha);

struct HybridCandidate {
  std::optional<std::size_t> vector_rank;
  std::optional<std::size_t> keyword_rank;
  std::string document_id;
  std::vector<std::string> matched_terms;
  std::optional<float> vector_score;
  std::optional<float> keyword_score;
  std::optional<float> normalized_vector_score;
  std::optional<float> normalized_keyword_score;
  std::uint64_t chunk_id = 0;
  float fused_score = 0.0f;
};

// InvalidIndexFormat for negative, non-finite or all-zero weights.
Status validate_hybrid_fusion(const HybridFusion& fusion);

// Fills the normalized and fused scores of every candidate (validates the fusion first).
Status score_hybrid_candidates(std::vector<HybridCandidate>& candidates, const HybridFusion& fusion);

// True when a ranks before b: fused score under totalOrder, higher first (as the shared tie
// rule of scored chunks), then vector rank, keyword rank (present before absent, smaller
// first), then smaller chunk id. A total order, since chunk ids are unique.
bool compare_hybrid_candidates(const HybridCandidate& a, const HybridCandidate& b);

struct CompareHybridCandidates {
  bool operator()(const HybridCandidate& a, const HybridCandidate& b) const { return compare_hybrid_candidates(a, b); }
};

}  // namespace lanternfolio
