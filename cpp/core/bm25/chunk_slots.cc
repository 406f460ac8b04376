/*
 * Assigns each chunk id a u32 slot in creation order and keeps the reverse mapping. While ids
 * arrive as 0, 1, 2, … no tables are kept and a slot equals its id. The first id out of that
 * sequence builds the tables. After that, small ids go to the dense vector and large ones to the
 * sparse map.
 */
#include "core/bm25/chunk_slots.h"

#include <algorithm>
#include <numeric>

#include "core/base/heap_block.h"

namespace lanternfolio {
namespace {
// Ids below this bound (or below twice the number of slots) are mapped through the dense table.
constexpr std::uint64_t kMinDenseIds = 4096;
}  // namespace

// Writes the identity mapping for the slots made so far, so that later ids can differ from their
// slots.
void ChunkSlots::store_ids() {
  chunk_ids_.reserve(std::max(reserved_, count_ + 1));
  chunk_ids_.resize(count_);
  std::iota(chunk_ids_.begin(), chunk_ids_.end(), std::uint64_t{0});
  dense_.resize(count_);
  std::iota(dense_.begin(), dense_.end(), std::uint32_t{0});
  ids_are_slots_ = false;
}

std::uint32_t ChunkSlots::create(std::uint64_t chunk_id) {
  const auto slot = static_cast<std::uint32_t>(count_);
  if (ids_are_slots_) {
    if (chunk_id == count_) {
      ++count_;
      return slot;
    }
    // Example: after ids 0, 1, 2, id 10 stores {0,1,2} in both tables and then takes slot 3.
    store_ids();
  }
  chunk_ids_.push_back(chunk_id);
  ++count_;
  const std::uint64_t dense_bound = std::max<std::uint64_t>(kMinDenseIds, 2 * static_cast<std::uint64_t>(count_));
  if (chunk_id < dense_bound) {
    if (chunk_id >= dense_.size()) {
      const std::size_t old_size = dense_.size();
      // Grows to at least chunk_id + 1, otherwise doubles, capped at dense_bound. Example: a size
      // of 4096 with count 3000 gives a bound of 6000, so the new size is 6000.
      const std::size_t new_size = std::max<std::size_t>(chunk_id + 1, std::min<std::uint64_t>(dense_bound, 2 * old_size));
      dense_.resize(new_size, kNoSlot);
      // Ids that now fall inside the dense table move there from the sparse map.
      for (auto it = sparse_.begin(); it != sparse_.end();) {
        if (it->first < new_size) {
          dense_[it->first] = it->second;
          sparse_.erase(it++);
        } else {
          ++it;
        }
      }
    }
    dense_[chunk_id] = slot;
  } else {
    sparse_.emplace(chunk_id, slot);
  }
  return slot;
}

void ChunkSlots::reserve(std::size_t count) {
  // While slots equal ids there is nothing to reserve yet; the count is kept for store_ids.
  if (ids_are_slots_) {
    reserved_ = count;
  } else {
    chunk_ids_.reserve(count);
  }
}

std::size_t ChunkSlots::heap_bytes() const {
  return heap_block(chunk_ids_.capacity() * sizeof(std::uint64_t)) +
         heap_block(dense_.capacity() * sizeof(std::uint32_t)) +
         sparse_.capacity() * (sizeof(std::pair<std::uint64_t, std::uint32_t>) + 1);
}

}  // namespace lanternfolio
