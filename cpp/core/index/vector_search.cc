// Exact vector search: the metadata plan narrows the candidates to a bitmap of offsets whose
// members all satisfy the filter, a filter that cannot be planned is evaluated per active
// chunk, every candidate is scored and a bounded top-k keeps the best. I8 stores score inside
// the scan loop with the exact integer kernel; other encodings score in blocks through the store.
#include <array>

#include "core/index/exact_vector_index.h"
#include "core/base/top_k.h"
#include "core/vectors/conversions.h"
#include "core/vectors/encoded_vector_store.h"

namespace lanternfolio {
namespace {

constexpr std::size_t kScoreBlock = 256;

// Visits the candidate offsets in ascending order: the planned set, or every active offset.
template <typename Visit>
void for_each_candidate(const CorpusIndex& corpus, const std::optional<OffsetBitmap>& planned, Visit&& visit) {
  if (planned) {
    planned->for_each(visit);
  } else {
    bool go = true;
    corpus.for_each_active_offset([&](std::uint64_t offset) {
      if (go) go = visit(static_cast<std::size_t>(offset));
    });
  }
}

}  // namespace

Result<std::optional<OffsetBitmap>> ExactVectorIndex::planned_offsets(const Filter& filter) const {
  LF_ASSIGN_OR_RETURN(std::optional<MetadataFilterIndex::Plan> plan, retrieval_.metadata_index.plan(filter));
  if (!plan) return std::optional<OffsetBitmap>{};
  if (!plan->exact) {
    const auto& chunks = corpus_.chunks();
    std::optional<LanternFolioError> error;
    OffsetBitmap& offsets = plan->offsets;
    offsets.for_each([&](std::size_t offset) {
      if (offset >= chunks.size() || chunks[offset].tombstoned) {
        offsets.erase(offset);
        return true;
      }
      auto matched = filter.matches(chunks[offset].metadata);
      if (!matched) {
        error = std::move(matched).error();
        return false;
      }
      if (!*matched) offsets.erase(offset);
      return true;
    });
    if (error) return fail(std::move(*error));
  }
  return std::optional<OffsetBitmap>(std::move(plan->offsets));
}

Result<std::vector<SearchHit>> ExactVectorIndex::search(const SearchQuery& query) const {
  return search_vector_candidates(query.embedding, query.limit, query.filter);
}

Result<const std::optional<OffsetBitmap>*> ExactVectorIndex::plan_once(SearchFilter& filter) const {
  if (filter.filter != nullptr && !filter.planned) {
    LF_ASSIGN_OR_RETURN(filter.offsets, planned_offsets(*filter.filter));
    filter.planned = true;
  }
  return &filter.offsets;
}

Result<std::vector<SearchHit>> ExactVectorIndex::search_vector_candidates(std::span<const float> embedding,
                                                                          std::size_t limit,
                                                                          const std::optional<Filter>& filter) const {
  SearchFilter shared(filter);
  return vector_candidates(embedding, limit, shared);
}

Result<std::vector<SearchHit>> ExactVectorIndex::vector_candidates(std::span<const float> embedding, std::size_t limit,
                                                                   SearchFilter& filter) const {
  const std::size_t dimension = retrieval_.dimension;
  if (embedding.size() != dimension) return fail(LanternFolioError::dimension_mismatch(dimension, embedding.size()));
  if (auto element = first_non_finite(embedding)) return fail(LanternFolioError::invalid_query_embedding(*element));
  if (limit == 0) return std::vector<SearchHit>{};

  std::vector<float> values(embedding.begin(), embedding.end());
  if (retrieval_.metric == VectorMetric::kCosine) normalize_unit_l2(values);
  LF_ASSIGN_OR_RETURN(EncodedQuery query, encode_query_owned(retrieval_.encoding, std::move(values)));

  LF_ASSIGN_OR_RETURN(const std::optional<OffsetBitmap>* plan, plan_once(filter));
  const std::optional<OffsetBitmap>& planned = *plan;
  // Only a filter that cannot be planned is evaluated during the scan.
  const Filter* evaluated = filter.filter != nullptr && !planned ? filter.filter : nullptr;
  const auto& chunks = corpus_.chunks();
  ScoredCandidateTopK top_k(limit);
  top_k.reserve_for(corpus_.active_count());
  std::optional<LanternFolioError> error;

  // Skips candidates outside the table, tombstoned, or rejected by an evaluated filter. The
  // active offsets and planned members are never tombstoned, so without an evaluated filter
  // the chunk row is not touched at all.
  auto admissible = [&](std::size_t offset) -> bool {
    if (offset >= chunks.size()) return false;
    if (evaluated == nullptr) return true;
    if (chunks[offset].tombstoned) return false;
    auto matched = evaluated->matches(chunks[offset].metadata);
    if (!matched) {
      error = std::move(matched).error();
      return false;
    }
    return *matched;
  };

  const auto prepared = prepare_i8_query(query);
  const auto i8_rows = retrieval_.vectors.i8_rows();
  if (prepared && i8_rows) {
    const I8RowsView& rows = *i8_rows;
    for_each_candidate(corpus_, planned, [&](std::size_t offset) {
      if (!admissible(offset)) return !error;
      if (auto score = score_i8_row(rows, *prepared, offset, dimension); score && !top_k.rejects(*score)) {
        top_k.offer(ScoredCandidate{chunks[offset].chunk_id, offset, *score});
      }
      return true;
    });
  } else {
    std::array<std::size_t, kScoreBlock> block;
    std::array<float, kScoreBlock> scores;
    std::array<bool, kScoreBlock> present;
    std::size_t filled = 0;
    auto flush = [&] {
      retrieval_.vectors.score_rows(query, std::span<const std::size_t>(block.data(), filled), dimension,
                                    scores.data(), present.data());
      for (std::size_t i = 0; i < filled; ++i) {
        if (present[i] && !top_k.rejects(scores[i])) {
          top_k.offer(ScoredCandidate{chunks[block[i]].chunk_id, block[i], scores[i]});
        }
      }
      filled = 0;
    };
    for_each_candidate(corpus_, planned, [&](std::size_t offset) {
      if (!admissible(offset)) return !error;
      block[filled++] = offset;
      if (filled == kScoreBlock) flush();
      return true;
    });
    if (!error && filled > 0) flush();
  }
  if (error) return fail(std::move(*error));

  std::vector<SearchHit> hits;
  std::vector<ScoredCandidate> kept = std::move(top_k).into_sorted_vec();
  hits.reserve(kept.size());
  for (const auto& candidate : kept) {
    if (candidate.offset >= chunks.size()) continue;
    hits.push_back(SearchHit{chunks[candidate.offset].document_id, candidate.chunk_id, candidate.score, candidate.score});
  }
  return hits;
}

}  // namespace lanternfolio
