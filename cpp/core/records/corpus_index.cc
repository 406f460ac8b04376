/*
 * Indexes a corpus held as a vector of StoredChunk addressed by offset. It derives a
 * chunk-id-to-offset table, a bitmap of live offsets, a per-record entry with live offsets and an
 * optional version, and holds the ChunkIdentityTable. append_chunk and the tombstone calls keep
 * the bitmap and record entries in step with the chunks. rebuild_offsets_and_versions and
 * install_compacted_chunks recompute the derived state after the chunk vector is replaced, the
 * former also recomputing versions and the next chunk id. validate cross-checks every identity
 * against the record store, the chunks and the reverse map.
 */
#include "core/records/corpus_index.h"

#include <algorithm>
#include <stdexcept>

#include "absl/container/flat_hash_set.h"
#include "core/base/str_cat.h"

namespace lanternfolio {
namespace {

// Chunk ids up to this bound (or twice the chunk count, if larger) are held densely.
constexpr std::uint64_t kMinDenseIds = 4096;

// At UINT64_MAX the value stays put instead of wrapping to zero.
std::uint64_t saturating_increment(std::uint64_t value) { return value == UINT64_MAX ? value : value + 1; }

// Key of the per-record table (Abseil's own string view type here).
absl::string_view as_key(std::string_view text) { return absl::string_view(text.data(), text.size()); }

}  // namespace

void ChunkOffsetTable::clear() {
  dense_.clear();
  sparse_.clear();
  length_ = 0;
}

// length_ becomes the largest id seen plus one. Ids at or beyond limit = max(4096, 2 * chunk_count
// + 2) go to the sparse map, so one huge id cannot force a huge dense array.
void ChunkOffsetTable::set(std::uint64_t chunk_id, std::uint64_t offset, std::size_t chunk_count) {
  length_ = std::max(length_, saturating_increment(chunk_id));
  if (chunk_id >= dense_.size()) {
    const std::uint64_t limit = std::max<std::uint64_t>(kMinDenseIds, 2 * static_cast<std::uint64_t>(chunk_count) + 2);
    if (chunk_id >= limit) {
      sparse_.insert_or_assign(chunk_id, offset);
      return;
    }
    // Growth is by half, but always enough to hold chunk_id and never past limit. For example,
    // size 100 and id 120 gives 150, and size 4000 with limit 4096 gives 4096.
    std::size_t new_size = std::max<std::size_t>(dense_.size() * 3 / 2, static_cast<std::size_t>(chunk_id) + 1);
    new_size = std::min<std::size_t>(new_size, static_cast<std::size_t>(limit));
    dense_.resize(new_size, kEmpty);
  }
  dense_[chunk_id] = offset;
  // An id stored sparse while the limit was smaller loses that copy once it is stored densely.
  if (!sparse_.empty()) sparse_.erase(chunk_id);
}

std::optional<std::uint64_t> ChunkOffsetTable::get(std::uint64_t chunk_id) const {
  // A kEmpty dense slot falls through to the sparse map, where an id filed before the dense range
  // grew over it is still found.
  if (chunk_id < dense_.size() && dense_[chunk_id] != kEmpty) return dense_[chunk_id];
  if (sparse_.empty()) return std::nullopt;
  auto it = sparse_.find(chunk_id);
  if (it == sparse_.end()) return std::nullopt;
  return it->second;
}

void ActiveOffsetSet::clear() {
  words_.clear();
  count_ = 0;
}

// Offset 130 is bit 2 of word 2. count_ rises only when the bit was clear, so inserting twice
// counts once.
void ActiveOffsetSet::insert(std::uint64_t offset) {
  const std::size_t word = static_cast<std::size_t>(offset / 64);
  if (word >= words_.size()) words_.resize(std::max(word + 1, words_.size() * 3 / 2), 0);
  const std::uint64_t mask = std::uint64_t{1} << (offset % 64);
  if (!(words_[word] & mask)) {
    words_[word] |= mask;
    ++count_;
  }
}

// Returns false, leaving the count unchanged, when the offset is out of range or already clear.
bool ActiveOffsetSet::erase(std::uint64_t offset) {
  const std::uint64_t word = offset / 64;
  if (word >= words_.size()) return false;
  const std::uint64_t mask = std::uint64_t{1} << (offset % 64);
  if (!(words_[word] & mask)) return false;
  words_[word] &= ~mask;
  --count_;
  return true;
}

bool ActiveOffsetSet::contains(std::uint64_t offset) const {
  const std::uint64_t word = offset / 64;
  return word < words_.size() && (words_[word] & (std::uint64_t{1} << (offset % 64))) != 0;
}

std::vector<std::uint64_t> ActiveOffsetSet::to_vector() const {
  std::vector<std::uint64_t> out;
  out.reserve(count_);
  for_each([&](std::uint64_t offset) { out.push_back(offset); });
  return out;
}

// corpus_id_ copies the argument before record_store_ moves it, which holds only if corpus_id_ is
// declared first.
CorpusIndex::CorpusIndex(CorpusId corpus_id) : corpus_id_(corpus_id), record_store_(std::move(corpus_id)) {}

void CorpusIndex::increment_generation() { generation_ = saturating_increment(generation_); }

ChunkIdentityList CorpusIndex::identity_list() const {
  ChunkIdentityList list;
  list.reserve(identities_.size());
  // The result is in identity order, with each identity copied into owned strings.
  identities_.for_each_in_order([&](std::string_view record_id, std::string_view chunk_key, std::uint64_t chunk_id) {
    list.emplace_back(ChunkIdentity{RecordId::from_trusted(std::string(record_id)),
                                    ChunkKey::from_trusted(std::string(chunk_key))},
                      chunk_id);
  });
  return list;
}

// Once next_chunk_id_ reaches UINT64_MAX, every later call returns that same value.
std::uint64_t CorpusIndex::allocate_chunk_id() {
  const std::uint64_t id = next_chunk_id_;
  next_chunk_id_ = saturating_increment(next_chunk_id_);
  return id;
}

std::size_t CorpusIndex::RecordKeyHash::operator()(std::string_view id) const {
  return absl::Hash<absl::string_view>{}(as_key(id));
}

// A missing record gets a default entry keyed by the given SharedText. The overload below builds
// its key from a plain view.
CorpusIndex::RecordEntry& CorpusIndex::record_entry(const SharedText& key) {
  auto it = records_.find(key.view());
  if (it == records_.end()) it = records_.emplace(key, RecordEntry{}).first;
  return it->second;
}

CorpusIndex::RecordEntry& CorpusIndex::record_entry(std::string_view id) {
  auto it = records_.find(id);
  if (it == records_.end()) it = records_.emplace(SharedText(id), RecordEntry{}).first;
  return it->second;
}

// The entry is erased only when it has neither live offsets nor a version. `it` is invalid
// afterwards.
void CorpusIndex::drop_if_unused(RecordTable::iterator it) {
  if (it->second.live.empty() && !it->second.has_version) records_.erase(it);
}

std::optional<std::uint64_t> CorpusIndex::record_version(std::string_view record_id) const {
  auto it = records_.find(record_id);
  if (it == records_.end() || !it->second.has_version) return std::nullopt;
  return it->second.version;
}

void CorpusIndex::set_record_version(std::string_view record_id, std::uint64_t version) {
  RecordEntry& entry = record_entry(record_id);
  entry.version = version;
  entry.has_version = true;
  entry.live.shrink_to_fit();
}

std::size_t CorpusIndex::record_table_heap_bytes() const {
  auto block = [](std::size_t bytes) {
    // Sizes are rounded up to 16 after adding 8, with a floor of 32. For example, 100 gives 112,
    // 20 gives 32 and 0 stays 0.
    return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
  };
  std::size_t bytes = block(records_.capacity() * (sizeof(RecordTable::value_type) + 1));
  for (const auto& [id, entry] : records_) bytes += entry.live.heap_bytes();
  return bytes;
}

const StoredChunk* CorpusIndex::chunk(std::uint64_t chunk_id) const {
  const auto offset = offsets_by_chunk_id_.get(chunk_id);
  // A null result means either no offset for the id or an offset outside the current chunk vector.
  if (!offset || *offset >= chunks_.size()) return nullptr;
  return &chunks_[static_cast<std::size_t>(*offset)];
}

std::vector<std::uint64_t> CorpusIndex::live_offsets_of(std::string_view record_id) const {
  auto it = records_.find(record_id);
  if (it == records_.end()) return {};
  return it->second.live.to_vector();
}

void CorpusIndex::index_live_chunk(std::uint64_t offset) {
  active_.insert(offset);
  // offset must already index chunks_, since its document_id names the record entry.
  record_entry(chunks_[static_cast<std::size_t>(offset)].document_id).live.insert(offset);
}

std::uint64_t CorpusIndex::append_chunk(StoredChunk chunk) {
  const std::uint64_t offset = chunks_.size();
  // The count passed includes the chunk being appended, so the dense limit allows for it. The live
  // flag is read before the chunk is moved into the vector.
  offsets_by_chunk_id_.set(chunk.chunk_id, offset, chunks_.size() + 1);
  const bool live = !chunk.tombstoned;
  chunks_.push_back(std::move(chunk));
  if (live) index_live_chunk(offset);
  return offset;
}

// Returns false for an offset out of range or a chunk already tombstoned, so repeated calls change
// nothing.
bool CorpusIndex::tombstone_chunk_at(std::uint64_t offset) {
  if (offset >= chunks_.size()) return false;
  StoredChunk& chunk = chunks_[static_cast<std::size_t>(offset)];
  if (chunk.tombstoned) return false;
  chunk.tombstoned = true;
  active_.erase(offset);
  auto it = records_.find(chunk.document_id.view());
  if (it != records_.end()) {
    it->second.live.erase(offset);
    drop_if_unused(it);
  }
  return true;
}

std::vector<std::uint64_t> CorpusIndex::tombstone_record_chunks(std::string_view record_id) {
  auto it = records_.find(record_id);
  if (it == records_.end()) return {};
  // The record entry may be erased on the next line, so its offsets are taken out first and `it`
  // is not used after the drop.
  std::vector<std::uint64_t> offsets = it->second.live.take();
  drop_if_unused(it);
  for (std::uint64_t offset : offsets) {
    chunks_[static_cast<std::size_t>(offset)].tombstoned = true;
    active_.erase(offset);
  }
  return offsets;
}

void CorpusIndex::insert_identity(const ChunkIdentity& identity, std::uint64_t chunk_id) {
  identities_.insert(identity.record_id.view(), identity.chunk_key.view(), chunk_id);
}

void CorpusIndex::remove_chunk_identities_for_record(const RecordId& record_id) {
  identities_.erase_record(record_id.view());
}

// Only derived state is reset. chunks_, the identities and generation_ are untouched.
void CorpusIndex::clear_derived() {
  records_.clear();
  offsets_by_chunk_id_.clear();
  active_.clear();
  next_chunk_id_ = 0;
}

void CorpusIndex::rebuild_offsets_and_versions() {
  clear_derived();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const StoredChunk& chunk = chunks_[i];
    next_chunk_id_ = std::max(next_chunk_id_, saturating_increment(chunk.chunk_id));
    offsets_by_chunk_id_.set(chunk.chunk_id, i, chunks_.size());
    RecordEntry& entry = record_entry(chunk.document_id);
    // A record's version is the highest of its chunks, tombstoned ones included. For example,
    // chunk versions 3, 5 (tombstoned) and 4 give 5.
    entry.version = entry.has_version ? std::max(entry.version, chunk.version) : chunk.version;
    entry.has_version = true;
    if (!chunk.tombstoned) {
      active_.insert(i);
      entry.live.insert(i);
    }
  }
  for (auto& [id, entry] : records_) entry.live.shrink_to_fit();
}

void CorpusIndex::replace_chunk_table(std::vector<StoredChunk> chunks) {
  chunks_ = std::move(chunks);
  rebuild_offsets_and_versions();
}

// Unlike rebuild_offsets_and_versions, this keeps the stored record versions and next_chunk_id_
// and only re-derives offsets and live sets. Records with no version are dropped unless a live
// chunk recreates them below.
void CorpusIndex::install_compacted_chunks(std::vector<StoredChunk> chunks) {
  chunks_ = std::move(chunks);
  offsets_by_chunk_id_.clear();
  active_.clear();
  for (auto it = records_.begin(); it != records_.end();) {
    it->second.live = LiveOffsets();
    if (it->second.has_version) {
      ++it;
    } else {
      // Post-increment moves the iterator on before the erase invalidates the old one.
      records_.erase(it++);
    }
  }
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    offsets_by_chunk_id_.set(chunks_[i].chunk_id, i, chunks_.size());
    if (!chunks_[i].tombstoned) index_live_chunk(i);
  }
  for (auto& [id, entry] : records_) entry.live.shrink_to_fit();
}

Status CorpusIndex::validate() const {
  if (corpus_id_ != record_store_.corpus_id()) {
    return fail_format("canonical record corpus does not match the index corpus");
  }
  LF_TRY(record_store_.validate());
  // The first failure in identity order is reported. Identities are checked in storage order
  // first, and only a corpus that fails is walked again in identity order for the message, so
  // the usual (consistent) case sorts nothing.
  absl::flat_hash_set<std::uint64_t> seen;
  std::optional<LanternFolioError> failure;
  // A record's identities come one after another in both walks: look its record up once.
  std::optional<std::string_view> found_record;
  auto check = [&](std::string_view record_id, std::string_view key, std::uint64_t chunk_id) {
    if (failure) return;
    if (!seen.insert(chunk_id).second) {
      failure = fail_format(cat("multiple external chunk identities resolve to internal chunk ID ", chunk_id)).error();
      return;
    }
    // found_record caches the last record confirmed to exist in the store, so a record's run of
    // identities looks it up once.
    if (found_record != record_id && record_store_.find(record_id) == nullptr) {
      failure = fail_format(cat("chunk identity ", record_id, "/", key, " references a missing canonical record")).error();
      return;
    }
    const auto offset = offsets_by_chunk_id_.get(chunk_id);
    if (!offset || *offset >= chunks_.size()) {
      failure = fail_format(
          cat("chunk identity ", record_id, "/", key, " references unavailable internal chunk ID ", chunk_id)).error();
      return;
    }
    found_record = record_id;
    const StoredChunk& chunk = chunks_[static_cast<std::size_t>(*offset)];
    // The chunk must still be live and belong to the same record as the identity.
    if (chunk.tombstoned || chunk.document_id != record_id) {
      failure =
          fail_format(cat("chunk identity ", record_id, "/", key, " does not resolve to its active canonical record")).error();
      return;
    }
    const auto reverse = identities_.find_reverse(chunk_id);
    if (!reverse || reverse->record_id != record_id || reverse->chunk_key != key) {
      failure = fail_format(cat("reverse identity mapping is missing for internal chunk ID ", chunk_id)).error();
    }
  };
  seen.reserve(identities_.size());
  identities_.for_each(check);
  if (failure) {
    seen.clear();
    failure.reset();
    found_record.reset();
    // With the state reset, the second walk stops at the first failure in identity order, which
    // may differ from the storage-order one.
    identities_.for_each_in_order(check);
    return std::unexpected(std::move(*failure));
  }
  // Every identity has passed, so each is filed under its own chunk id. A detached copy still
  // counts toward reverse_size and makes the sizes differ here.
  if (identities_.size() != identities_.reverse_size()) {
    return fail_format("forward and reverse chunk identity mapping sizes differ");
  }
  return {};
}

// On a repeated identity the table is left empty and the error is returned.
Status CorpusIndex::restore_identities(ChunkIdentityList pairs) { return identities_.restore(std::move(pairs)); }

}  // namespace lanternfolio
