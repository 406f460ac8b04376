// ExactVectorIndex: the in-memory engine behind an Index and a retrieval database. The corpus
// half (CorpusIndex: records, chunk table, identities, offsets) and the retrieval half
// (RetrievalIndex: vector store, metadata filter index, BM25) are kept consistent by every
// mutation: row r of the vector store is the chunk at offset r; the filter index and the
// keyword index hold exactly the active chunks. Search is exact: every candidate is scored.
// No internal locks: mutations need exclusive access, searches shared access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/bm25/persisted_bm25.h"
#include "core/filter/offset_bitmap.h"
#include "core/filter/filter.h"
#include "core/index/hits.h"
#include "core/index/queries.h"
#include "core/index/retrieval_index.h"
#include "core/records/corpus_index.h"
#include "core/records/record.h"

namespace lanternfolio {

struct CompactionReport {
  std::uint64_t chunks_before = 0;
  std::uint64_t chunks_after = 0;
  std::uint64_t chunks_removed = 0;
  std::uint64_t estimated_bytes_before = 0;
  std::uint64_t estimated_bytes_after = 0;
  std::uint64_t estimated_bytes_reclaimed = 0;
};

// The twelve terms of the in-memory size estimate, in bytes.
struct IndexSizeEstimate {
  std::size_t vectors = 0;
  std::size_t chunk_ids = 0;
  std::size_t document_ids = 0;
  std::size_t texts = 0;
  std::size_t chunk_metadata = 0;
  std::size_t tombstone_flags = 0;
  std::size_t versions = 0;
  std::size_t offset_tables = 0;
  std::size_t keyword_index = 0;
  std::size_t metadata_filter_index = 0;
  std::size_t record_store = 0;
  std::size_t identities = 0;
  std::uint64_t total() const;
};

// The decoded parts of a saved index, installed whole by ExactVectorIndex::restore.
struct RestoredIndexState {
  RetrievalConfiguration configuration;
  CorpusId corpus;
  GenerationId generation = 0;
  // Absent: the configuration's empty store (a verification that checked the rows in place).
  std::optional<EncodedVectorStore> vectors;
  std::vector<StoredChunk> chunks;
  // Present when the index has records; `chunk_identities` is read only then.
  std::optional<RecordStore> record_store;
  ChunkIdentityList chunk_identities;
  // The keyword index built from the saved keyword state. Absent when none was saved (it is
  // then rebuilt from the chunk texts) or when the derived state is skipped.
  std::optional<Bm25Index> keyword_state;
  // The saved keyword state is being decoded elsewhere (a load builds it on a second thread) and
  // is handed over with install_keyword_state: restore neither installs nor rebuilds one.
  bool keyword_state_follows = false;
};

// Whether restore builds the derived search state (the filter index, a keyword index from the
// texts when none was saved) or leaves it empty, as a snapshot verification that only checks the
// decoded parts needs. The offset tables, active offsets and versions are built either way.
enum class DerivedState { kBuild, kSkip };

class ExactVectorIndex {
 public:
  // An empty index in corpus "default" with the default keyword settings; UnsupportedEncoding
  // for BinaryQuantized.
  static Result<ExactVectorIndex> try_with_config(std::size_t dimension, VectorMetric metric, VectorEncoding encoding);
  static Result<ExactVectorIndex> from_parts(std::size_t dimension, VectorMetric metric, VectorEncoding encoding,
                                             HybridConfiguration hybrid);
  static Result<ExactVectorIndex> try_with_retrieval_configuration_in_corpus(const RetrievalConfiguration& configuration,
                                                                             CorpusId corpus);
  // An index from the decoded parts of a saved one. Fails as the configuration does, then as
  // CorpusIndex::restore_identities, then as CorpusIndex::validate. Row r of `vectors` must be
  // the chunk at offset r.
  static Result<ExactVectorIndex> restore(RestoredIndexState state, DerivedState derived);
  // The keyword index of an index restored with `keyword_state_follows`, built from the saved
  // keyword state; the caller has checked it against the chunk table.
  void install_keyword_state(Bm25Index keyword_state) { retrieval_.keyword_index = std::move(keyword_state); }

  std::size_t dimension() const { return retrieval_.dimension; }
  VectorMetric metric() const { return retrieval_.metric; }
  VectorEncoding encoding() const { return retrieval_.encoding; }
  std::size_t total_chunk_count() const { return corpus_.chunk_count(); }
  std::size_t active_chunk_count() const { return corpus_.active_count(); }
  std::size_t tombstoned_chunk_count() const;

  // Turns the document into a record of type "Document" with chunk keys "ordinal-{i}" and
  // upserts it. Returns the new chunk ids in input order.
  Result<std::vector<std::uint64_t>> upsert_document(const Document& document, std::span<const ChunkInput> chunks);
  // Checks everything first (record identifiers, record values, embedding lengths, finite
  // embedding values, valid and unique chunk keys), then retires the record's previous chunks
  // and adds the new ones. A failure changes nothing.
  Result<std::vector<std::uint64_t>> upsert_record(const Record& record, const MetadataMap& record_metadata,
                                                   std::span<const RecordChunkInput> chunks);
  // Every check upsert_document makes, in its order, without changing anything: the error the
  // upsert would return, or success when it would succeed.
  Status check_document(const Document& document, std::span<const ChunkInput> chunks) const;
  // Appends one vector row, normalized first under the cosine metric.
  void push_embedding(std::span<const float> embedding);
  // Tombstones the record's chunks and removes the record and its identities, whatever the id
  // (it is not validated). Returns the number of chunks newly tombstoned; an unknown id changes
  // nothing.
  std::size_t delete_document(std::string_view document_id);
  Result<CompactionReport> compact();
  IndexSizeEstimate size_estimate() const;

  // The stored chunk with this id (tombstoned included), if it lies inside the chunk table.
  const StoredChunk* chunk(std::uint64_t chunk_id) const { return corpus_.chunk(chunk_id); }

  Result<std::vector<SearchHit>> search(const SearchQuery& query) const;
  Result<std::vector<SearchHit>> search_vector_candidates(std::span<const float> embedding, std::size_t limit,
                                                          const std::optional<Filter>& filter) const;
  Result<std::vector<KeywordHit>> keyword_search(std::string_view text, std::size_t limit,
                                                 const std::optional<Filter>& filter) const {
    return keyword_search_candidates(text, limit, filter);
  }
  // `statistics` (nullptr: the index's own) are the collection statistics BM25 scores with.
  Result<std::vector<KeywordHit>> keyword_search_candidates(std::string_view text, std::size_t limit,
                                                            const std::optional<Filter>& filter,
                                                            const Bm25CollectionStatistics* statistics = nullptr) const;
  // The keyword index's statistics for the distinct terms of `text` (filter-independent: over
  // every active chunk); CapabilityUnavailable ("hybrid") without a keyword index.
  Result<Bm25CollectionStatistics> keyword_statistics(std::string_view text) const;
  Result<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const;

  const CorpusIndex& corpus() const { return corpus_; }
  const RetrievalIndex& retrieval() const { return retrieval_; }

 private:
  friend struct ExactVectorIndexTestPeer;  // tests only: reaches states no caller can make

  // The metadata filter index of the corpus's active chunks, inserted in ascending offset order.
  static MetadataFilterIndex build_metadata_index(const CorpusIndex& corpus);
  // Replaces the keyword index (when there is one) by one built from the chunk texts.
  void rebuild_bm25_from_loaded_chunks();

  ExactVectorIndex(CorpusIndex corpus, RetrievalIndex retrieval)
      : corpus_(std::move(corpus)), retrieval_(std::move(retrieval)) {}

  // The offsets a filtered search may score, every member satisfying `filter`; nullopt when the
  // filter cannot be planned (the caller evaluates it on every active chunk). A plan wider than
  // the filter is narrowed here by evaluating the filter on each member in ascending order,
  // returning the first failure.
  Result<std::optional<OffsetBitmap>> planned_offsets(const Filter& filter) const;

  // A search's filter, planned at most once and shared by the sides of a hybrid search: the
  // first side that needs the plan makes it (so a side that returns early never plans).
  struct SearchFilter {
    explicit SearchFilter(const std::optional<Filter>& given) : filter(given ? &*given : nullptr) {}
    const Filter* filter;  // nullptr: no filter
    bool planned = false;
    std::optional<OffsetBitmap> offsets;  // once planned: nullopt when the filter is unplannable
  };
  // The plan of `filter` (made now unless already made); an absent plan without a filter.
  Result<const std::optional<OffsetBitmap>*> plan_once(SearchFilter& filter) const;
  Result<std::vector<SearchHit>> vector_candidates(std::span<const float> embedding, std::size_t limit,
                                                   SearchFilter& filter) const;
  Result<std::vector<KeywordHit>> keyword_candidates(std::string_view text, std::size_t limit, SearchFilter& filter,
                                                     const Bm25CollectionStatistics* statistics) const;
  // The record and keyed chunks upsert_document makes of a document.
  struct DocumentRecord {
    Record record;
    std::vector<RecordChunkInput> chunks;
  };
  static Result<DocumentRecord> document_record(const Document& document, std::span<const ChunkInput> chunks);
  // The checks of upsert_record, in order; a failure is the upsert's error.
  Status check_record(const Record& record, std::span<const RecordChunkInput> chunks) const;
  // Retires every live chunk of the record; returns how many.
  std::size_t retire_record_chunks(std::string_view record_id);

  CorpusIndex corpus_;
  RetrievalIndex retrieval_;
};

}  // namespace lanternfolio
