// LiveOffsets: the ascending chunk-table offsets of one record's live chunks. A record's chunks
// are appended together, so they are usually one run of consecutive offsets, held as (first,
// count) with no heap block; a list is kept only while they are not (a chunk tombstoned inside
// the run, offsets added out of order). Plain value; no synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lanternfolio {

class LiveOffsets {
 public:
  LiveOffsets() = default;
  LiveOffsets(const LiveOffsets& other);
  LiveOffsets& operator=(const LiveOffsets& other);
  LiveOffsets(LiveOffsets&&) noexcept = default;
  LiveOffsets& operator=(LiveOffsets&&) noexcept = default;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Adds `offset` (no-op when held).
  void insert(std::uint64_t offset);
  // Removes `offset`; returns whether it was held.
  bool erase(std::uint64_t offset);
  std::vector<std::uint64_t> to_vector() const;
  // Every offset, ascending, leaving none.
  std::vector<std::uint64_t> take();
  void shrink_to_fit() {
    if (list_) list_->shrink_to_fit();
  }
  // Heap bytes held (0 for a run).
  std::size_t heap_bytes() const;

 private:
  // Holds the run as a list.
  void make_list();
  // Returns to a run when the list is one.
  void settle();

  std::uint64_t first_ = 0;  // the run: first_, first_ + 1, ..., first_ + count_ - 1 (no list_)
  std::uint64_t count_ = 0;
  std::unique_ptr<std::vector<std::uint64_t>> list_;  // the offsets when they are not one run
};

}  // namespace lanternfolio
