// CorpusIndex: the corpus half of an exact vector index: corpus id, record store, chunk table,
// the derived tables (offset by chunk id, active offsets, next chunk id, record versions), the
// generation and the identity table between (record id, chunk key) and chunk ids.
// Invariant kept by the mutators: a chunk is active iff it is in the table and not tombstoned,
// and each record's live offsets are indexed so that changing one record costs O(its chunks),
// never O(table). No synchronisation: mutators need exclusive access, const members may run
// concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/base/error.h"
#include "core/base/types.h"
#include "core/records/chunk_identity_table.h"
#include "core/records/identifiers.h"
#include "core/records/live_offsets.h"
#include "core/records/record.h"
#include "core/records/record_json.h"

namespace lanternfolio {

// Chunk id -> chunk offset. Dense while ids are dense; ids far beyond the number of chunks go to
// a hash map so that an untrusted huge id never allocates in proportion to itself. length() is
// the length of the conceptual dense table (largest mapped id + 1, saturating).
class ChunkOffsetTable {
 public:
  void clear();
  // Maps chunk_id to offset; `chunk_count` (the table size) bounds how far the dense part grows.
  void set(std::uint64_t chunk_id, std::uint64_t offset, std::size_t chunk_count);
  std::optional<std::uint64_t> get(std::uint64_t chunk_id) const;
  std::uint64_t length() const { return length_; }
  // The dense part: the offset of each id below its size, UINT64_MAX where none. When
  // all_dense(), ids at or beyond it have no offset, so a search can map ids inline.
  std::span<const std::uint64_t> dense() const { return dense_; }
  bool all_dense() const { return sparse_.empty(); }

 private:
  static constexpr std::uint64_t kEmpty = UINT64_MAX;
  std::vector<std::uint64_t> dense_;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> sparse_;
  std::uint64_t length_ = 0;
};

// The set of active chunk offsets as a bitmap with a count; iteration is ascending.
class ActiveOffsetSet {
 public:
  void clear();
  void insert(std::uint64_t offset);
  // Returns whether the offset was present.
  bool erase(std::uint64_t offset);
  bool contains(std::uint64_t offset) const;
  std::size_t size() const { return count_; }
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      std::uint64_t bits = words_[w];
      while (bits != 0) {
        const int bit = __builtin_ctzll(bits);
        f(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(bit));
        bits &= bits - 1;
      }
    }
  }
  std::vector<std::uint64_t> to_vector() const;

 private:
  std::vector<std::uint64_t> words_;
  std::size_t count_ = 0;
};

class CorpusIndex {
 public:
  // Empty corpus: generation 0, next chunk id 0, a record store with the same corpus id.
  explicit CorpusIndex(CorpusId corpus_id);

  const CorpusId& corpus_id() const { return corpus_id_; }
  const RecordStore& record_store() const { return record_store_; }
  RecordStore& mutable_record_store() { return record_store_; }
  // Replaces the record store (for example with a decoded one); validate() checks its corpus.
  void set_record_store(RecordStore store) { record_store_ = std::move(store); }

  const std::vector<StoredChunk>& chunks() const { return chunks_; }
  std::size_t chunk_count() const { return chunks_.size(); }

  GenerationId generation() const { return generation_; }
  void set_generation(GenerationId generation) { generation_ = generation; }
  // Adds one, saturating at the largest value.
  void increment_generation();

  // Both directions between chunk identities and chunk ids.
  const ChunkIdentityTable& identities() const { return identities_; }
  // The identities as (identity, chunk id) pairs in identity order, as saved.
  ChunkIdentityList identity_list() const;

  std::uint64_t next_chunk_id() const { return next_chunk_id_; }
  // Returns the next chunk id and increments it (saturating).
  std::uint64_t allocate_chunk_id();

  std::optional<std::uint64_t> record_version(std::string_view record_id) const;
  // Sets the record's version; its live offsets list is trimmed to its size (an upsert sets the
  // version after appending the record's chunks).
  void set_record_version(std::string_view record_id, std::uint64_t version);
  // Records with a version or live chunks.
  std::size_t record_table_size() const { return records_.size(); }
  // Heap bytes of the per-record table (slots and live offset lists), for measurements.
  std::size_t record_table_heap_bytes() const;

  const ChunkOffsetTable& offsets_by_chunk_id() const { return offsets_by_chunk_id_; }
  std::optional<std::uint64_t> offset_of_chunk(std::uint64_t chunk_id) const {
    return offsets_by_chunk_id_.get(chunk_id);
  }
  // Length of the offset-by-chunk-id table: largest mapped chunk id + 1 (0 when empty).
  std::uint64_t offset_table_length() const { return offsets_by_chunk_id_.length(); }

  const ActiveOffsetSet& active_offsets() const { return active_; }
  std::size_t active_count() const { return active_.size(); }
  bool is_active(std::uint64_t offset) const { return active_.contains(offset); }
  template <typename F>
  void for_each_active_offset(F&& f) const {
    active_.for_each(std::forward<F>(f));
  }
  std::vector<std::uint64_t> active_offset_list() const { return active_.to_vector(); }

  // The chunk with this id (tombstoned or not) if its id maps to an offset inside the table.
  const StoredChunk* chunk(std::uint64_t chunk_id) const;
  // Offsets of the record's chunks that are not tombstoned, ascending.
  std::vector<std::uint64_t> live_offsets_of(std::string_view record_id) const;

  // Appends a chunk at offset chunk_count(): maps its chunk id to the offset, marks it active
  // (unless tombstoned) and indexes it under its document id. Does not change next chunk id.
  // Returns the offset.
  std::uint64_t append_chunk(StoredChunk chunk);
  // Sets the tombstoned flag of the chunk at `offset`; if it was live, removes it from the
  // active offsets and from its record's live list and returns true.
  bool tombstone_chunk_at(std::uint64_t offset);
  // Tombstones every live chunk of the record; returns their offsets, ascending.
  std::vector<std::uint64_t> tombstone_record_chunks(std::string_view record_id);

  // Adds identity -> chunk id and the reverse entry (replacing an existing entry of either).
  void insert_identity(const ChunkIdentity& identity, std::uint64_t chunk_id);
  // Removes every identity of the record from both maps; O(its identities).
  void remove_chunk_identities_for_record(const RecordId& record_id);
  // Recomputes offset table, active offsets, next chunk id, record versions and the per-record
  // index from the chunk table. Identity maps, record store and generation are untouched.
  void rebuild_offsets_and_versions();
  // Installs a chunk table (for example a decoded one) and rebuilds the derived tables.
  void replace_chunk_table(std::vector<StoredChunk> chunks);
  // Installs the compacted table (copies of the active chunks in order): offsets are remapped,
  // every chunk becomes active; next chunk id and record versions are kept.
  void install_compacted_chunks(std::vector<StoredChunk> chunks);

  // Consistency of corpus, records and identities; the first failure in the documented order.
  Status validate() const;
  // Rebuilds both identity maps from a saved list; a repeated identity fails with
  // "canonical record payload repeats chunk identity {}/{}" and leaves the maps empty.
  Status restore_identities(ChunkIdentityList pairs);

 private:
  // What the corpus keeps per record id: its live chunk offsets (ascending) and its version.
  // Keyed by a text handle, so a record's entry shares the id block of its chunk rows.
  struct RecordEntry {
    LiveOffsets live;
    std::uint64_t version = 0;
    bool has_version = false;
  };
  struct RecordKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const;
    std::size_t operator()(const SharedText& id) const { return (*this)(id.view()); }
  };
  struct RecordKeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  using RecordTable = absl::flat_hash_map<SharedText, RecordEntry, RecordKeyHash, RecordKeyEq>;

  // The entry of `id` (`key` names the same text), created empty when absent.
  RecordEntry& record_entry(const SharedText& key);
  RecordEntry& record_entry(std::string_view id);
  // Drops the entry at `it` when it holds neither live chunks nor a version.
  void drop_if_unused(RecordTable::iterator it);
  void index_live_chunk(std::uint64_t offset);
  void clear_derived();

  CorpusId corpus_id_;
  RecordStore record_store_;
  std::vector<StoredChunk> chunks_;
  ChunkOffsetTable offsets_by_chunk_id_;
  ActiveOffsetSet active_;
  GenerationId generation_ = 0;
  ChunkIdentityTable identities_;
  std::uint64_t next_chunk_id_ = 0;
  RecordTable records_;
};

}  // namespace lanternfolio
