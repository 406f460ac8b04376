// SlotTable: an open-addressing hash set of 32-bit values (indices into an array its owner
// keeps), with linear probing and backward-shift deletion, so no slot is ever a tombstone. The
// table stores no hashes and no keys: every call passes the hash of the key it is about, and a
// function that gives the hash of a stored value when slots must move (growth, deletion). So
// lookups are heterogeneous and a slot costs 4 bytes. Capacity is a power of two at most 7/8
// full. Not synchronised: mutators need exclusive access, const members may run concurrently.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace lanternfolio {

class SlotTable {
 public:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t heap_bytes() const { return slots_.capacity() * sizeof(std::uint32_t); }
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }

  // The slot holding the value `match` accepts among those filed under `hash`, or null.
  template <typename Match>
  const std::uint32_t* find(std::size_t hash, Match&& match) const {
    if (count_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t value = slots_[i];
      if (value == kEmpty) return nullptr;
      if (match(value)) return &slots_[i];
    }
  }

  // Files `value` (not present) under `hash`; `hash_of(v)` gives the hash of a stored value.
  template <typename HashOf>
  void insert(std::size_t hash, std::uint32_t value, HashOf&& hash_of) {
    if ((count_ + 1) * 8 > slots_.size() * 7) grow(count_ + 1, hash_of);
    place(hash, value);
    ++count_;
  }

  // Sizes the table for `count` values without growing again.
  template <typename HashOf>
  void reserve(std::size_t count, HashOf&& hash_of) {
    if (count * 8 > slots_.size() * 7) grow(count, hash_of);
  }

  // Replaces `old_value` (filed under `hash`) by `new_value`, which must hash alike.
  // Returns whether `old_value` was present.
  bool replace(std::size_t hash, std::uint32_t old_value, std::uint32_t new_value) {
    std::uint32_t* slot = const_cast<std::uint32_t*>(find(hash, [&](std::uint32_t v) { return v == old_value; }));
    if (slot == nullptr) return false;
    *slot = new_value;
    return true;
  }

  // Removes `value` (filed under `hash`); returns whether it was present.
  template <typename HashOf>
  bool erase(std::size_t hash, std::uint32_t value, HashOf&& hash_of) {
    const std::uint32_t* found = find(hash, [&](std::uint32_t v) { return v == value; });
    if (found == nullptr) return false;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = static_cast<std::size_t>(found - slots_.data());
    // Move each later value of the run back into the hole unless its home lies cyclically
    // after the hole (then it is still reachable from its home).
    for (std::size_t j = (hole + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
      const std::size_t home = hash_of(slots_[j]) & mask;
      const bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (reachable) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = kEmpty;
    --count_;
    return true;
  }

  // Calls f(value) for every stored value, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::uint32_t value : slots_) {
      if (value != kEmpty) f(value);
    }
  }

 private:
  void place(std::size_t hash, std::uint32_t value) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = value;
  }

  template <typename HashOf>
  void grow(std::size_t count, HashOf& hash_of) {
    std::size_t capacity = std::max<std::size_t>(16, slots_.size());
    while (count * 8 > capacity * 7) {
      if (capacity > (SIZE_MAX / 16)) throw std::bad_alloc();
      capacity *= 2;
    }
    std::vector<std::uint32_t> old(capacity, kEmpty);
    old.swap(slots_);
    for (std::uint32_t value : old) {
      if (value != kEmpty) place(hash_of(value), value);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace lanternfolio
