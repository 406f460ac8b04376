// Keyword search over the index: BM25 candidates restricted by the metadata plan, each hit
// checked against the chunk table. The hybrid search that combines it with the vector side is
// in hybrid_search.cc.
#include <algorithm>
#include <span>

#include "core/index/exact_vector_index.h"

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
    hits.push_back(KeywordHit{chunk.document_id.str(), hit.matched_terms, hit.chunk_id, hit.score});
    if (hits.size() == limit) break;
  }
  return hits;
}

}  // namespace lanternfolio
