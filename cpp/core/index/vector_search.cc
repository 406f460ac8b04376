// Exact vector search: the metadata plan narrows the candidates to a bitmap of offsets whose
// members all satisfy the filter, a filter that cannot be planned is evaluated per active
// chunk, every candidate is scored and a bounded top-k keeps the best. A search without filter
// over a table without deletions scores every row: blocks of consecutive rows through the
// store, with no row numbers built. The bitmap drives the scan's memory access: a plan holding
// most rows is read in runs the same way (per block of the plan, its first member to its last;
// rows between members scored and dropped). Otherwise I8 stores score inside the scan loop with
// the exact integer kernel and request the rows of a sparse plan ahead of scoring them, and
// other encodings score in blocks of listed rows through the store. A scored block is tested against the top-k's entry key in one pass
// before any row is offered. Scores and the order of offers are those of scanning the members
// alone.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "core/index/exact_vector_index.h"
#include "core/base/top_k.h"
#include "core/vectors/conversions.h"
#include "core/vectors/encoded_vector_store.h"

namespace lanternfolio {
namespace {

constexpr std::size_t kScoreBlock = 256;
// Scores compared with the top-k's entry key in one vectorised step.
constexpr std::size_t kTestGroup = 16;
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
// in runs: scoring the rows between its members costs less than the stalls of skipping them,
// since the hardware streams consecutive rows ahead but loses track at every gap.
bool dense_plan(const OffsetBitmap& planned) { return planned.count() * 5 >= planned.universe() * 2; }

// Calls run(first, n), ascending, for each block of kScoreBlock offsets of the plan (aligned,
// kScoreBlock / 64 words) that holds a member: the offsets from its first member to its last,
// cut at `limit` (n <= kScoreBlock).
template <typename Run>
void for_each_plan_run(const OffsetBitmap& planned, std::size_t limit, Run&& run) {
  constexpr std::size_t kBlockWords = kScoreBlock / 64;
  const std::uint64_t* words = planned.words();
  const std::size_t word_count = planned.word_count();
  for (std::size_t w0 = 0; w0 < word_count; w0 += kBlockWords) {
    const std::size_t w_end = std::min(word_count, w0 + kBlockWords);
    std::size_t first_word = w0;
    while (first_word < w_end && words[first_word] == 0) ++first_word;
    if (first_word == w_end) continue;
    std::size_t last_word = w_end - 1;
    while (words[last_word] == 0) --last_word;
    const std::size_t first = first_word * 64 + static_cast<std::size_t>(std::countr_zero(words[first_word]));
    if (first >= limit) return;
    const std::size_t last = last_word * 64 + static_cast<std::size_t>(63 - std::countl_zero(words[last_word]));
    run(first, std::min(last, limit - 1) - first + 1);
  }
}

// Four 32-bit lanes (GCC/Clang vector extension; SSE2 on any x86-64, NEON on ARM).
using Lanes = std::int32_t __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(std::int32_t);

// Whether any of kTestGroup scores could enter a top-k with this entry key (see
// TopK::entry_key). Clamping the key to 32 bits keeps every answer for 32-bit score keys. The
// keys are total_order_key's, computed without a branch four lanes at a time.
bool any_may_enter(const float* scores, std::int64_t entry_key) {
  const auto entry = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      entry_key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  const Lanes entry_lanes = Lanes{} + entry;
  Lanes any{};
  for (std::size_t i = 0; i < kTestGroup; i += kLanes) {
    Lanes bits;
    std::memcpy(&bits, scores + i, sizeof(bits));
    const Lanes key = bits ^ ((bits >> 31) & 0x7fffffff);  // negative: all but the sign bit flipped
    any |= key >= entry_lanes;
  }
  for (std::size_t lane = 1; lane < kLanes; ++lane) any[0] |= any[lane];
  return any[0] != 0;
}

// Calls offer(i), in ascending i, for each of the n scored rows of a block that is
// eligible(i) and whose score the top-k does not reject at that moment. Most rows of a long
// scan cannot enter, so a whole group of scores is ruled out by one vectorised test first, and
// only in a group holding a score at or above the entry key are rows looked at (and asked
// whether they are eligible) one by one.
template <typename Eligible, typename Offer>
void offer_block(const ScoredCandidateTopK& top_k, const float* scores, std::size_t n, Eligible&& eligible,
                 Offer&& offer) {
  for (std::size_t start = 0; start < n; start += kTestGroup) {
    const std::size_t end = std::min(n, start + kTestGroup);
    if (end - start == kTestGroup && !any_may_enter(scores + start, top_k.entry_key())) continue;
    for (std::size_t i = start; i < end; ++i) {
      if (eligible(i) && !top_k.rejects(scores[i])) offer(i);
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
  // Active offsets index the chunk table, so as many of them as chunks means all of them.
  const bool every_row = !planned && evaluated == nullptr && corpus_.active_count() == chunks.size();
  if (every_row) {
    std::array<float, kScoreBlock> scores;
    std::array<bool, kScoreBlock> present;
    for (std::size_t first = 0; first < chunks.size(); first += kScoreBlock) {
      const std::size_t n = std::min(kScoreBlock, chunks.size() - first);
      retrieval_.vectors.score_row_range(query, first, n, dimension, scores.data(), present.data());
      offer_block(
          top_k, scores.data(), n, [&](std::size_t i) { return present[i]; },
          [&](std::size_t i) { top_k.offer(ScoredCandidate{chunks[first + i].chunk_id, first + i, scores[i]}); });
    }
  } else if (planned && dense_plan(*planned)) {
    // Per block of the plan, the rows from its first member to its last as one run; only
    // members are offered.
    const std::uint64_t* words = planned->words();
    std::array<float, kScoreBlock> scores;
    std::array<bool, kScoreBlock> present;
    for_each_plan_run(*planned, chunks.size(), [&](std::size_t first, std::size_t n) {
      retrieval_.vectors.score_row_range(query, first, n, dimension, scores.data(), present.data());
      auto member = [&](std::size_t i) {
        const std::size_t offset = first + i;
        return present[i] && ((words[offset / 64] >> (offset % 64)) & 1) != 0;
      };
      offer_block(top_k, scores.data(), n, member, [&](std::size_t i) {
        top_k.offer(ScoredCandidate{chunks[first + i].chunk_id, first + i, scores[i]});
      });
    });
  } else if (prepared && i8_rows) {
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
    // Blocks of listed rows for the store's batch kernels, which request rows ahead within a
    // block unless it is one run.
    std::array<std::size_t, kScoreBlock> block;
    std::array<float, kScoreBlock> scores;
    std::array<bool, kScoreBlock> present;
    std::size_t filled = 0;
    auto flush = [&] {
      retrieval_.vectors.score_rows(query, std::span<const std::size_t>(block.data(), filled), dimension,
                                    scores.data(), present.data());
      offer_block(
          top_k, scores.data(), filled, [&](std::size_t i) { return present[i]; },
          [&](std::size_t i) { top_k.offer(ScoredCandidate{chunks[block[i]].chunk_id, block[i], scores[i]}); });
      filled = 0;
    };
    auto add = [&](std::size_t offset) {
      block[filled++] = offset;
      if (filled == kScoreBlock) flush();
    };
    for_each_candidate(corpus_, planned, [&](std::size_t offset) {
      if (!admissible(offset)) return !error;
      add(offset);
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
    hits.push_back(SearchHit{chunks[candidate.offset].document_id.str(), candidate.chunk_id, candidate.score, candidate.score});
  }
  return hits;
}

}  // namespace lanternfolio
