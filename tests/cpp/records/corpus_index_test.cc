#include "core/records/corpus_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace lanternfolio {
namespace {

ChunkIdentity identity(std::string record, std::string key) {
  return ChunkIdentity{RecordId::from_trusted(std::move(record)), ChunkKey::from_trusted(std::move(key))};
}

StoredChunk make_chunk(std::string doc, std::uint64_t id, std::uint64_t version = 1, bool tombstoned = false) {
  StoredChunk chunk;
  chunk.document_id = std::move(doc);
  chunk.text = "t";
  chunk.chunk_id = id;
  chunk.version = version;
  chunk.tombstoned = tombstoned;
  return chunk;
}

// "record/key" of the identity filed under the chunk id, or "none".
std::string reverse_of(const CorpusIndex& corpus, std::uint64_t chunk_id) {
  const auto found = corpus.identities().find_reverse(chunk_id);
  return found ? std::string(found->record_id) + "/" + std::string(found->chunk_key) : "none";
}

Record make_record(std::string id) {
  return Record{RecordId::from_trusted(std::move(id)), RecordType::from_trusted("Document"), {}, std::nullopt};
}

// A consistent corpus: record r with chunks a (id 0) and b (id 1), record s with chunk a (id 2).
class CorpusFixture : public ::testing::Test {
 protected:
  CorpusFixture() : corpus(CorpusId::from_trusted("c")) {
    EXPECT_TRUE(corpus.mutable_record_store().upsert(make_record("r")));
    EXPECT_TRUE(corpus.mutable_record_store().upsert(make_record("s")));
    add("r", "a");
    add("r", "b");
    add("s", "a");
  }
  void add(const std::string& record, const std::string& key) {
    const std::uint64_t id = corpus.allocate_chunk_id();
    corpus.append_chunk(make_chunk(record, id));
    corpus.insert_identity(identity(record, key), id);
  }
  std::string validation_message() const {
    auto status = corpus.validate();
    return status ? std::string("ok") : status.error().to_string();
  }
  CorpusIndex corpus;
};

TEST_F(CorpusFixture, ConsistentStateValidates) {
  EXPECT_EQ(validation_message(), "ok");
  EXPECT_EQ(corpus.active_offset_list(), (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_NE(corpus.chunk(1), nullptr);
  EXPECT_EQ(corpus.chunk(1)->document_id, "r");
  EXPECT_EQ(corpus.chunk(3), nullptr);
  EXPECT_TRUE(CorpusIndex(CorpusId::from_trusted("x")).validate().has_value());
}

TEST_F(CorpusFixture, ValidationMessagesInOrder) {
  const std::string prefix = "invalid index format: ";
  {
    CorpusIndex other(CorpusId::from_trusted("other"));
    other.set_record_store(corpus.record_store());
    other.insert_identity(identity("zzz", "k"), 0);  // would fail later; the corpus check comes first
    EXPECT_EQ(other.validate().error().to_string(), prefix + "canonical record corpus does not match the index corpus");
  }
  {
    RecordStore store = corpus.record_store();
    store.mutable_records().emplace(RecordId::from_trusted("t"), make_record("u"));
    corpus.set_record_store(store);
    EXPECT_EQ(validation_message(),
              "invalid canonical record value at 't': record map key does not match the embedded RecordId");
  }
}

TEST_F(CorpusFixture, DuplicateChunkIdInIdentities) {
  corpus.insert_identity(identity("s", "b"), 1);  // (r,b) and (s,b) both name chunk 1
  corpus.insert_identity(identity("r", "b"), 1);  // the reverse entry of 1 is r/b again
  EXPECT_EQ(validation_message(), "invalid index format: multiple external chunk identities resolve to internal chunk ID 1");
}

TEST_F(CorpusFixture, IdentityOfMissingRecord) {
  corpus.mutable_record_store().remove("s");
  EXPECT_EQ(validation_message(), "invalid index format: chunk identity s/a references a missing canonical record");
}

TEST_F(CorpusFixture, IdentityOfUnknownChunkId) {
  corpus.insert_identity(identity("s", "z"), 99);
  EXPECT_EQ(validation_message(), "invalid index format: chunk identity s/z references unavailable internal chunk ID 99");
}

TEST_F(CorpusFixture, IdentityOfTombstonedOrForeignChunk) {
  EXPECT_TRUE(corpus.tombstone_chunk_at(1));
  EXPECT_FALSE(corpus.tombstone_chunk_at(1));
  EXPECT_EQ(validation_message(), "invalid index format: chunk identity r/b does not resolve to its active canonical record");
}

TEST_F(CorpusFixture, IdentityOfForeignChunk) {
  corpus.insert_identity(identity("r", "c"), 2);  // chunk 2 belongs to s
  EXPECT_EQ(validation_message(), "invalid index format: chunk identity r/c does not resolve to its active canonical record");
}

TEST_F(CorpusFixture, ReverseMappingMissing) {
  // s/q shares chunk 0 with r/a in the reverse map; removing s's identities drops reverse 0.
  corpus.insert_identity(identity("s", "q"), 0);
  corpus.remove_chunk_identities_for_record(RecordId::from_trusted("s"));
  corpus.insert_identity(identity("s", "a"), 2);
  EXPECT_EQ(validation_message(), "invalid index format: reverse identity mapping is missing for internal chunk ID 0");
}

TEST_F(CorpusFixture, MapSizesDiffer) {
  // Re-pointing r/a from chunk 0 to a new chunk leaves a stray reverse entry for chunk 0.
  add("r", "a");
  EXPECT_EQ(corpus.identities().size(), 3u);
  EXPECT_EQ(corpus.identities().reverse_size(), 4u);
  EXPECT_EQ(validation_message(), "invalid index format: forward and reverse chunk identity mapping sizes differ");
}

TEST_F(CorpusFixture, StrayReverseEntryOutlivesItsIdentity) {
  // r/a moves from chunk 0 to chunk 3; the entry under 0 must stay readable after r's
  // identities (and the identity-map node it was made from) are gone.
  add("r", "a");
  corpus.remove_chunk_identities_for_record(RecordId::from_trusted("r"));
  EXPECT_EQ(corpus.identities().size(), 1u);
  EXPECT_EQ(corpus.identities().reverse_size(), 2u);
  EXPECT_EQ(reverse_of(corpus, 0), "r/a");
  EXPECT_EQ(reverse_of(corpus, 3), "none");
  EXPECT_EQ(validation_message(), "invalid index format: forward and reverse chunk identity mapping sizes differ");
  // Filing a new identity under chunk 0 replaces the stray entry.
  corpus.insert_identity(identity("s", "b"), 0);
  EXPECT_EQ(corpus.identities().reverse_size(), 2u);
  EXPECT_EQ(reverse_of(corpus, 0), "s/b");
}

TEST_F(CorpusFixture, CopiesOwnTheirReverseMap) {
  add("r", "a");  // leaves a stray entry under chunk 0, so both kinds of entry are copied
  std::optional<CorpusIndex> original(std::in_place, corpus);
  CorpusIndex copy(*original);
  CorpusIndex assigned(CorpusId::from_trusted("other"));
  assigned = *original;
  original.reset();
  for (const CorpusIndex* c : {&copy, &assigned}) {
    EXPECT_EQ(c->identities().reverse_size(), 4u);
    EXPECT_EQ(reverse_of(*c, 0), "r/a");
    EXPECT_EQ(reverse_of(*c, 1), "r/b");
    EXPECT_EQ(reverse_of(*c, 3), "r/a");
  }
  copy.remove_chunk_identities_for_record(RecordId::from_trusted("r"));
  EXPECT_EQ(copy.identities().reverse_size(), 2u);
  EXPECT_EQ(assigned.identities().reverse_size(), 4u);
  EXPECT_EQ(reverse_of(assigned, 2), "s/a");
}

TEST_F(CorpusFixture, RestoreRebuildsReverseMap) {
  ASSERT_TRUE(corpus.restore_identities({{identity("s", "a"), 2}, {identity("r", "b"), 1}, {identity("r", "a"), 0}}));
  EXPECT_EQ(validation_message(), "ok");
  EXPECT_EQ(reverse_of(corpus, 1), "r/b");
  // Two identities with one chunk id leave one reverse entry (the later identity's), so the
  // earlier identity is reported first.
  ASSERT_TRUE(corpus.restore_identities({{identity("r", "a"), 0}, {identity("r", "b"), 0}}));
  EXPECT_EQ(corpus.identities().reverse_size(), 1u);
  EXPECT_EQ(reverse_of(corpus, 0), "r/b");
  EXPECT_EQ(validation_message(), "invalid index format: reverse identity mapping is missing for internal chunk ID 0");
}

TEST(CorpusIndex, RestoreRejectsRepeatedIdentity) {
  CorpusIndex corpus(CorpusId::from_trusted("c"));
  auto status = corpus.restore_identities({{identity("r", "a"), 0}, {identity("r", "b"), 1}, {identity("r", "a"), 2}});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "invalid index format: canonical record payload repeats chunk identity r/a");
  EXPECT_TRUE(corpus.identities().empty());
}

TEST(CorpusIndex, RebuildWithGapsInChunkIds) {
  CorpusIndex corpus(CorpusId::from_trusted("c"));
  corpus.replace_chunk_table(
      {make_chunk("r", 0, 1, true), make_chunk("r", 1, 2), make_chunk("s", 5, 1), make_chunk("r", 2, 3, true)});
  EXPECT_EQ(corpus.offset_table_length(), 6u);
  EXPECT_EQ(corpus.offset_of_chunk(0), 0u);
  EXPECT_EQ(corpus.offset_of_chunk(1), 1u);
  EXPECT_EQ(corpus.offset_of_chunk(2), 3u);
  for (std::uint64_t id : {3, 4, 6}) EXPECT_FALSE(corpus.offset_of_chunk(id).has_value()) << id;
  EXPECT_EQ(corpus.next_chunk_id(), 6u);
  EXPECT_EQ(corpus.active_offset_list(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(corpus.active_count(), 2u);
  // Tombstoned chunks count towards the version.
  EXPECT_EQ(corpus.record_version("r"), 3u);
  EXPECT_EQ(corpus.record_version("s"), 1u);
  EXPECT_EQ(corpus.live_offsets_of("r"), std::vector<std::uint64_t>{1});
  // The tombstoned chunk is still found by id.
  ASSERT_NE(corpus.chunk(0), nullptr);
  EXPECT_TRUE(corpus.chunk(0)->tombstoned);
}

TEST(CorpusIndex, HugeChunkIdsDoNotAllocateDensely) {
  CorpusIndex corpus(CorpusId::from_trusted("c"));
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 1;
  corpus.replace_chunk_table({make_chunk("r", 3), make_chunk("r", huge), make_chunk("r", 1ULL << 40)});
  EXPECT_EQ(corpus.offset_table_length(), huge + 1);
  EXPECT_EQ(corpus.next_chunk_id(), huge + 1);
  EXPECT_EQ(corpus.offset_of_chunk(huge), 1u);
  EXPECT_EQ(corpus.offset_of_chunk(1ULL << 40), 2u);
  EXPECT_EQ(corpus.chunk(3)->chunk_id, 3u);
  EXPECT_EQ(corpus.chunk(huge + 1), nullptr);
  EXPECT_EQ(corpus.allocate_chunk_id(), huge + 1);
  EXPECT_EQ(corpus.allocate_chunk_id(), std::numeric_limits<std::uint64_t>::max());  // saturates
  EXPECT_EQ(corpus.next_chunk_id(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(CorpusFixture, ReplacingARecordsChunks) {
  // Upsert r again with key a only: retire old chunks, drop identities, add the new chunk.
  const auto retired = corpus.tombstone_record_chunks("r");
  EXPECT_EQ(retired, (std::vector<std::uint64_t>{0, 1}));
  corpus.remove_chunk_identities_for_record(RecordId::from_trusted("r"));
  add("r", "a");
  EXPECT_EQ(validation_message(), "ok");
  EXPECT_EQ(corpus.identities().size(), 2u);
  EXPECT_EQ(corpus.identities().find("r", "a"), 3u);
  EXPECT_EQ(reverse_of(corpus, 3), "r/a");
  EXPECT_EQ(reverse_of(corpus, 0), "none");
  EXPECT_TRUE(corpus.chunk(0)->tombstoned);
  EXPECT_TRUE(corpus.chunk(1)->tombstoned);
  EXPECT_EQ(corpus.active_offset_list(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(corpus.tombstone_record_chunks("nobody").empty());

  // Delete s.
  EXPECT_EQ(corpus.tombstone_record_chunks("s"), std::vector<std::uint64_t>{2});
  corpus.mutable_record_store().remove("s");
  corpus.remove_chunk_identities_for_record(RecordId::from_trusted("s"));
  EXPECT_EQ(validation_message(), "ok");
  EXPECT_EQ(corpus.identity_list().size(), 1u);

  // Compaction keeps ids and finds live chunks by id.
  std::vector<StoredChunk> kept;
  corpus.for_each_active_offset([&](std::uint64_t offset) { kept.push_back(corpus.chunks()[offset]); });
  corpus.install_compacted_chunks(std::move(kept));
  EXPECT_EQ(corpus.chunk_count(), 1u);
  EXPECT_EQ(corpus.offset_of_chunk(3), 0u);
  EXPECT_EQ(corpus.chunk(0), nullptr);
  EXPECT_EQ(corpus.offset_table_length(), 4u);
  EXPECT_EQ(corpus.next_chunk_id(), 4u);
  EXPECT_EQ(validation_message(), "ok");
}

// A record's version outlives its live chunks (through tombstoning and compaction); a record
// with neither leaves the per-record table.
TEST_F(CorpusFixture, RecordVersionsOutliveTheirChunks) {
  auto live_of = [&](std::string_view record) { return corpus.live_offsets_of(record); };
  EXPECT_EQ(corpus.record_version("r"), std::nullopt);
  corpus.set_record_version("r", 4);
  corpus.set_record_version("q", 2);  // no chunks
  EXPECT_EQ(corpus.record_table_size(), 3u);

  EXPECT_EQ(corpus.tombstone_record_chunks("r"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(corpus.tombstone_chunk_at(2));  // s's last chunk, and s has no version
  EXPECT_EQ(corpus.record_table_size(), 2u);
  EXPECT_EQ(corpus.record_version("r"), 4u);
  EXPECT_TRUE(live_of("r").empty());
  EXPECT_TRUE(live_of("s").empty());

  add("r", "c");
  EXPECT_EQ(live_of("r"), std::vector<std::uint64_t>{3});
  std::vector<StoredChunk> kept;
  corpus.for_each_active_offset([&](std::uint64_t offset) { kept.push_back(corpus.chunks()[offset]); });
  corpus.install_compacted_chunks(std::move(kept));
  EXPECT_EQ(live_of("r"), std::vector<std::uint64_t>{0});
  EXPECT_EQ(corpus.record_version("r"), 4u);
  EXPECT_EQ(corpus.record_version("q"), 2u);
  EXPECT_EQ(corpus.record_version("s"), std::nullopt);

  // A rebuild takes the versions from the chunk rows alone.
  corpus.replace_chunk_table(std::vector<StoredChunk>(corpus.chunks()));
  EXPECT_EQ(corpus.record_version("r"), 1u);
  EXPECT_EQ(corpus.record_version("q"), std::nullopt);
  EXPECT_EQ(live_of("r"), std::vector<std::uint64_t>{0});
}

TEST_F(CorpusFixture, TombstoningKeepsTheOtherActiveOffsetsInOrder) {
  EXPECT_TRUE(corpus.tombstone_chunk_at(1));
  EXPECT_FALSE(corpus.tombstone_chunk_at(7));  // outside the table: nothing changes
  EXPECT_EQ(corpus.active_offset_list(), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(corpus.active_count(), 2u);
}

}  // namespace
}  // namespace lanternfolio
