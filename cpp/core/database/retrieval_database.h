// The record-oriented front of the engine. RetrievalDatabaseBuilder collects canonical records
// of one corpus; records without chunks wait in a pending list until the first record with
// chunks fixes the dimension and creates the index, then everything goes straight into it.
// RetrievalDatabase is a built corpus: one ExactVectorIndex answering semantic and hybrid
// searches. No locks: builder operations need exclusive access, database searches shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/index/exact_vector_index.h"
#include "core/records/identifiers.h"
#include "core/records/record.h"

namespace lanternfolio {

class RetrievalDatabase {
 public:
  explicit RetrievalDatabase(ExactVectorIndex index) : index_(std::move(index)) {}

  Result<std::vector<SearchHit>> semantic_search(const SearchQuery& query) const { return index_.search(query); }
  Result<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const { return index_.hybrid_search(query); }
  const StoredChunk* chunk(std::uint64_t chunk_id) const { return index_.chunk(chunk_id); }
  const ExactVectorIndex& index() const { return index_; }

 private:
  ExactVectorIndex index_;
};

// A record accepted before the index exists (it has no chunks).
struct PendingRecord {
  Record record;
  std::vector<RecordChunkInput> chunks;
  MetadataMap projected_metadata;
};

class RetrievalDatabaseBuilder {
 public:
  RetrievalDatabaseBuilder(CorpusId corpus_id, VectorMetric metric, VectorEncoding encoding)
      : corpus_id_(std::move(corpus_id)), metric_(metric), encoding_(encoding) {}

  // The chunk ids of the record's chunks in input order (empty without chunks). A failure
  // leaves the builder exactly as it was.
  Result<std::vector<std::uint64_t>> upsert_record(const Record& record, const MetadataMap& projected_metadata,
                                                   std::span<const RecordChunkInput> chunks);
  // One record of type "Document" with one chunk keyed by the document id; the document's
  // metadata reaches the chunk as projected metadata.
  Result<std::vector<std::uint64_t>> upsert_document(const Document& document, std::span<const float> embedding);
  // Consumes the builder; MissingEmbedding when no record with chunks ever arrived.
  Result<RetrievalDatabase> build() &&;

  std::optional<std::size_t> dimension() const;

 private:
  CorpusId corpus_id_;
  std::vector<PendingRecord> pending_;
  std::optional<ExactVectorIndex> index_;
  VectorMetric metric_;
  VectorEncoding encoding_;
};

}  // namespace lanternfolio
