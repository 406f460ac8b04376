// Hybrid search: the vector and keyword candidates of one query, merged per chunk id, fused by
// hybrid_fusion.h and cut at the limit under the fused order. The filter is planned once and
// serves both sides; a side whose weight is zero is not run.
#include <map>

#include "core/base/top_k.h"
#include "core/index/exact_vector_index.h"
#include "core/index/hybrid_fusion.h"
#include "core/vectors/conversions.h"

namespace lanternfolio {

Result<std::vector<HybridHit>> ExactVectorIndex::hybrid_search(const HybridQuery& query) const {
  const bool vector_side = query.fusion.vector_weight > 0.0f;
  const bool keyword_side = query.fusion.keyword_weight > 0.0f;
  if (vector_side && query.embedding.size() != retrieval_.dimension) {
    return fail(LanternFolioError::dimension_mismatch(retrieval_.dimension, query.embedding.size()));
  }
  if (vector_side) {
    if (auto element = first_non_finite(query.embedding)) {
      return fail(LanternFolioError::invalid_query_embedding(*element));
    }
  }
  if (query.limit == 0) return std::vector<HybridHit>{};
  LF_TRY(validate_hybrid_fusion(query.fusion));

  // One plan of the filter serves both sides.
  SearchFilter filter(query.filter);
  std::map<std::uint64_t, HybridCandidate> merged;
  if (vector_side) {
    LF_ASSIGN_OR_RETURN(auto hits, vector_candidates(query.embedding, query.vector_candidates, filter));
    for (std::size_t i = 0; i < hits.size(); ++i) {
      HybridCandidate& c = merged[hits[i].chunk_id];
      c.chunk_id = hits[i].chunk_id;
      c.document_id = std::move(hits[i].document_id);
      c.vector_score = hits[i].score;
      c.vector_rank = i + 1;
    }
  }
  if (keyword_side) {
    LF_ASSIGN_OR_RETURN(auto hits, keyword_candidates(query.text, query.keyword_candidates, filter, nullptr));
    for (std::size_t i = 0; i < hits.size(); ++i) {
      HybridCandidate& c = merged[hits[i].chunk_id];
      c.chunk_id = hits[i].chunk_id;
      c.document_id = std::move(hits[i].document_id);
      c.keyword_score = hits[i].score;
      c.keyword_rank = i + 1;
      c.matched_terms = std::move(hits[i].matched_terms);
    }
  }
  std::vector<HybridCandidate> fused;
  fused.reserve(merged.size());
  for (auto& [id, candidate] : merged) fused.push_back(std::move(candidate));
  LF_TRY(score_hybrid_candidates(fused, query.fusion));
  // The cut: the best `limit` under the fused order (a total order, so this equals a stable
  // sort cut at `limit`).
  TopK<HybridCandidate, CompareHybridCandidates> top_k(query.limit);
  top_k.reserve_for(fused.size());
  for (HybridCandidate& candidate : fused) top_k.offer(std::move(candidate));
  std::vector<HybridCandidate> candidates = std::move(top_k).into_sorted_vec();

  std::vector<HybridHit> hits;
  hits.reserve(candidates.size());
  for (auto& c : candidates) {
    const StoredChunk* chunk = corpus_.chunk(c.chunk_id);
    if (chunk == nullptr || chunk->tombstoned) continue;
    hits.push_back(HybridHit{std::move(c.document_id), c.chunk_id, c.fused_score, c.vector_score, c.keyword_score,
                             std::move(c.matched_terms), c.vector_rank, c.keyword_rank, c.normalized_vector_score,
                             c.normalized_keyword_score});
  }
  return hits;
}

}  // namespace lanternfolio
