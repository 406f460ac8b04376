// CompactMetadata: the metadata of one stored chunk in one immutable heap block, read in place
// through views. It holds the same entries as the MetadataMap it was made from (key-byte order,
// unique keys) and gives the same answers: lookups, iteration order, the payload estimate,
// equality and the map itself back. An empty one is a null handle and owns nothing.
//
// Block layout (little-endian, varints as in byte_io.h: LEB128, signed ones zigzag first):
//   header  varint (entry count << 1 | has_offsets)
//   offsets when has_offsets (maps of kIndexedEntries entries or more): one u32 per entry, the
//           entry's position from the block start, so that lookups bisect
//   entries in ascending key order: varint key length, key bytes, a tag byte, the value:
//           String: varint length + bytes; Integer, TimestampMillis: signed varint;
//           Float: the 8 bytes of the double; Boolean: nothing (the tag holds it).
// Blocks are made only by this unit's encoder from values already held in memory and are
// never read from a file, so the readers trust the layout and check no bounds.
//
// Copies copy the block. A const CompactMetadata may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/metadata.h"

namespace lanternfolio {

class CompactMetadata {
 public:
  // Maps with at least this many entries carry the offset table.
  static constexpr std::size_t kIndexedEntries = 8;

  using Entry = std::pair<std::string_view, MetadataValueView>;

  // Forward iteration in key order; an entry views the block (valid while the block lives).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    const Entry& operator*() const { return entry_; }
    const Entry* operator->() const { return &entry_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.left_ == b.left_; }

   private:
    friend class CompactMetadata;
    const_iterator(const std::uint8_t* next, std::size_t left);

    const std::uint8_t* next_ = nullptr;  // the entry after the current one
    std::size_t left_ = 0;                // entries from the current one to the end
    Entry entry_{std::string_view(), MetadataValueView::boolean(false)};
  };

  CompactMetadata() = default;
  CompactMetadata(const CompactMetadata& other);
  CompactMetadata& operator=(const CompactMetadata& other);
  CompactMetadata(CompactMetadata&& other) noexcept = default;
  CompactMetadata& operator=(CompactMetadata&& other) noexcept = default;
  ~CompactMetadata() = default;

  // The entries of `map`, in one block of the exact size.
  static CompactMetadata from_map(const MetadataMap& map);
  // MetadataMap::overlaid(base, over) without building the map: `base` with every entry of
  // `over` over it (an entry of `over` wins over one of `base` with the same key).
  static CompactMetadata overlaid(const MetadataMap& base, const MetadataMap& over);

  std::size_t size() const;
  bool empty() const { return block_ == nullptr; }

  const_iterator begin() const;
  const_iterator end() const { return const_iterator(nullptr, 0); }

  // The value of `key`, nothing when absent. Bisects the offsets of an indexed block; walks a
  // small one up to the first key not below `key`.
  std::optional<MetadataValueView> find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }

  MetadataMap to_map() const;

  // Bytes of the block (0 when empty), for memory accounting.
  std::size_t block_bytes() const;

  // Same keys in the same order with equal values, as MetadataMap's ==.
  friend bool operator==(const CompactMetadata& a, const CompactMetadata& b);
  friend bool operator==(const CompactMetadata& a, const MetadataMap& b);

 private:
  friend class CompactMetadataBuilder;
  explicit CompactMetadata(std::unique_ptr<std::uint8_t[]> block) : block_(std::move(block)) {}

  std::unique_ptr<std::uint8_t[]> block_;
};

// Same as estimated_metadata_payload_bytes of the map the block was made from.
std::size_t estimated_metadata_payload_bytes(const CompactMetadata& metadata);

// Collects entries in any order and makes a block of them; the entries with equal keys keep
// the last (as MetadataMap::from_entries). Keys and String values are views: they must stay
// valid until build(). Keeps its scratch between blocks, so a decoder of many chunks reuses
// one buffer.
class CompactMetadataBuilder {
 public:
  void add(std::string_view key, MetadataValueView value) { entries_.emplace_back(key, value); }
  // The block of the entries added since the last build or clear; the builder is then empty.
  CompactMetadata build();
  void clear() { entries_.clear(); }

 private:
  std::vector<CompactMetadata::Entry> entries_;
};

}  // namespace lanternfolio
