/*
 * Turns records of one corpus into a searchable database. upsert_record validates each record and
 * holds records without chunks in a pending list. The first record with chunks fixes the embedding
 * dimension, creates the ExactVectorIndex and replays the pending records into it; every later
 * record goes straight to that index. upsert_document wraps one document as a one-chunk record,
 * and build hands the finished index to a RetrievalDatabase.
 */
#include "core/database/retrieval_database.h"

namespace lanternfolio {

Result<std::vector<std::uint64_t>> RetrievalDatabaseBuilder::upsert_record(const Record& record,
                                                                          const MetadataMap& projected_metadata,
                                                                          std::span<const RecordChunkInput> chunks) {
  // Identifier checks run before general validation, so a record failing both reports the
  // identifier error; either failure returns before any state changes.
  LF_TRY(record.validate_identifiers());
  LF_TRY(record.validate());
  if (chunks.empty()) {
    // Once the index exists, a record without chunks goes straight in; with no embedding there is
    // no dimension to check.
    if (index_) return index_->upsert_record(record, projected_metadata, chunks);
    // Kept with an empty chunk list, which is exactly what the later replay passes to the new
    // index.
    pending_.push_back(PendingRecord{record, {}, projected_metadata});
    return std::vector<std::uint64_t>{};
  }
  // Only the first chunk's length is read here; for a new index it becomes the dimension.
  const std::size_t n = chunks.front().embedding.size();
  if (n == 0) {
    return fail(LanternFolioError::missing_embedding(
        "embedding must contain at least one value; pass the vector produced by your embedding model"));
  }
  if (index_) {
    // Example: an index built from 384-value embeddings rejects a record whose first chunk holds
    // 768 values, before the index is touched.
    if (n != index_->dimension()) return fail(LanternFolioError::dimension_mismatch(index_->dimension(), n));
    return index_->upsert_record(record, projected_metadata, chunks);
  }
  // The first record with chunks: build the index, replay copies of the pending records into
  // it, then add this one. Any failure discards the new index and keeps the pending list.
  RetrievalConfiguration configuration{default_hybrid_configuration(), n, encoding_, metric_};
  // The index lives in a local until the end, so a failure here or in the replay returns with
  // index_ still empty and pending_ intact.
  LF_ASSIGN_OR_RETURN(ExactVectorIndex index,
                      ExactVectorIndex::try_with_retrieval_configuration_in_corpus(configuration, corpus_id_));
  for (const PendingRecord& pending : pending_) {
    LF_TRY(index.upsert_record(pending.record, pending.projected_metadata, pending.chunks));
  }
  LF_ASSIGN_OR_RETURN(std::vector<std::uint64_t> chunk_ids, index.upsert_record(record, projected_metadata, chunks));
  // Reached only after the replay and this record both succeeded; only then is the pending list
  // dropped and the index committed.
  pending_.clear();
  index_ = std::move(index);
  return chunk_ids;
}

Result<std::vector<std::uint64_t>> RetrievalDatabaseBuilder::upsert_document(const Document& document,
                                                                            std::span<const float> embedding) {
  LF_ASSIGN_OR_RETURN(RecordId id, RecordId::create(document.id));
  LF_ASSIGN_OR_RETURN(ChunkKey key, ChunkKey::create(document.id));
  const Record record{std::move(id), RecordType::from_trusted("Document"), RecordFields{}, document.text};
  // The embedding is copied because the chunk input owns its vector; the chunk metadata stays
  // empty, and document.metadata arrives as projected metadata instead.
  const RecordChunkInput chunk{key.str(), document.text, std::vector<float>(embedding.begin(), embedding.end()), {}};
  // A one-element span over the local chunk, which outlives the call.
  return upsert_record(record, document.metadata, std::span<const RecordChunkInput>(&chunk, 1));
}

Result<RetrievalDatabase> RetrievalDatabaseBuilder::build() && {
  if (!index_) {
    return fail(LanternFolioError::missing_embedding(
        "at least one searchable document is required before building a retrieval database"));
  }
  return RetrievalDatabase(std::move(*index_));
}

std::optional<std::size_t> RetrievalDatabaseBuilder::dimension() const {
  // No dimension is known until a record with chunks has created the index.
  if (!index_) return std::nullopt;
  return index_->dimension();
}

}  // namespace lanternfolio
