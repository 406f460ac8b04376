/*
 * Exercises ExactVectorIndex on a two-dimensional dot-product index. It covers chunk versions and
 * the corpus generation across upsert and delete, the rule that a failed upsert leaves no trace,
 * refusal of non-finite embeddings in four encodings, checks on record ids and chunk keys,
 * compaction keeping chunk ids, the per-field byte counts of size_estimate, and how hybrid search
 * uses its weights. The helpers make() and upsert() build the index and add documents whose chunks
 * all share the embedding {1, 0}, so only their text differs. A peer struct reaches into the
 * retrieval state to remove the keyword index.
 */
#include "core/index/exact_vector_index.h"

#include <gtest/gtest.h>

#include <limits>

namespace lanternfolio {

// Reaches a state that no caller can make: an index without its keyword index.
struct ExactVectorIndexTestPeer {
  // Resets only the keyword index, leaving the corpus and vectors in place, so later searches find
  // the vector side present and the keyword side gone.
  static void drop_keyword_index(ExactVectorIndex& index) { index.retrieval_.keyword_index.reset(); }
};

namespace {

// EXPECT_TRUE is used here, not ASSERT_TRUE, because gtest's ASSERT macros only compile in
// functions returning void.
ExactVectorIndex make(VectorEncoding encoding = VectorEncoding::kF32) {
  auto index = ExactVectorIndex::try_with_config(2, VectorMetric::kDotProduct, encoding);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// Every chunk gets the embedding {1, 0} and empty metadata, and the document content is empty; the
// helper returns the chunk ids the index assigned, in input order.
std::vector<std::uint64_t> upsert(ExactVectorIndex& index, const std::string& id, std::vector<std::string> texts,
                                  MetadataMap metadata = {}) {
  std::vector<ChunkInput> chunks;
  for (auto& text : texts) chunks.push_back({text, {1.0f, 0.0f}, {}});
  auto ids = index.upsert_document(Document{id, "", std::move(metadata)}, chunks);
  EXPECT_TRUE(ids.has_value()) << ids.error().to_string();
  return *ids;
}

// Trace: the first upsert makes chunks 0 and 1. The second replaces them with chunk 2 at version 2
// and tombstones 0. The delete removes one live chunk, and the re-add makes chunk 3 at version 3,
// so versions keep counting for the id after a delete. Each of the four mutations raises the
// generation by one.
TEST(ExactVectorIndexTest, VersionsContinueAcrossDeleteAndReAdd) {
  ExactVectorIndex index = make();
  upsert(index, "d", {"a", "b"});
  upsert(index, "d", {"c"});
  EXPECT_EQ(index.chunk(2)->version, 2u);
  EXPECT_TRUE(index.chunk(0)->tombstoned);
  EXPECT_EQ(index.delete_document("d"), 1u);
  upsert(index, "d", {"e"});
  EXPECT_EQ(index.chunk(3)->version, 3u);
  EXPECT_EQ(index.corpus().generation(), 4u);
  EXPECT_TRUE(index.corpus().validate().has_value());
}

// Deleting an unknown id returns 0 and leaves the generation alone. A document upserted with no
// chunks still creates a record, so deleting it removes no chunks but does change the corpus.
TEST(ExactVectorIndexTest, DeleteOfUnknownIdChangesNothingButEmptyRecordCounts) {
  ExactVectorIndex index = make();
  EXPECT_EQ(index.delete_document("nobody"), 0u);
  EXPECT_EQ(index.corpus().generation(), 0u);
  upsert(index, "empty", {});
  EXPECT_EQ(index.corpus().generation(), 1u);
  EXPECT_EQ(index.delete_document("empty"), 0u);
  EXPECT_EQ(index.corpus().generation(), 2u);  // the record was removed
  EXPECT_FALSE(index.corpus().record_store().contains("empty"));
}

// Both bad upserts target the existing id "d", so a success would have replaced its chunk.
// Afterwards the chunk count, size estimate and generation match their values after the first
// upsert.
TEST(ExactVectorIndexTest, FailedUpsertChangesNothing) {
  ExactVectorIndex index = make();
  upsert(index, "d", {"a"});
  const auto estimate = index.size_estimate().total();
  std::vector<RecordChunkInput> duplicate = {{"k", "x", {1.0f, 0.0f}, {}}, {"k", "y", {1.0f, 0.0f}, {}}};
  Record record{RecordId::from_trusted("d"), RecordType::from_trusted("Document"), {}, std::nullopt};
  auto result = index.upsert_record(record, {}, duplicate);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "invalid ChunkKey 'k': must be unique within one record generation");
  std::vector<RecordChunkInput> wrong = {{"a", "x", {1.0f, 0.0f}, {}}, {"b", "y", {1.0f}, {}}};
  // The second chunk has one component against a dimension of 2.
  EXPECT_EQ(index.upsert_record(record, {}, wrong).error().kind(), ErrorKind::kDimensionMismatch);
  EXPECT_EQ(index.active_chunk_count(), 1u);
  EXPECT_EQ(index.size_estimate().total(), estimate);
  EXPECT_EQ(index.corpus().generation(), 1u);
}

// Each case puts the bad value in component 1 of chunk 1 of document "e", and the error names
// exactly those positions. For queries the bad value sits in component 0.
TEST(ExactVectorIndexTest, NonFiniteEmbeddingsAreRefusedInEveryEncoding) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (VectorEncoding encoding : {VectorEncoding::kF32, VectorEncoding::kF16, VectorEncoding::kBF16,
                                  VectorEncoding::kI8ScalarQuantized}) {
    for (float value : bad) {
      ExactVectorIndex index = make(encoding);
      upsert(index, "d", {"a"});
      std::vector<ChunkInput> chunks = {{"x", {1.0f, 0.0f}, {}}, {"y", {0.5f, value}, {}}};
      auto result = index.upsert_document(Document{"e", "", {}}, chunks);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), LanternFolioError::invalid_embedding("e", 1, 1));
      EXPECT_EQ(index.total_chunk_count(), 1u);
      EXPECT_EQ(index.corpus().generation(), 1u);

      const std::vector<float> query = {value, 1.0f};
      EXPECT_EQ(index.search(SearchQuery{query, std::nullopt, 0}).error(), LanternFolioError::invalid_query_embedding(0));
      HybridQuery hybrid{"a", query, std::nullopt, 5, 5, 5, HybridFusion{0.5f, 0.5f}};
      EXPECT_EQ(index.hybrid_search(hybrid).error(), LanternFolioError::invalid_query_embedding(0));
      // With a vector weight of 0 the hybrid search succeeds even though the same embedding was
      // refused above.
      hybrid.fusion = HybridFusion{0.0f, 1.0f};  // keyword only: the embedding is not used
      EXPECT_TRUE(index.hybrid_search(hybrid).has_value());
    }
  }
}

// The empty RecordId is reported before the chunks are looked at, and a 1-512 byte limit applies
// to chunk keys as well. Neither attempt stores a chunk.
TEST(ExactVectorIndexTest, RecordIdentifiersAndChunkKeysAreChecked) {
  ExactVectorIndex index = make();
  const std::vector<RecordChunkInput> chunks = {{"k", "x", {1.0f, 0.0f}, {}}};
  Record record{RecordId::from_trusted(""), RecordType::from_trusted("Document"), {}, std::nullopt};
  EXPECT_EQ(index.upsert_record(record, {}, chunks).error().to_string(),
            "invalid RecordId '': must contain 1-512 UTF-8 bytes");
  record.id = RecordId::from_trusted("r");
  const std::vector<RecordChunkInput> empty_key = {{"", "x", {1.0f, 0.0f}, {}}};
  EXPECT_EQ(index.upsert_record(record, {}, empty_key).error().to_string(),
            "invalid ChunkKey '': must contain 1-512 UTF-8 bytes");
  EXPECT_EQ(index.total_chunk_count(), 0u);
}

// Trace: "a" gets chunks 0 and 1, "b" gets 2, and re-upserting "a" gives 3 and retires 0 and 1.
// Compaction keeps 2 and 3 at offsets 0 and 1. The keyword "one" no longer matches, and the next
// new chunk is id 4, so ids are not reused.
TEST(ExactVectorIndexTest, CompactionKeepsIdsAndIdentities) {
  ExactVectorIndex index = make(VectorEncoding::kI8ScalarQuantized);
  upsert(index, "a", {"one", "two"});
  upsert(index, "b", {"three"});
  upsert(index, "a", {"four"});
  auto report = index.compact();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->chunks_before, 4u);
  EXPECT_EQ(report->chunks_after, 2u);
  EXPECT_EQ(index.chunk(0), nullptr);
  ASSERT_NE(index.chunk(3), nullptr);
  EXPECT_EQ(index.chunk(3)->text, "four");
  EXPECT_EQ(index.corpus().offset_of_chunk(3), 1u);
  EXPECT_EQ(index.corpus().active_offset_list(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(index.corpus().validate().has_value());
  auto keyword = index.keyword_search("four one", 10, std::nullopt);
  ASSERT_TRUE(keyword.has_value());
  ASSERT_EQ(keyword->size(), 1u);
  EXPECT_EQ((*keyword)[0].chunk_id, 3u);
  EXPECT_EQ(upsert(index, "c", {"five"}), (std::vector<std::uint64_t>{4}));
}

// One chunk with text "hello world" (11 bytes), document id "doc" (3 bytes), one Bool metadata
// field. The chunk id and version each count as one 8-byte value, and the tombstone flag as one
// byte.
TEST(ExactVectorIndexTest, SizeEstimateCountsEveryTerm) {
  ExactVectorIndex index = make(VectorEncoding::kI8ScalarQuantized);
  upsert(index, "doc", {"hello world"}, {{"k", MetadataValue(true)}});
  const IndexSizeEstimate e = index.size_estimate();
  EXPECT_EQ(e.vectors, 2u + 4u);
  EXPECT_EQ(e.chunk_ids, 8u);
  EXPECT_EQ(e.document_ids, 3u);
  EXPECT_EQ(e.texts, 11u);
  EXPECT_EQ(e.chunk_metadata, 2u);
  EXPECT_EQ(e.tombstone_flags, 1u);
  EXPECT_EQ(e.versions, 8u);
  EXPECT_EQ(e.offset_tables, 8u + 16u);
  // terms "hello" and "world": 5 + 8 + 16 each; one chunk length; one active chunk
  EXPECT_EQ(e.keyword_index, 2 * (5 + 8 + 16) + 16u + 8u);
  // record store: corpus "default", id "doc", type "Document", content "", field k (Bool)
  EXPECT_EQ(e.record_store, 7u + 3 + 8 + 0 + 1 + 1);
  // identity (doc, ordinal-0): (3 + 9 + 8) counted twice
  EXPECT_EQ(e.identities, 2u * (3 + 9 + 8));
}

// The keyword-only query carries a three-component embedding against a two-dimensional index yet
// succeeds, so a zero vector weight skips the vector side entirely and its hit has no vector
// score.
TEST(ExactVectorIndexTest, HybridSidesFollowTheWeights) {
  ExactVectorIndex index = make();
  upsert(index, "a", {"alpha"});
  HybridQuery keyword_only{"alpha", {1.0f, 2.0f, 3.0f}, std::nullopt, 5, 50, 50, {0.0f, 1.0f}};
  auto hits = index.hybrid_search(keyword_only);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_FALSE((*hits)[0].vector_score.has_value());
  HybridQuery invalid{"alpha", {1.0f, 0.0f}, std::nullopt, 5, 50, 50, {0.0f, 0.0f}};
  EXPECT_EQ(index.hybrid_search(invalid).error().to_string(),
            "invalid index format: at least one hybrid fusion weight must be greater than zero");
}

// After the keyword index is removed, keyword_search fails with a rebuild message, while a hybrid
// query with keyword weight 0 still returns the one chunk.
TEST(ExactVectorIndexTest, WithoutKeywordIndexOnlyVectorSideAnswers) {
  ExactVectorIndex index = make();
  upsert(index, "a", {"alpha"});
  ExactVectorIndexTestPeer::drop_keyword_index(index);
  EXPECT_EQ(index.keyword_search("alpha", 5, std::nullopt).error().to_string(),
            "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical corpus");
  HybridQuery vector_only{"alpha", {1.0f, 0.0f}, std::nullopt, 5, 50, 50, {1.0f, 0.0f}};
  auto hits = index.hybrid_search(vector_only);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 1u);
}

}  // namespace
}  // namespace lanternfolio
