// ChunkSlots: the keyword index's slots, one per chunk id ever added, numbered 0, 1, ... in the
// order they were created, and both directions between slots and chunk ids. While every slot's
// chunk id equals its number (chunks added in id order from 0, as the exact vector index adds
// them, or loaded from ids without gaps) nothing is stored per slot. The first other id turns
// them into a table of chunk ids by slot plus an id -> slot map, dense for ids below
// max(4096, 2 x slots) and a hash map above, so no table grows in proportion to an id.
// Not synchronised: create needs exclusive access, const members may run concurrently.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

namespace lanternfolio {

class ChunkSlots {
 public:
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

  // The chunk ids by slot, as values.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint64_t;
    Iterator() = default;
    Iterator(const ChunkSlots* slots, std::size_t slot) : slots_(slots), slot_(slot) {}
    std::uint64_t operator*() const { return (*slots_)[slot_]; }
    Iterator& operator++() {
      ++slot_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++slot_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.slot_ == b.slot_; }

   private:
    const ChunkSlots* slots_ = nullptr;
    std::size_t slot_ = 0;
  };

  std::size_t size() const { return count_; }
  // The chunk id of a slot below size().
  std::uint64_t operator[](std::size_t slot) const { return ids_are_slots_ ? slot : chunk_ids_[slot]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count_); }
  // Whether the chunk ids by slot are 0, 1, ..., size() - 1.
  bool ids_are_slots() const { return ids_are_slots_; }

  // The slot of `chunk_id`, kNoSlot when it has none.
  std::uint32_t find(std::uint64_t chunk_id) const {
    if (ids_are_slots_) return chunk_id < count_ ? static_cast<std::uint32_t>(chunk_id) : kNoSlot;
    if (chunk_id < dense_.size()) return dense_[chunk_id];
    auto it = sparse_.find(chunk_id);
    return it == sparse_.end() ? kNoSlot : it->second;
  }
  // A new slot for `chunk_id`, which has none.
  std::uint32_t create(std::uint64_t chunk_id);
  // Room for `count` slots (ids that are slots need none).
  void reserve(std::size_t count);
  // Allocator blocks held.
  std::size_t heap_bytes() const;

 private:
  // Stores the identity mapping of the slots so far explicitly.
  void store_ids();

  std::size_t count_ = 0;
  bool ids_are_slots_ = true;
  std::size_t reserved_ = 0;  // asked for while ids were slots, reserved once they are not
  // Only once ids are not slots:
  std::vector<std::uint64_t> chunk_ids_;  // by slot
  std::vector<std::uint32_t> dense_;      // slot by chunk id, kNoSlot for none
  absl::flat_hash_map<std::uint64_t, std::uint32_t> sparse_;
};

}  // namespace lanternfolio
