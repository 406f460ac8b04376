#include "core/records/corpus_index.h"

#include <algorithm>
#include <stdexcept>

#include "absl/container/flat_hash_set.h"
#include "core/base/str_cat.h"

namespace lanternfolio {
namespace {

// Chunk ids up to this bound (or twice the chunk count, if larger) are held densely.
constexpr std::uint64_t kMinDenseIds = 4096;

std::uint64_t saturating_increment(std::uint64_t value) { return value == UINT64_MAX ? value : value + 1; }

}  // namespace

void ChunkOffsetTable::clear() {
  dense_.clear();
  sparse_.clear();
  length_ = 0;
}

void ChunkOffsetTable::set(std::uint64_t chunk_id, std::uint64_t offset, std::size_t chunk_count) {
  length_ = std::max(length_, saturating_increment(chunk_id));
  if (chunk_id >= dense_.size()) {
    const std::uint64_t limit = std::max<std::uint64_t>(kMinDenseIds, 2 * static_cast<std::uint64_t>(chunk_count) + 2);
    if (chunk_id >= limit) {
      sparse_.insert_or_assign(chunk_id, offset);
      return;
    }
    std::size_t new_size = std::max<std::size_t>(dense_.size() * 3 / 2, static_cast<std::size_t>(chunk_id) + 1);
    new_size = std::min<std::size_t>(new_size, static_cast<std::size_t>(limit));
    dense_.resize(new_size, kEmpty);
  }
  dense_[chunk_id] = offset;
  if (!sparse_.empty()) sparse_.erase(chunk_id);
}

std::optional<std::uint64_t> ChunkOffsetTable::get(std::uint64_t chunk_id) const {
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

void ActiveOffsetSet::insert(std::uint64_t offset) {
  const std::size_t word = static_cast<std::size_t>(offset / 64);
  if (word >= words_.size()) words_.resize(std::max(word + 1, words_.size() * 3 / 2), 0);
  const std::uint64_t mask = std::uint64_t{1} << (offset % 64);
  if (!(words_[word] & mask)) {
    words_[word] |= mask;
    ++count_;
  }
}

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

const ChunkIdentity* ReverseIdentityMap::find(std::uint64_t chunk_id) const {
  if (auto it = pointing_.find(chunk_id); it != pointing_.end()) return it->second;
  if (detached_.empty()) return nullptr;
  auto it = detached_.find(chunk_id);
  return it == detached_.end() ? nullptr : &it->second;
}

const ChunkIdentity& ReverseIdentityMap::at(std::uint64_t chunk_id) const {
  const ChunkIdentity* identity = find(chunk_id);
  if (identity == nullptr) throw std::out_of_range("ReverseIdentityMap::at");
  return *identity;
}

std::size_t ReverseIdentityMap::heap_bytes() const {
  // One slot (key, pointer) and one control byte per bucket; a tree node per copy.
  std::size_t bytes = pointing_.bucket_count() * (sizeof(std::uint64_t) + sizeof(void*) + 1);
  for (const auto& [id, identity] : detached_) {
    bytes += 32 + sizeof(std::pair<const std::uint64_t, ChunkIdentity>) + identity.record_id.size() +
             identity.chunk_key.size();
  }
  return bytes;
}

void ReverseIdentityMap::clear() {
  pointing_.clear();
  detached_.clear();
}

void ReverseIdentityMap::point(std::uint64_t chunk_id, const ChunkIdentity* identity) {
  if (!detached_.empty()) detached_.erase(chunk_id);
  pointing_.insert_or_assign(chunk_id, identity);
}

void ReverseIdentityMap::detach(std::uint64_t chunk_id, const ChunkIdentity* identity) {
  auto it = pointing_.find(chunk_id);
  if (it == pointing_.end() || it->second != identity) return;
  pointing_.erase(it);
  detached_.insert_or_assign(chunk_id, *identity);
}

void ReverseIdentityMap::erase(std::uint64_t chunk_id) {
  if (pointing_.erase(chunk_id) == 0 && !detached_.empty()) detached_.erase(chunk_id);
}

void ReverseIdentityMap::copy_from(const ReverseIdentityMap& other, const IdentityMap& identities) {
  detached_ = other.detached_;
  pointing_.clear();
  pointing_.reserve(other.pointing_.size());
  // Every pointed-at key is a key of `identities` too (it is a copy of the map pointed into).
  for (const auto& [chunk_id, identity] : other.pointing_) {
    pointing_.emplace(chunk_id, &identities.find(*identity)->first);
  }
}

CorpusIndex::CorpusIndex(CorpusId corpus_id) : corpus_id_(corpus_id), record_store_(std::move(corpus_id)) {}

CorpusIndex::CorpusIndex(const CorpusIndex& other)
    : corpus_id_(other.corpus_id_),
      record_store_(other.record_store_),
      chunks_(other.chunks_),
      offsets_by_chunk_id_(other.offsets_by_chunk_id_),
      active_(other.active_),
      generation_(other.generation_),
      identities_(other.identities_),
      next_chunk_id_(other.next_chunk_id_),
      record_versions_(other.record_versions_),
      live_by_record_(other.live_by_record_) {
  reverse_identities_.copy_from(other.reverse_identities_, identities_);
}

CorpusIndex& CorpusIndex::operator=(const CorpusIndex& other) {
  if (this != &other) *this = CorpusIndex(other);
  return *this;
}

void CorpusIndex::increment_generation() { generation_ = saturating_increment(generation_); }

ChunkIdentityList CorpusIndex::identity_list() const {
  ChunkIdentityList list;
  list.reserve(identities_.size());
  for (const auto& [identity, chunk_id] : identities_) list.emplace_back(identity, chunk_id);
  return list;
}

std::uint64_t CorpusIndex::allocate_chunk_id() {
  const std::uint64_t id = next_chunk_id_;
  next_chunk_id_ = saturating_increment(next_chunk_id_);
  return id;
}

std::optional<std::uint64_t> CorpusIndex::record_version(std::string_view record_id) const {
  auto it = record_versions_.find(record_id);
  if (it == record_versions_.end()) return std::nullopt;
  return it->second;
}

void CorpusIndex::set_record_version(std::string_view record_id, std::uint64_t version) {
  auto it = record_versions_.find(record_id);
  if (it == record_versions_.end()) {
    record_versions_.emplace(std::string(record_id), version);
  } else {
    it->second = version;
  }
}

const StoredChunk* CorpusIndex::chunk(std::uint64_t chunk_id) const {
  const auto offset = offsets_by_chunk_id_.get(chunk_id);
  if (!offset || *offset >= chunks_.size()) return nullptr;
  return &chunks_[static_cast<std::size_t>(*offset)];
}

std::span<const std::uint64_t> CorpusIndex::live_offsets_of(std::string_view record_id) const {
  auto it = live_by_record_.find(absl::string_view(record_id.data(), record_id.size()));
  if (it == live_by_record_.end()) return {};
  return it->second;
}

void CorpusIndex::index_live_chunk(std::uint64_t offset) {
  active_.insert(offset);
  live_by_record_[chunks_[static_cast<std::size_t>(offset)].document_id].push_back(offset);
}

std::uint64_t CorpusIndex::append_chunk(StoredChunk chunk) {
  const std::uint64_t offset = chunks_.size();
  offsets_by_chunk_id_.set(chunk.chunk_id, offset, chunks_.size() + 1);
  const bool live = !chunk.tombstoned;
  chunks_.push_back(std::move(chunk));
  if (live) index_live_chunk(offset);
  return offset;
}

bool CorpusIndex::tombstone_chunk_at(std::uint64_t offset) {
  if (offset >= chunks_.size()) return false;
  StoredChunk& chunk = chunks_[static_cast<std::size_t>(offset)];
  if (chunk.tombstoned) return false;
  chunk.tombstoned = true;
  active_.erase(offset);
  auto it = live_by_record_.find(chunk.document_id);
  if (it != live_by_record_.end()) {
    auto& list = it->second;
    auto pos = std::lower_bound(list.begin(), list.end(), offset);
    if (pos != list.end() && *pos == offset) list.erase(pos);
    if (list.empty()) live_by_record_.erase(it);
  }
  return true;
}

std::vector<std::uint64_t> CorpusIndex::tombstone_record_chunks(std::string_view record_id) {
  auto it = live_by_record_.find(absl::string_view(record_id.data(), record_id.size()));
  if (it == live_by_record_.end()) return {};
  std::vector<std::uint64_t> offsets = std::move(it->second);
  live_by_record_.erase(it);
  for (std::uint64_t offset : offsets) {
    chunks_[static_cast<std::size_t>(offset)].tombstoned = true;
    active_.erase(offset);
  }
  return offsets;
}

void CorpusIndex::insert_identity(const ChunkIdentity& identity, std::uint64_t chunk_id) {
  auto [it, inserted] = identities_.try_emplace(identity, chunk_id);
  if (!inserted && it->second != chunk_id) {
    // The identity moves to another chunk id; its entry under the old id stays, as a copy.
    reverse_identities_.detach(it->second, &it->first);
    it->second = chunk_id;
  }
  reverse_identities_.point(chunk_id, &it->first);
}

void CorpusIndex::remove_chunk_identities_for_record(const RecordId& record_id) {
  auto first = identities_.lower_bound(ChunkIdentity{record_id, ChunkKey::from_trusted(std::string())});
  auto last = first;
  // An entry pointing at one of these nodes is filed under the node's chunk id, so it goes here.
  while (last != identities_.end() && last->first.record_id == record_id) {
    const ChunkIdentity* reverse = reverse_identities_.find(last->second);
    if (reverse != nullptr && reverse->record_id == record_id) reverse_identities_.erase(last->second);
    ++last;
  }
  identities_.erase(first, last);
}

void CorpusIndex::clear_derived() {
  record_versions_.clear();
  offsets_by_chunk_id_.clear();
  active_.clear();
  live_by_record_.clear();
  next_chunk_id_ = 0;
}

void CorpusIndex::rebuild_offsets_and_versions() {
  clear_derived();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const StoredChunk& chunk = chunks_[i];
    next_chunk_id_ = std::max(next_chunk_id_, saturating_increment(chunk.chunk_id));
    offsets_by_chunk_id_.set(chunk.chunk_id, i, chunks_.size());
    auto version = record_versions_.find(chunk.document_id);
    if (version == record_versions_.end()) {
      record_versions_.emplace(chunk.document_id, chunk.version);
    } else {
      version->second = std::max(version->second, chunk.version);
    }
    if (!chunk.tombstoned) index_live_chunk(i);
  }
}

void CorpusIndex::replace_chunk_table(std::vector<StoredChunk> chunks) {
  chunks_ = std::move(chunks);
  rebuild_offsets_and_versions();
}

void CorpusIndex::install_compacted_chunks(std::vector<StoredChunk> chunks) {
  chunks_ = std::move(chunks);
  offsets_by_chunk_id_.clear();
  active_.clear();
  live_by_record_.clear();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    offsets_by_chunk_id_.set(chunks_[i].chunk_id, i, chunks_.size());
    if (!chunks_[i].tombstoned) index_live_chunk(i);
  }
}

Status CorpusIndex::validate() const {
  if (corpus_id_ != record_store_.corpus_id()) {
    return fail_format("canonical record corpus does not match the index corpus");
  }
  LF_TRY(record_store_.validate());
  absl::flat_hash_set<std::uint64_t> seen;
  seen.reserve(identities_.size());
  for (const auto& [identity, chunk_id] : identities_) {
    if (!seen.insert(chunk_id).second) {
      return fail_format(cat("multiple external chunk identities resolve to internal chunk ID ", chunk_id));
    }
    const std::string& record_id = identity.record_id.str();
    const std::string& key = identity.chunk_key.str();
    if (!record_store_.records().contains(identity.record_id)) {
      return fail_format(cat("chunk identity ", record_id, "/", key, " references a missing canonical record"));
    }
    const auto offset = offsets_by_chunk_id_.get(chunk_id);
    if (!offset || *offset >= chunks_.size()) {
      return fail_format(
          cat("chunk identity ", record_id, "/", key, " references unavailable internal chunk ID ", chunk_id));
    }
    const StoredChunk& chunk = chunks_[static_cast<std::size_t>(*offset)];
    if (chunk.tombstoned || chunk.document_id != record_id) {
      return fail_format(cat("chunk identity ", record_id, "/", key, " does not resolve to its active canonical record"));
    }
    const ChunkIdentity* reverse = reverse_identities_.find(chunk_id);
    if (reverse == nullptr || *reverse != identity) {
      return fail_format(cat("reverse identity mapping is missing for internal chunk ID ", chunk_id));
    }
  }
  if (identities_.size() != reverse_identities_.size()) {
    return fail_format("forward and reverse chunk identity mapping sizes differ");
  }
  return {};
}

Status CorpusIndex::restore_identities(ChunkIdentityList pairs) {
  IdentityMap identities;
  for (auto& [identity, chunk_id] : pairs) {
    auto [it, inserted] = identities.try_emplace(std::move(identity), chunk_id);
    if (!inserted) {
      return fail_format(cat("canonical record payload repeats chunk identity ", it->first.record_id.str(), "/",
                             it->first.chunk_key.str()));
    }
  }
  identities_ = std::move(identities);
  reverse_identities_.clear();
  reverse_identities_.pointing_.reserve(identities_.size());
  for (const auto& [identity, chunk_id] : identities_) reverse_identities_.point(chunk_id, &identity);
  return {};
}

}  // namespace lanternfolio
