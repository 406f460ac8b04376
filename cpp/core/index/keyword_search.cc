// Keyword search over the index and hybrid search: BM25 candidates restricted by the metadata
// plan, the merge of vector and keyword candidates per chunk id, fusion and the fused cut. A
// hybrid search plans its filter once for both sides.
#include <algorithm>
#include <map>

#include "core/base/top_k.h"
#include "core/index/exact_vector_index.h"
#include "core/index/hybrid_fusion.h"
#include "core/vectors/conversions.h"

namespace lanternfolio {

namespace {

// Admits the chunks whose offsets are in a planned bitmap; BM25 asks only about chunks that
// hold a query term, so a filter costs in proportion to the postings walked.
class PlannedChunks final : public Bm25ChunkFilter {
 public:
  PlannedChunks(const CorpusIndex& corpus, const OffsetBitmap& offsets) : corpus_(corpus), offsets_(offsets) {}
  bool allows(std::uint64_t chunk_id) const override {
    const auto offset = corpus_.offset_of_chunk(chunk_id);
    return offset && offsets_.contains(static_cast<std::size_t>(*offset));
  }

 private:
  const CorpusIndex& corpus_;
  const OffsetBitmap& offsets_;
};

// A plan of at most one chunk in this many active ones is handed to BM25 as chunk ids.
constexpr std::size_t kFewPlannedPerChunk = 16;

}  // namespace

Result<Bm25CollectionStatistics> ExactVectorIndex::keyword_statistics(std::string_view text) const {
  LF_ASSIGN_OR_RETURN(const Bm25Index* bm25, retrieval_.require_bm25());
  return bm25->collection_statistics(text);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_candidates(
    std::string_view text, std::size_t limit, const std::optional<Filter>& filter,
    const Bm25CollectionStatistics* statistics) const {
  SearchFilter shared(filter);
  return keyword_candidates(text, limit, shared, statistics);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_candidates(std::string_view text, std::size_t limit,
                                                                     SearchFilter& filter,
                                                                     const Bm25CollectionStatistics* statistics) const {
  if (limit == 0) return std::vector<KeywordHit>{};
  const auto& chunks = corpus_.chunks();
  // With a planned filter only chunks that satisfy it are scored, so the limit applied inside
  // BM25 yields the true best matches. A filter that cannot be planned is applied to the hits
  // of an unlimited search.
  LF_ASSIGN_OR_RETURN(const std::optional<OffsetBitmap>* plan, plan_once(filter));
  const std::optional<OffsetBitmap>& planned = *plan;
  if (planned && planned->empty()) return std::vector<KeywordHit>{};
  LF_ASSIGN_OR_RETURN(const Bm25Index* bm25, retrieval_.require_bm25());
  const Filter* post_filter = filter.filter != nullptr && !planned ? filter.filter : nullptr;
  const std::optional<std::size_t> bm25_limit =
      post_filter != nullptr ? std::nullopt : std::optional<std::size_t>(limit);
  std::vector<Bm25Hit> scored;
  const std::size_t planned_count = planned ? planned->count() : 0;
  if (!planned) {
    scored = bm25->search_with_limit(text, bm25_limit, nullptr, statistics);
  } else if (planned_count <= corpus_.active_count() / kFewPlannedPerChunk) {
    // A small plan: its chunk ids become a bit per BM25 slot, so the test per chunk BM25 meets
    // reads one small table instead of two per-chunk ones.
    std::vector<std::uint64_t> ids;
    ids.reserve(planned_count);
    planned->for_each([&](std::size_t offset) {
      if (offset < chunks.size()) ids.push_back(chunks[offset].chunk_id);
      return true;
    });
    scored = bm25->search_allowed_ids(text, bm25_limit, ids, statistics);
  } else if (const ChunkOffsetTable& table = corpus_.offsets_by_chunk_id(); table.all_dense()) {
    // The common case: BM25 tests the plan inline through the dense id -> offset table.
    const Bm25AllowedPositions allowed{table.dense(), std::span<const std::uint64_t>(planned->words(), planned->word_count()),
                                       planned->universe()};
    scored = bm25->search_with_limit(text, bm25_limit, allowed, statistics);
  } else {
    const PlannedChunks allowed(corpus_, *planned);
    scored = bm25->search_with_limit(text, bm25_limit, &allowed, statistics);
  }
  std::vector<KeywordHit> hits;
  hits.reserve(std::min(limit, scored.size()));
  for (const auto& hit : scored) {
    const auto offset = corpus_.offset_of_chunk(hit.chunk_id);
    if (!offset || *offset >= chunks.size() || chunks[*offset].tombstoned) continue;
    const StoredChunk& chunk = chunks[*offset];
    if (post_filter != nullptr) {
      LF_ASSIGN_OR_RETURN(bool matched, post_filter->matches(chunk.metadata));
      if (!matched) continue;
    }
    hits.push_back(KeywordHit{chunk.document_id, hit.matched_terms, hit.chunk_id, hit.score});
    if (hits.size() == limit) break;
  }
  return hits;
}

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
