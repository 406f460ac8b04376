/*
 * Implements both directions of the identity map over a StringPool, two flat vectors (groups and
 * entries) and three SlotTables that store only 32-bit indices and resolve collisions through
 * predicates that read those vectors. insert interns both strings, finds or adds the record's
 * group, moves the group's run to the end of the entries when it must grow, then files the entry
 * under its chunk id. erase_record and moves mark entries dead in place, and compact rebuilds the
 * vectors, the pool and all three slot tables once dead entries outnumber live ones. A replaced
 * identity survives in `detached_` as an owned string copy until its chunk id is filed again.
 */
#include "core/records/chunk_identity_table.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "absl/hash/hash.h"
#include "core/base/str_cat.h"

namespace lanternfolio {
namespace {

// Entry and group indices are 32-bit; kDead and SlotTable::kEmpty take the top value.
constexpr std::size_t kMaxIndex = UINT32_MAX - 1;
// Below this many dead entries the table is never rebuilt.
constexpr std::size_t kMinDeadToCompact = 1024;

// Any index of UINT32_MAX - 1 or more is refused with bad_alloc, so a real group or entry index
// can never equal kDead or the slot table's empty marker.
std::uint32_t checked_index(std::size_t index) {
  if (index >= kMaxIndex) throw std::bad_alloc();
  return static_cast<std::uint32_t>(index);
}

// Grows `v` for one more element by half of its capacity rather than by doubling.
template <typename T>
void reserve_one_more(std::vector<T>& v) {
  // Capacity goes 0 -> 16 -> 24 -> 36 -> 54, and only when the vector is full.
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, v.capacity() + v.capacity() / 2));
}

}  // namespace

// All three hashes use absl::HashOf. hash_name and hash_pair hash pool handles rather than string
// bytes, and the lookups compare handles, so a name is found only through the handle the pool
// gives for it.
std::size_t ChunkIdentityTable::hash_chunk(std::uint64_t chunk_id) { return absl::HashOf(chunk_id); }
std::size_t ChunkIdentityTable::hash_pair(std::uint32_t group, std::uint32_t key) { return absl::HashOf(group, key); }
std::size_t ChunkIdentityTable::hash_name(std::uint32_t name) { return absl::HashOf(name); }

std::optional<std::uint32_t> ChunkIdentityTable::find_group(std::uint32_t name) const {
  // The slot table holds group indices. The predicate settles collisions by comparing each
  // candidate group's name handle.
  const std::uint32_t* slot = groups_by_name_.find(hash_name(name), [&](std::uint32_t g) { return groups_[g].name == name; });
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

std::optional<std::uint32_t> ChunkIdentityTable::find_entry(std::uint32_t group, std::uint32_t key) const {
  const std::uint32_t* slot = entries_by_identity_.find(
      hash_pair(group, key), [&](std::uint32_t e) { return entries_[e].group == group && entries_[e].key == key; });
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

// The pointer aims into reverse_'s storage and stays valid only until that table changes. point()
// writes through it to re-file a chunk id in place.
const std::uint32_t* ChunkIdentityTable::reverse_slot(std::uint64_t chunk_id) const {
  return reverse_.find(hash_chunk(chunk_id), [&](std::uint32_t e) { return entries_[e].chunk_id == chunk_id; });
}

std::optional<std::uint64_t> ChunkIdentityTable::find(std::string_view record_id, std::string_view chunk_key) const {
  // pool_.find is used rather than intern, so a lookup of unknown strings adds nothing to the
  // pool. Either string being unknown means the identity cannot exist.
  const auto name = pool_.find(record_id);
  const auto key = pool_.find(chunk_key);
  if (!name || !key) return std::nullopt;
  const auto group = find_group(*name);
  if (!group) return std::nullopt;
  const auto entry = find_entry(*group, *key);
  if (!entry) return std::nullopt;
  return entries_[*entry].chunk_id;
}

std::optional<ChunkIdentityView> ChunkIdentityTable::find_reverse(std::uint64_t chunk_id) const {
  // A live entry filed under the chunk id takes precedence. Only otherwise is the detached copy
  // consulted, and the views it returns point into that map node's strings.
  if (const std::uint32_t* slot = reverse_slot(chunk_id)) {
    const Entry& e = entries_[*slot];
    return ChunkIdentityView{pool_.view(groups_[e.group].name), pool_.view(e.key)};
  }
  if (detached_.empty()) return std::nullopt;
  auto it = detached_.find(chunk_id);
  if (it == detached_.end()) return std::nullopt;
  return ChunkIdentityView{it->second.record_id.view(), it->second.chunk_key.view()};
}

std::uint32_t ChunkIdentityTable::add_group(std::uint32_t name) {
  // The group starts empty at the current end of the entries (first = entries_.size(), count 0),
  // so its first append_entry needs no move.
  const std::uint32_t g = checked_index(groups_.size());
  reserve_one_more(groups_);
  groups_.push_back(Group{name, checked_index(entries_.size()), 0});
  groups_by_name_.insert(hash_name(name), g, [&](std::uint32_t v) { return group_hash(v); });
  return g;
}

std::uint32_t ChunkIdentityTable::append_entry(std::uint32_t g, std::uint32_t key, std::uint64_t chunk_id) {
  // The new index is checked before the push. The entry lands at first + count of group g only
  // because g's run already ends at entries_.size().
  const std::uint32_t e = checked_index(entries_.size());
  reserve_one_more(entries_);
  entries_.push_back(Entry{chunk_id, g, key});
  ++groups_[g].count;
  entries_by_identity_.insert(hash_pair(g, key), e, [&](std::uint32_t v) { return entry_hash(v); });
  return e;
}

// Copies each entry of g to the end of the array and re-files it in both slot tables from the old
// index to the new one. Each old slot is marked kDead after its hashes were read. For example,
// first=2, count=3 and 10 entries gives copies at 10..12, first=10 and three more dead entries.
void ChunkIdentityTable::move_group_to_end(std::uint32_t g) {
  const Group group = groups_[g];
  const std::uint32_t first = checked_index(entries_.size());
  // The grown size is checked and reserved once, so the loop's push_backs do not reallocate on
  // each step.
  const std::size_t needed = checked_index(entries_.size() + group.count);
  if (needed > entries_.capacity()) entries_.reserve(std::max(needed, entries_.capacity() + entries_.capacity() / 2));
  for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
    const auto moved = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(entries_[i]);
    entries_by_identity_.replace(entry_hash(i), i, moved);
    reverse_.replace(reverse_hash(i), i, moved);
    entries_[i].group = kDead;
  }
  groups_[g].first = first;
  dead_entries_ += group.count;
}

void ChunkIdentityTable::point(std::uint64_t chunk_id, std::uint32_t e) {
  // A live entry now takes this chunk id, so any detached copy filed under it goes first.
  if (!detached_.empty()) detached_.erase(chunk_id);
  if (const std::uint32_t* slot = reverse_slot(chunk_id)) {
    *const_cast<std::uint32_t*>(slot) = e;
  } else {
    reverse_.insert(hash_chunk(chunk_id), e, [&](std::uint32_t v) { return reverse_hash(v); });
  }
}

// This acts only when e itself is filed under its chunk id. It must run before insert overwrites
// entries_[e].chunk_id, because reverse_hash reads that field while erasing.
void ChunkIdentityTable::detach(std::uint32_t e) {
  const Entry& entry = entries_[e];
  const std::uint32_t* slot = reverse_slot(entry.chunk_id);
  if (slot == nullptr || *slot != e) return;
  reverse_.erase(hash_chunk(entry.chunk_id), e, [&](std::uint32_t v) { return reverse_hash(v); });
  detached_.insert_or_assign(entry.chunk_id,
                             ChunkIdentity{RecordId::from_trusted(std::string(pool_.view(groups_[entry.group].name))),
                                           ChunkKey::from_trusted(std::string(pool_.view(entry.key)))});
}

// Example: insert("r","k",5) files r/k under 5. A later insert("r","k",7) detaches the copy under
// 5, sets the entry to 7 and files it under 7. Repeating insert("r","k",7) changes nothing but
// re-pointing slot 7 to the same entry.
void ChunkIdentityTable::insert(std::string_view record_id, std::string_view chunk_key, std::uint64_t chunk_id) {
  const std::uint32_t name = pool_.intern(record_id);
  const std::uint32_t key = pool_.intern(chunk_key);
  const auto found_group = find_group(name);
  std::uint32_t g = found_group ? *found_group : add_group(name);
  std::uint32_t e;
  if (auto existing = find_entry(g, key)) {
    e = *existing;
    if (entries_[e].chunk_id != chunk_id) {
      detach(e);
      entries_[e].chunk_id = chunk_id;
    }
  } else {
    // A group whose run is not last is moved first. A newly added group always passes this test,
    // since its first equals entries_.size().
    if (groups_[g].first + groups_[g].count != entries_.size()) move_group_to_end(g);
    e = append_entry(g, key, chunk_id);
  }
  point(chunk_id, e);
  // Moves leave dead entries too.
  compact_if_sparse();
}

void ChunkIdentityTable::erase_record(std::string_view record_id) {
  const auto name = pool_.find(record_id);
  if (!name) return;
  const auto found = find_group(*name);
  if (!found) return;
  const std::uint32_t g = *found;
  const Group group = groups_[g];
  for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
    const std::uint64_t chunk_id = entries_[i].chunk_id;
    // The reverse entry under this chunk id goes if it names this record.
    if (const std::uint32_t* slot = reverse_slot(chunk_id); slot != nullptr) {
      // The chunk id may now be filed under another record's entry. That slot is left alone and
      // only one naming group g is removed.
      if (entries_[*slot].group == g) {
        reverse_.erase(hash_chunk(chunk_id), *slot, [&](std::uint32_t v) { return reverse_hash(v); });
      }
    } else if (!detached_.empty()) {
      auto it = detached_.find(chunk_id);
      // When no live entry holds the chunk id, a detached copy is removed only if its record id is
      // this record's.
      if (it != detached_.end() && it->second.record_id.view() == record_id) detached_.erase(it);
    }
    entries_by_identity_.erase(entry_hash(i), i, [&](std::uint32_t v) { return entry_hash(v); });
  }
  // Entries are marked dead in a second pass, so every entry_hash the slot table reads during the
  // erasures above still sees the entry's real group.
  for (std::uint32_t i = group.first; i < group.first + group.count; ++i) entries_[i].group = kDead;
  groups_by_name_.erase(hash_name(*name), g, [&](std::uint32_t v) { return group_hash(v); });
  groups_[g].name = kDead;
  dead_entries_ += group.count;
  ++dead_groups_;
  compact_if_sparse();
}

// Replaces every member with a default-constructed table, including the pool and the detached
// copies.
void ChunkIdentityTable::clear() { *this = ChunkIdentityTable(); }

void ChunkIdentityTable::compact_if_sparse() {
  // For example, 1500 dead entries with 1000 live rebuilds the table. 1500 dead with 2000 live, or
  // 1000 dead with 10 live, does not.
  if (dead_entries_ >= kMinDeadToCompact && dead_entries_ > size()) compact();
}

// Builds a fresh pool holding only live strings, plus groups and entries in old group order, so
// each group becomes one contiguous run again. detached_ is keyed by chunk id and needs no change.
void ChunkIdentityTable::compact() {
  StringPool pool;
  std::vector<Group> groups;
  std::vector<Entry> entries;
  groups.reserve(groups_.size() - dead_groups_);
  entries.reserve(size());
  // Old entry index -> new, for the reverse table.
  std::vector<std::uint32_t> moved(entries_.size(), kDead);
  for (const Group& group : groups_) {
    if (group.name == kDead) continue;
    const auto g = static_cast<std::uint32_t>(groups.size());
    groups.push_back(Group{pool.intern(pool_.view(group.name)), static_cast<std::uint32_t>(entries.size()), group.count});
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      moved[i] = static_cast<std::uint32_t>(entries.size());
      entries.push_back(Entry{entries_[i].chunk_id, g, pool.intern(pool_.view(entries_[i].key))});
    }
  }
  std::vector<std::uint32_t> filed;
  filed.reserve(reverse_.size());
  // The reverse table's indices are translated through `moved` before entries_ is replaced,
  // because reverse_hash reads the entry array that is current.
  reverse_.for_each([&](std::uint32_t e) { filed.push_back(moved[e]); });
  moved = {};
  pool_ = std::move(pool);
  groups_ = std::move(groups);
  entries_ = std::move(entries);
  dead_entries_ = 0;
  dead_groups_ = 0;
  // The three tables are reset and reserved for their final counts, then refilled. Their hash
  // callbacks now read the new arrays.
  groups_by_name_ = SlotTable();
  entries_by_identity_ = SlotTable();
  reverse_ = SlotTable();
  groups_by_name_.reserve(groups_.size(), [&](std::uint32_t v) { return group_hash(v); });
  entries_by_identity_.reserve(entries_.size(), [&](std::uint32_t v) { return entry_hash(v); });
  reverse_.reserve(filed.size(), [&](std::uint32_t v) { return reverse_hash(v); });
  for (std::uint32_t g = 0; g < groups_.size(); ++g) {
    groups_by_name_.insert(group_hash(g), g, [&](std::uint32_t v) { return group_hash(v); });
  }
  for (std::uint32_t e = 0; e < entries_.size(); ++e) {
    entries_by_identity_.insert(entry_hash(e), e, [&](std::uint32_t v) { return entry_hash(v); });
  }
  for (std::uint32_t e : filed) reverse_.insert(reverse_hash(e), e, [&](std::uint32_t v) { return reverse_hash(v); });
}

Status ChunkIdentityTable::restore(std::vector<std::pair<ChunkIdentity, std::uint64_t>> pairs) {
  // Clearing first is what leaves the table empty when a repeat is reported.
  clear();
  if (pairs.size() >= kMaxIndex) throw std::bad_alloc();
  auto less = [&](std::uint32_t a, std::uint32_t b) { return pairs[a].first < pairs[b].first; };
  // Positions in identity order; a saved list is already in it, so the sort is usually skipped.
  std::vector<std::uint32_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0u);
  bool ascending = true;
  // The comparison is strict, so a sorted list with two equal neighbours takes the sort path and
  // has its repeat reported.
  for (std::size_t i = 1; i < pairs.size() && ascending; ++i) ascending = pairs[i - 1].first < pairs[i].first;
  if (!ascending) {
    // A stable sort keeps equal identities in list order. For A at positions 0, 2 and 5 and B at 1
    // and 3, the candidates are 2, 5 and 3, and the smallest, 2, is reported.
    std::stable_sort(order.begin(), order.end(), less);
    // The first repeat in list order: the earliest second occurrence of an identity.
    std::optional<std::uint32_t> repeat;
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (pairs[order[i - 1]].first == pairs[order[i]].first && (!repeat || order[i] < *repeat)) repeat = order[i];
    }
    if (repeat) {
      const ChunkIdentity& identity = pairs[*repeat].first;
      return fail_format(cat("canonical record payload repeats chunk identity ", identity.record_id.str(), "/",
                             identity.chunk_key.str()));
    }
  }
  std::size_t bytes = 0;
  // Pool space is reserved for one string per pair and the chunk keys' bytes only.
  for (const auto& [identity, chunk_id] : pairs) bytes += identity.chunk_key.size();
  pool_.reserve(pairs.size(), bytes);
  entries_.reserve(pairs.size());
  entries_by_identity_.reserve(pairs.size(), [&](std::uint32_t v) { return entry_hash(v); });
  reverse_.reserve(pairs.size(), [&](std::uint32_t v) { return reverse_hash(v); });
  std::optional<std::uint32_t> g;
  for (std::uint32_t position : order) {
    const auto& [identity, chunk_id] = pairs[position];
    // Consecutive positions with the same record id share one group. A new group starts whenever
    // the record id changes.
    if (!g || pool_.view(groups_[*g].name) != identity.record_id.view()) g = add_group(pool_.intern(identity.record_id.view()));
    const std::uint32_t e = append_entry(*g, pool_.intern(identity.chunk_key.view()), chunk_id);
    // When several identities share a chunk id, each later one re-files that id, so the last in
    // order keeps it. detached_ is empty after clear().
    point(chunk_id, e);
  }
  // pool_ and groups_ were reserved by pair count, so the surplus is released here.
  pool_.shrink_to_fit();
  groups_.shrink_to_fit();
  return {};
}

std::vector<std::uint32_t> ChunkIdentityTable::identity_order() const {
  std::vector<std::uint32_t> groups;
  groups.reserve(groups_.size() - dead_groups_);
  // Dead groups are skipped. Entries left behind by moves belong to no live group's run, so they
  // never appear in the result.
  for (std::uint32_t g = 0; g < groups_.size(); ++g) {
    if (groups_[g].name != kDead) groups.push_back(g);
  }
  std::sort(groups.begin(), groups.end(),
            [&](std::uint32_t a, std::uint32_t b) { return pool_.view(groups_[a].name) < pool_.view(groups_[b].name); });
  std::vector<std::uint32_t> order;
  order.reserve(size());
  for (std::uint32_t g : groups) {
    const auto begin = order.size();
    for (std::uint32_t i = groups_[g].first; i < groups_[g].first + groups_[g].count; ++i) order.push_back(i);
    // Each group's run is sorted by key bytes on its own, after the groups were sorted by record
    // id bytes.
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return pool_.view(entries_[a].key) < pool_.view(entries_[b].key); });
  }
  return order;
}

std::size_t ChunkIdentityTable::heap_bytes() const {
  std::size_t bytes = pool_.heap_bytes() + groups_.capacity() * sizeof(Group) + entries_.capacity() * sizeof(Entry) +
                      groups_by_name_.heap_bytes() + entries_by_identity_.heap_bytes() + reverse_.heap_bytes();
  // Each detached copy adds a fixed 48, the size of a map value and the lengths of both strings.
  for (const auto& [id, identity] : detached_) {
    bytes += 48 + sizeof(std::pair<const std::uint64_t, ChunkIdentity>) + identity.record_id.size() +
             identity.chunk_key.size();
  }
  return bytes;
}

}  // namespace lanternfolio
