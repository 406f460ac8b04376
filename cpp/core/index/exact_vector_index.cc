// Construction, mutation, compaction and the size estimate of ExactVectorIndex.
#include "core/index/exact_vector_index.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/background_task.h"
#include "core/base/str_cat.h"
#include "core/vectors/conversions.h"
#include "core/vectors/encoded_vector_store.h"

namespace lanternfolio {
namespace {

// Clamps at SIZE_MAX instead of wrapping, so a sum of huge estimates stays an upper bound instead
// of turning into a small number.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t sum;
  return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

}  // namespace

// Sums the twelve parts with saturation. Once a partial sum reaches SIZE_MAX, the total stays at
// SIZE_MAX.
std::uint64_t IndexSizeEstimate::total() const {
  const std::size_t terms[] = {vectors,       chunk_ids,      document_ids,          texts,
                               chunk_metadata, tombstone_flags, versions,            offset_tables,
                               keyword_index, metadata_filter_index, record_store, identities};
  std::size_t sum = 0;
  for (std::size_t term : terms) sum = saturating_add(sum, term);
  return sum;
}

Result<ExactVectorIndex> ExactVectorIndex::try_with_config(std::size_t dimension, VectorMetric metric,
                                                           VectorEncoding encoding) {
  return from_parts(dimension, metric, encoding, default_hybrid_configuration());
}

// The configuration starts with an empty hybrid configuration, which is then replaced by `hybrid`.
// The index is placed in the default corpus.
Result<ExactVectorIndex> ExactVectorIndex::from_parts(std::size_t dimension, VectorMetric metric,
                                                      VectorEncoding encoding, HybridConfiguration hybrid) {
  RetrievalConfiguration configuration{HybridConfiguration{}, dimension, encoding, metric};
  return try_with_retrieval_configuration_in_corpus(
      std::move(configuration).with_hybrid_configuration(std::move(hybrid)), CorpusId::from_trusted(std::string(kDefaultCorpusId)));
}

// Of these steps only `RetrievalIndex::create` can fail, and its error is returned unchanged.
Result<ExactVectorIndex> ExactVectorIndex::try_with_retrieval_configuration_in_corpus(
    const RetrievalConfiguration& configuration, CorpusId corpus) {
  CorpusIndex corpus_index(std::move(corpus));
  LF_ASSIGN_OR_RETURN(RetrievalIndex retrieval, RetrievalIndex::create(configuration));
  return ExactVectorIndex(std::move(corpus_index), std::move(retrieval));
}

Result<ExactVectorIndex> ExactVectorIndex::restore(RestoredIndexState state, DerivedState derived) {
  LF_ASSIGN_OR_RETURN(ExactVectorIndex index,
                      try_with_retrieval_configuration_in_corpus(state.configuration, std::move(state.corpus)));
  // The snapshot replaces the fresh index's vectors (only when it has them), its chunk table and
  // its generation before anything reads them. The background build below needs the chunk table
  // already installed.
  if (state.vectors) index.retrieval_.vectors = std::move(*state.vectors);
  index.corpus_.replace_chunk_table(std::move(state.chunks));
  index.corpus_.set_generation(state.generation);
  // The filter index depends on the chunk table alone: it is built on a second thread while this
  // one restores and checks the identities, which touch neither the chunk rows nor the active
  // offsets. Declared after `index`, so it is waited for before the index can go.
  std::optional<BackgroundTask<MetadataFilterIndex>> metadata_index;
  // Without kBuild, the index keeps the empty filter index it was created with, and BM25 is not
  // rebuilt here.
  if (derived == DerivedState::kBuild) {
    metadata_index.emplace([&corpus = std::as_const(index.corpus_)] { return build_metadata_index(corpus); });
  }
  if (state.record_store) {
    index.corpus_.set_record_store(std::move(*state.record_store));
    LF_TRY(index.corpus_.restore_identities(std::move(state.chunk_identities)));
  }
  LF_TRY(index.corpus_.validate());
  const bool saved_keyword_state = state.keyword_state.has_value();
  if (saved_keyword_state) {
    index.retrieval_.keyword_index = std::move(*state.keyword_state);
    state.keyword_state.reset();
  }
  if (metadata_index) {
    index.retrieval_.metadata_index = metadata_index->take();
    metadata_index.reset();
    // BM25 is rebuilt from the chunk rows only when the snapshot held no keyword state and no
    // keyword state is announced to follow.
    if (!saved_keyword_state && !state.keyword_state_follows) index.rebuild_bm25_from_loaded_chunks();
  }
  return index;
}

// Rows still in the chunk table that are not active, which are the tombstoned ones.
std::size_t ExactVectorIndex::tombstoned_chunk_count() const {
  return corpus_.chunk_count() - corpus_.active_count();
}

// Converts a Document into the generic record form. Each metadata value becomes a RecordValue of
// the same kind, with timestamps stored as their millis. Every field name is validated. Each chunk
// gets the key "ordinal-" plus its position, so the third chunk is "ordinal-2". Any invalid id or
// name fails before the index is touched.
Result<ExactVectorIndex::DocumentRecord> ExactVectorIndex::document_record(const Document& document,
                                                                           std::span<const ChunkInput> chunks) {
  LF_ASSIGN_OR_RETURN(RecordId id, RecordId::create(document.id));
  RecordFields fields;
  fields.reserve(document.metadata.size());
  for (const auto& [key, value] : document.metadata) {
    LF_ASSIGN_OR_RETURN(FieldName name, FieldName::create(key));
    RecordValue converted;
    switch (metadata_kind(value)) {
      case MetadataKind::kString: converted = RecordValue(std::get<std::string>(value)); break;
      case MetadataKind::kInteger: converted = RecordValue(std::get<std::int64_t>(value)); break;
      case MetadataKind::kFloat: converted = RecordValue(std::get<double>(value)); break;
      case MetadataKind::kBoolean: converted = RecordValue(std::get<bool>(value)); break;
      case MetadataKind::kTimestampMillis: converted = RecordValue(std::get<TimestampMillis>(value).millis); break;
    }
    fields.emplace(std::move(name), std::move(converted));
  }
  Record record{std::move(id), RecordType::from_trusted("Document"), std::move(fields), document.text};
  std::vector<RecordChunkInput> keyed;
  keyed.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    LF_ASSIGN_OR_RETURN(ChunkKey key, ChunkKey::create(cat("ordinal-", i)));
    keyed.push_back(RecordChunkInput{key.str(), chunks[i].text, chunks[i].embedding, chunks[i].metadata});
  }
  return DocumentRecord{std::move(record), std::move(keyed)};
}

// `document.metadata` is passed as the record-level metadata that each chunk's own metadata is
// combined with.
Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_document(const Document& document,
                                                                     std::span<const ChunkInput> chunks) {
  LF_ASSIGN_OR_RETURN(DocumentRecord prepared, document_record(document, chunks));
  return upsert_record(prepared.record, document.metadata, prepared.chunks);
}

// Runs the same conversion and checks as `upsert_document` without changing anything.
Status ExactVectorIndex::check_document(const Document& document, std::span<const ChunkInput> chunks) const {
  LF_ASSIGN_OR_RETURN(DocumentRecord prepared, document_record(document, chunks));
  return check_record(prepared.record, prepared.chunks);
}

void ExactVectorIndex::push_embedding(std::span<const float> embedding) {
  // Under cosine, the stored row is a normalized copy of the embedding. Every other metric stores
  // the embedding exactly as given.
  if (retrieval_.metric == VectorMetric::kCosine) {
    // Per-thread scratch: a batch of adds normalizes every row without allocating.
    thread_local std::vector<float> normalized;
    normalized.assign(embedding.begin(), embedding.end());
    normalize_unit_l2(normalized);
    retrieval_.vectors.push(normalized);
  } else {
    retrieval_.vectors.push(embedding);
  }
}

// Each retired chunk is removed from the filter index with the metadata it was inserted with, as
// `remove` requires. It is also deactivated in the keyword index when there is one. Returns how
// many chunks were retired.
std::size_t ExactVectorIndex::retire_record_chunks(std::string_view record_id) {
  const std::vector<std::uint64_t> retired = corpus_.tombstone_record_chunks(record_id);
  for (std::uint64_t offset : retired) {
    const StoredChunk& chunk = corpus_.chunks()[offset];
    retrieval_.metadata_index.remove(offset, chunk.metadata);
    if (retrieval_.keyword_index) retrieval_.keyword_index->deactivate_chunk(chunk.chunk_id, chunk.text);
  }
  return retired.size();
}

// Checks in order, without mutating anything: identifiers and the record, then every embedding's
// dimension, then finiteness (the error names the chunk position and element), then chunk keys,
// which must be well formed and distinct within the call. `upsert_record` relies on these checks
// being complete.
Status ExactVectorIndex::check_record(const Record& record, std::span<const RecordChunkInput> chunks) const {
  LF_TRY(record.validate_identifiers());
  LF_TRY(record.validate());
  for (const auto& chunk : chunks) {
    if (chunk.embedding.size() != retrieval_.dimension) {
      return fail(LanternFolioError::dimension_mismatch(retrieval_.dimension, chunk.embedding.size()));
    }
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (auto element = first_non_finite(chunks[i].embedding)) {
      return fail(LanternFolioError::invalid_embedding(record.id.view(), i, *element));
    }
  }
  {
    // A set of views is enough because the keys live in `chunks` for the whole check.
    std::set<std::string_view> keys;
    for (const auto& chunk : chunks) {
      LF_TRY(validate_byte_exact_id(ChunkKey::kKind, chunk.key, kMaxChunkKeyBytes));
      if (!keys.insert(chunk.key).second) {
        return fail(LanternFolioError::invalid_identifier("ChunkKey", chunk.key,
                                                          "must be unique within one record generation"));
      }
    }
  }
  return {};
}

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_record(const Record& record,
                                                                   const MetadataMap& record_metadata,
                                                                   std::span<const RecordChunkInput> chunks) {
  LF_TRY(check_record(record, chunks));
  // Every check is done; from here on the upsert cannot fail.
  retrieval_.vectors.reserve_rows(chunks.size(), retrieval_.dimension);
  // The new version is one above the record's current version, or 1 for a record the corpus has
  // not seen.
  const std::uint64_t version = corpus_.record_version(record.id.view()).value_or(0) + 1;
  // Old chunks and identities go before the new ones are added, so a key reused by the new
  // generation maps to its new chunk id.
  retire_record_chunks(record.id.view());
  corpus_.remove_chunk_identities_for_record(record.id);

  std::vector<std::uint64_t> chunk_ids;
  chunk_ids.reserve(chunks.size());
  const SharedText document_id(record.id.view());  // one block for all the record's rows
  for (const auto& input : chunks) {
    const std::uint64_t chunk_id = corpus_.allocate_chunk_id();
    if (retrieval_.keyword_index) retrieval_.keyword_index->add_chunk(chunk_id, input.text, true);
    push_embedding(input.embedding);
    CompactMetadata metadata = CompactMetadata::overlaid(record_metadata, input.metadata);
    corpus_.insert_identity(ChunkIdentity{record.id, ChunkKey::from_trusted(input.key)}, chunk_id);
    // The offset is the row count read before `append_chunk`, so the filter index and the chunk
    // table agree on where the row lands. `insert` also runs before `metadata` is moved into the
    // row.
    const std::uint64_t offset = corpus_.chunk_count();
    retrieval_.metadata_index.insert(offset, metadata);
    corpus_.append_chunk(StoredChunk{document_id, SharedText(input.text), chunk_id, std::move(metadata), version, false});
    chunk_ids.push_back(chunk_id);
  }
  corpus_.set_record_version(record.id.view(), version);
  auto stored = corpus_.mutable_record_store().upsert(record);
  (void)stored;  // validated above, so the store accepts it
  // The generation advances once per upsert, even when `chunks` is empty.
  corpus_.increment_generation();
  return chunk_ids;
}

std::size_t ExactVectorIndex::delete_document(std::string_view document_id) {
  // The id is not validated: a record that entered with any id (for example from an older
  // snapshot) must leave with all its chunks, its record and its identities.
  const std::size_t tombstoned = retire_record_chunks(document_id);
  const RecordId record_id = RecordId::from_trusted(std::string(document_id));
  const bool record_removed = corpus_.mutable_record_store().remove(record_id.view()).has_value();
  corpus_.remove_chunk_identities_for_record(record_id);
  // The generation advances only when something was removed, so deleting an unknown id leaves it
  // unchanged.
  if (tombstoned > 0 || record_removed) corpus_.increment_generation();
  return tombstoned;
}

// Rebuilds vectors, the chunk table, the filter index and the keyword index over the active rows
// only, renumbering them 0..n-1 in their old order. The fallible steps (selecting the rows and
// checking the offsets) all come before any member is replaced.
Result<CompactionReport> ExactVectorIndex::compact() {
  CompactionReport report;
  report.chunks_before = corpus_.chunk_count();
  report.estimated_bytes_before = size_estimate().total();
  // With nothing tombstoned, the report shows equal before and after values, and the generation
  // does not change.
  if (tombstoned_chunk_count() == 0) {
    report.chunks_after = report.chunks_before;
    report.estimated_bytes_after = report.estimated_bytes_before;
    return report;
  }
  std::vector<std::size_t> active;
  active.reserve(corpus_.active_count());
  corpus_.for_each_active_offset([&](std::uint64_t offset) { active.push_back(static_cast<std::size_t>(offset)); });
  LF_ASSIGN_OR_RETURN(EncodedVectorStore vectors, retrieval_.vectors.select_rows(active, retrieval_.dimension));
  std::vector<StoredChunk> chunks;
  chunks.reserve(active.size());
  for (std::size_t offset : active) {
    if (offset >= corpus_.chunk_count()) {
      return fail_format(cat("active chunk offset ", offset,
                             " is unavailable during compaction; reload the index from its last saved snapshot before "
                             "retrying"));
    }
    chunks.push_back(corpus_.chunks()[offset]);
  }
  MetadataFilterIndex metadata_index;
  std::optional<Bm25Index> keyword_index;
  if (retrieval_.keyword_index) keyword_index.emplace(retrieval_.keyword_index->configuration());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The new offset is the position in `chunks`, which matches the row order of the selected
    // vectors. The keyword index keeps its previous configuration and is rebuilt with every chunk
    // active.
    metadata_index.insert(i, chunks[i].metadata);
    if (keyword_index) keyword_index->add_chunk(chunks[i].chunk_id, chunks[i].text, true);
  }
  retrieval_.vectors = std::move(vectors);
  retrieval_.metadata_index = std::move(metadata_index);
  retrieval_.keyword_index = std::move(keyword_index);
  corpus_.install_compacted_chunks(std::move(chunks));
  corpus_.increment_generation();
  report.chunks_after = corpus_.chunk_count();
  report.estimated_bytes_after = size_estimate().total();
  // Both differences are clamped at zero because the estimate after compaction is not guaranteed
  // to be smaller.
  report.chunks_removed = report.chunks_before > report.chunks_after ? report.chunks_before - report.chunks_after : 0;
  report.estimated_bytes_reclaimed = report.estimated_bytes_before > report.estimated_bytes_after
                                         ? report.estimated_bytes_before - report.estimated_bytes_after
                                         : 0;
  return report;
}

// Payload estimates per part. Example for 100 chunk rows: chunk_ids 800, versions 800,
// tombstone_flags 100. Offset tables count 8 bytes per active offset plus 16 per table entry.
// Identities count record id plus chunk key plus 8 bytes per identity.
IndexSizeEstimate ExactVectorIndex::size_estimate() const {
  IndexSizeEstimate estimate;
  const std::size_t n = corpus_.chunk_count();
  estimate.vectors = retrieval_.vectors.estimated_payload_bytes();
  estimate.chunk_ids = 8 * n;
  for (const auto& chunk : corpus_.chunks()) {
    estimate.document_ids += chunk.document_id.size();
    estimate.texts += chunk.text.size();
    estimate.chunk_metadata += estimated_metadata_payload_bytes(chunk.metadata);
  }
  estimate.tombstone_flags = n;
  estimate.versions = 8 * n;
  estimate.offset_tables = saturating_add(8 * corpus_.active_count(),
                                          static_cast<std::size_t>(16 * corpus_.offset_table_length()));
  estimate.keyword_index = retrieval_.keyword_index ? retrieval_.keyword_index->estimated_bytes() : 0;
  estimate.metadata_filter_index = retrieval_.metadata_index.estimated_payload_bytes();
  estimate.record_store = corpus_.record_store().estimated_payload_bytes();
  std::size_t identities = 0;
  corpus_.identities().for_each([&](std::string_view record_id, std::string_view chunk_key, std::uint64_t) {
    identities = saturating_add(identities, record_id.size() + chunk_key.size() + 8);
  });
  // The identity total is doubled, but past SIZE_MAX / 2 doubling would wrap, so it is clamped to
  // SIZE_MAX instead.
  estimate.identities = identities > SIZE_MAX / 2 ? SIZE_MAX : 2 * identities;
  return estimate;
}

// Only active offsets are inserted, under their positions in the chunk table, so tombstoned rows
// leave gaps in the index's offsets.
MetadataFilterIndex ExactVectorIndex::build_metadata_index(const CorpusIndex& corpus) {
  MetadataFilterIndex index;
  corpus.for_each_active_offset(
      [&](std::uint64_t offset) { index.insert(offset, corpus.chunks()[offset].metadata); });
  return index;
}

// Without a keyword index nothing happens. Otherwise every row is re-added, tombstoned rows as
// inactive, under the default hybrid configuration.
void ExactVectorIndex::rebuild_bm25_from_loaded_chunks() {
  if (!retrieval_.keyword_index) return;
  Bm25Index rebuilt(default_hybrid_configuration());
  for (const auto& chunk : corpus_.chunks()) rebuilt.add_chunk(chunk.chunk_id, chunk.text, !chunk.tombstoned);
  retrieval_.keyword_index = std::move(rebuilt);
}

}  // namespace lanternfolio
