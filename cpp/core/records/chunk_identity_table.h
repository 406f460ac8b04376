// ChunkIdentityTable: both directions between chunk identities (record id, chunk key) and chunk
// ids, in flat arrays.
//  - Record ids and chunk keys are interned in one StringPool (a key such as "ordinal-3" is
//    stored once for the whole corpus).
//  - Each record with identities is a group: its interned id and a run of consecutive entries
//    {chunk id, group, key handle}, 16 bytes each. Inserting into a group that is not at the
//    end of the entries moves the group there, so a record's identities stay one run.
//  - Slot tables find a group by record id, an entry by (group, key) and the reverse entry of a
//    chunk id. The reverse entry of a chunk id is an entry filed under its own chunk id; only an
//    identity since re-pointed to another chunk id leaves a copy of itself behind (`detached_`,
//    a state `CorpusIndex::validate` reports).
//  - Removed entries and groups are dead until dead entries outnumber live ones; then the table
//    is rebuilt in place, so a workload of replacements costs amortised O(1) per identity.
// Iteration in identity order (record id bytes, then chunk key bytes) sorts on demand.
// Not synchronised: mutators need exclusive access, const members may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/records/identifiers.h"
#include "core/records/slot_table.h"
#include "core/records/string_pool.h"

namespace lanternfolio {

// A chunk identity whose bytes live elsewhere (valid until the table that gave it changes).
struct ChunkIdentityView {
  std::string_view record_id;
  std::string_view chunk_key;
  friend bool operator==(const ChunkIdentityView&, const ChunkIdentityView&) = default;
  friend bool operator==(const ChunkIdentityView& a, const ChunkIdentity& b) {
    return a.record_id == b.record_id.view() && a.chunk_key == b.chunk_key.view();
  }
};

class ChunkIdentityTable {
 public:
  // Number of identities (the forward direction).
  std::size_t size() const { return entries_.size() - dead_entries_; }
  bool empty() const { return size() == 0; }
  // Number of chunk ids with a reverse entry.
  std::size_t reverse_size() const { return reverse_.size() + detached_.size(); }

  // The chunk id of an identity, if present.
  std::optional<std::uint64_t> find(std::string_view record_id, std::string_view chunk_key) const;
  // The identity filed under a chunk id, if any.
  std::optional<ChunkIdentityView> find_reverse(std::uint64_t chunk_id) const;

  // Maps the identity to `chunk_id` and files it under `chunk_id` (replacing what was filed
  // there). An identity that moves to another chunk id leaves a copy filed under the old one
  // if it was filed there.
  void insert(std::string_view record_id, std::string_view chunk_key, std::uint64_t chunk_id);
  // Removes every identity of the record, and each reverse entry of the record filed under one
  // of their chunk ids; O(the record's identities).
  void erase_record(std::string_view record_id);
  void clear();

  // Rebuilds the table from a list of (identity, chunk id) in any order. A repeated identity
  // fails with "canonical record payload repeats chunk identity {}/{}" (the first repeat in
  // list order) and leaves the table empty. Where several identities share a chunk id, the
  // reverse entry is the last of them in identity order.
  Status restore(std::vector<std::pair<ChunkIdentity, std::uint64_t>> pairs);

  // Calls f(record_id, chunk_key, chunk_id) for every identity, in storage order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.group != kDead) f(pool_.view(groups_[e.group].name), pool_.view(e.key), e.chunk_id);
    }
  }
  // The same in identity order.
  template <typename F>
  void for_each_in_order(F&& f) const {
    for (std::uint32_t i : identity_order()) {
      const Entry& e = entries_[i];
      f(pool_.view(groups_[e.group].name), pool_.view(e.key), e.chunk_id);
    }
  }

  // Heap bytes held (arrays by capacity, the pool, the slot tables, the detached copies).
  std::size_t heap_bytes() const;

 private:
  static constexpr std::uint32_t kDead = UINT32_MAX;
  struct Entry {
    std::uint64_t chunk_id;
    std::uint32_t group;  // kDead when removed
    std::uint32_t key;    // pool handle
  };
  struct Group {
    std::uint32_t name;  // pool handle; kDead when removed
    std::uint32_t first;
    std::uint32_t count;
  };

  static std::size_t hash_chunk(std::uint64_t chunk_id);
  static std::size_t hash_pair(std::uint32_t group, std::uint32_t key);
  static std::size_t hash_name(std::uint32_t name);
  std::size_t entry_hash(std::uint32_t e) const { return hash_pair(entries_[e].group, entries_[e].key); }
  std::size_t reverse_hash(std::uint32_t e) const { return hash_chunk(entries_[e].chunk_id); }
  std::size_t group_hash(std::uint32_t g) const { return hash_name(groups_[g].name); }

  std::optional<std::uint32_t> find_group(std::uint32_t name) const;
  std::optional<std::uint32_t> find_entry(std::uint32_t group, std::uint32_t key) const;
  // The slot of the entry filed under the chunk id in the reverse table, or null.
  const std::uint32_t* reverse_slot(std::uint64_t chunk_id) const;
  std::uint32_t add_group(std::uint32_t name);
  // Appends an entry to group `g`, which must be the last group with entries.
  std::uint32_t append_entry(std::uint32_t g, std::uint32_t key, std::uint64_t chunk_id);
  void move_group_to_end(std::uint32_t g);
  void point(std::uint64_t chunk_id, std::uint32_t e);
  void detach(std::uint32_t e);
  void compact_if_sparse();
  void compact();
  // Live entry indices in identity order.
  std::vector<std::uint32_t> identity_order() const;

  StringPool pool_;
  std::vector<Group> groups_;
  std::vector<Entry> entries_;
  SlotTable groups_by_name_;
  SlotTable entries_by_identity_;
  SlotTable reverse_;
  std::map<std::uint64_t, ChunkIdentity> detached_;
  std::size_t dead_entries_ = 0;
  std::size_t dead_groups_ = 0;
};

}  // namespace lanternfolio
