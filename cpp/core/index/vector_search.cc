// Exact vector search: the metadata plan narrows the candidates to a bitmap of offsets whose
// members all satisfy the filter, a filter that cannot be planned is evaluated per active
// chunk, every candidate is scored and a bounded top-k keeps the best. I8 stores score inside
// the scan loop with the exact integer kernel; other encodings score in blocks through the store.
// The bitmap drives the scan's memory access: a plan holding most rows is read in consecutive
// spans (rows between members scored and dropped), and I8 requests the rows of a sparser plan
// ahead of scoring them. Scores and the order of offers are those of scanning the members alone.
#include <array>
#include <bit>

#include "core/index/exact_vector_index.h"
#include "core/base/top_k.h"
#include "core/vectors/conversions.h"
#include "core/vectors/encoded_vector_store.h"

namespace lanternfolio {
namespace {

constexpr std::size_t kScoreBlock = 256;
// Holds the I8 candidates requested but not yet scored (at most 65).
constexpr std::size_t kI8Ring = 128;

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

// Whether a plan holds at least 2/5 of the offsets below its universe. Such a plan is scanned
// in spans: scoring the rows between its members costs less than the stalls of skipping them,
// since the hardware streams consecutive rows ahead but loses track at every gap.
bool dense_plan(const OffsetBitmap& planned) { return planned.count() * 5 >= planned.universe() * 2; }

// Visits, ascending, every offset from the first to the last member of each 64-offset word of
// the plan that has one, with whether it is a member.
template <typename Visit>
void for_each_span_offset(const OffsetBitmap& planned, Visit&& visit) {
  const std::uint64_t* words = planned.words();
  for (std::size_t w = 0; w < planned.word_count(); ++w) {
    const std::uint64_t word = words[w];
    if (word == 0) continue;
    const auto last = static_cast<unsigned>(63 - std::countl_zero(word));
    for (auto bit = static_cast<unsigned>(std::countr_zero(word)); bit <= last; ++bit) {
      visit(w * 64 + bit, ((word >> bit) & 1) != 0);
    }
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
    auto score = [&](std::size_t offset) {
      if (auto score = score_i8_row(rows, *prepared, offset, dimension); score && !top_k.rejects(*score)) {
        top_k.offer(ScoredCandidate{chunks[offset].chunk_id, offset, *score});
      }
    };
    if (!planned) {
      // Every active row, nearly consecutive: the hardware streams them ahead on its own, and
      // requests of ours would only add instructions.
      for_each_candidate(corpus_, planned, [&](std::size_t offset) {
        if (!admissible(offset)) return !error;
        score(offset);
        return true;
      });
    } else if (dense_plan(*planned)) {
      for_each_span_offset(*planned, [&](std::size_t offset, bool member) {
        const auto value = score_i8_row(rows, *prepared, offset, dimension);
        if (member && offset < chunks.size() && value && !top_k.rejects(*value)) {
          top_k.offer(ScoredCandidate{chunks[offset].chunk_id, offset, *value});
        }
      });
    } else {
      // Rows are requested `ahead` candidates before they are scored: candidates wait in a
      // ring until as many more have been requested, so the distance holds across the gaps of
      // the candidate set, where the hardware's stream detection loses track.
      const std::size_t ahead = i8_prefetch_distance(dimension);
      std::array<std::size_t, kI8Ring> ring;
      std::size_t pushed = 0;
      std::size_t scored = 0;
      for_each_candidate(corpus_, planned, [&](std::size_t offset) {
        if (!admissible(offset)) return !error;
        prefetch_i8_row(rows, offset, dimension);
        ring[pushed++ % kI8Ring] = offset;
        if (pushed - scored > ahead) score(ring[scored++ % kI8Ring]);
        return true;
      });
      while (!error && scored < pushed) score(ring[scored++ % kI8Ring]);
    }
  } else {
    // Blocks of rows for the store's batch kernels, which request rows ahead within a block.
    // Rows of a dense plan's spans that are not members are scored and not offered.
    std::array<std::size_t, kScoreBlock> block;
    std::array<bool, kScoreBlock> member;
    std::array<float, kScoreBlock> scores;
    std::array<bool, kScoreBlock> present;
    std::size_t filled = 0;
    auto flush = [&] {
      retrieval_.vectors.score_rows(query, std::span<const std::size_t>(block.data(), filled), dimension,
                                    scores.data(), present.data());
      for (std::size_t i = 0; i < filled; ++i) {
        if (member[i] && present[i] && !top_k.rejects(scores[i])) {
          top_k.offer(ScoredCandidate{chunks[block[i]].chunk_id, block[i], scores[i]});
        }
      }
      filled = 0;
    };
    auto add = [&](std::size_t offset, bool is_member) {
      block[filled] = offset;
      member[filled++] = is_member;
      if (filled == kScoreBlock) flush();
    };
    if (planned && dense_plan(*planned)) {
      for_each_span_offset(*planned, [&](std::size_t offset, bool is_member) {
        if (offset < chunks.size()) add(offset, is_member);
      });
    } else {
      for_each_candidate(corpus_, planned, [&](std::size_t offset) {
        if (!admissible(offset)) return !error;
        add(offset, true);
        return true;
      });
    }
    if (!error && filled > 0) flush();
  }
  if (error) return fail(std::move(*error));

  std::vector<SearchHit> hits;
  std::vector<ScoredCandidate> kept = std::move(top_k).into_sorted_vec();
  hits.reserve(kept.size());
  for (const auto& candidate : kept) {
    if (candidate.offset >= chunks.size()) continue;
    hits.push_back(SearchHit{chunks[candidate.offset].document_id.str(), candidate.chunk_id, candidate.score, candidate.score});
  }
  return hits;
}

}  // namespace lanternfolio
