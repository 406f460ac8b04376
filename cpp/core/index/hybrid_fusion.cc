/*
 * Scores and orders the candidates of a hybrid search. score_hybrid_candidates validates the
 * weights, then makes two passes: one collecting the range of each side's finite scores, one
 * min-max normalizing each score against its side's range and summing the weighted results.
 * compare_hybrid_candidates then gives the order the fused candidates are ranked in.
 */
#include "core/index/hybrid_fusion.h"

#include <cmath>

#include "core/base/total_order.h"

namespace lanternfolio {
namespace {

// When a side's spread is at or below this, every present score on that side normalizes to 1.
constexpr float kNormalizationEpsilon = 1.1920929e-7f;  // 2^-23

// The min and max of the finite scores added; while `any` is false nothing was added and normalize
// yields nullopt.
struct Range {
  bool any = false;
  float min = 0.0f;
  float max = 0.0f;
  void add(float v) {
    if (!any) {
      any = true;
      min = max = v;
      return;
    }
    min = std::fmin(min, v);
    max = std::fmax(max, v);
  }
  std::optional<float> normalize(const std::optional<float>& score) const {
    // An absent or non-finite score stays unnormalized, so it adds 0 to the fused score. Example:
    // range 2 to 6, score 5 gives (5 - 2) / 4 = 0.75.
    if (!score || !std::isfinite(*score) || !any) return std::nullopt;
    const float spread = max - min;
    if (spread > kNormalizationEpsilon) return (*score - min) / spread;
    return 1.0f;
  }
};

// Ranks compare present before absent, then ascending; nullopt when they tie.
std::optional<bool> rank_before(const std::optional<std::size_t>& a, const std::optional<std::size_t>& b) {
  if (a.has_value() != b.has_value()) return a.has_value();
  if (a && *a != *b) return *a < *b;
  return std::nullopt;
}

}  // namespace

Result<HybridFusion> fusion_from_alpha(float alpha) {
  if (!std::isfinite(alpha) || alpha < 0.0f || alpha > 1.0f) {
    return fail(LanternFolioError::invalid_query_parameter("alpha", kAlphaRangeMessage));
  }
  // The keyword weight is 1 - alpha in float, so alpha 1 gives a vector-only fusion.
  return HybridFusion{alpha, 1.0f - alpha};
}

Status validate_hybrid_fusion(const HybridFusion& fusion) {
  auto usable = [](float w) { return std::isfinite(w) && w >= 0.0f; };
  if (!usable(fusion.vector_weight)) return fail_format("vector_weight must be finite and non-negative");
  if (!usable(fusion.keyword_weight)) return fail_format("keyword_weight must be finite and non-negative");
  // Either weight may be zero alone, but not both.
  if (fusion.vector_weight == 0.0f && fusion.keyword_weight == 0.0f) {
    return fail_format("at least one hybrid fusion weight must be greater than zero");
  }
  return {};
}

Status score_hybrid_candidates(std::vector<HybridCandidate>& candidates, const HybridFusion& fusion) {
  LF_TRY(validate_hybrid_fusion(fusion));
  Range vector_range, keyword_range;
  for (const auto& c : candidates) {
    if (c.vector_score && std::isfinite(*c.vector_score)) vector_range.add(*c.vector_score);
    if (c.keyword_score && std::isfinite(*c.keyword_score)) keyword_range.add(*c.keyword_score);
  }
  for (auto& c : candidates) {
    c.normalized_vector_score = vector_range.normalize(c.vector_score);
    c.normalized_keyword_score = keyword_range.normalize(c.keyword_score);
    // Example: weights 0.6 and 0.4, vector 0.75 and no keyword score give 0.45.
    const float vector_part = fusion.vector_weight * c.normalized_vector_score.value_or(0.0f);
    const float keyword_part = fusion.keyword_weight * c.normalized_keyword_score.value_or(0.0f);
    c.fused_score = vector_part + keyword_part;
  }
  return {};
}

bool compare_hybrid_candidates(const HybridCandidate& a, const HybridCandidate& b) {
  const auto ka = total_order_key(a.fused_score), kb = total_order_key(b.fused_score);
  // Higher fused score first, compared by total-order key.
  if (ka != kb) return ka > kb;
  if (auto before = rank_before(a.vector_rank, b.vector_rank)) return *before;
  if (auto before = rank_before(a.keyword_rank, b.keyword_rank)) return *before;
  return a.chunk_id < b.chunk_id;
}

}  // namespace lanternfolio
