// OffsetSet: an ordered set of chunk offsets for the postings of the metadata filter index.
// Offsets are split into blocks of 65,536 by their high bits; a block holds a sorted array of
// 16-bit lows while sparse and a 1,024-word bitmap once dense, so insert and erase cost a
// bounded amount whatever the set size and listing costs time proportional to the members.
// A set of one member (most postings of a near-unique field) is held inline with no blocks.
// Invariants: blocks sorted by `high`, none empty, `size_` is the member count; without
// blocks, size_ <= 1 and `single_` is the member. Not thread-safe for writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/filter/offset_bitmap.h"

namespace lanternfolio {

class OffsetSet {
 public:
  OffsetSet() = default;
  OffsetSet(OffsetSet&&) noexcept = default;
  OffsetSet& operator=(OffsetSet&&) noexcept = default;
  OffsetSet(const OffsetSet& other);
  OffsetSet& operator=(const OffsetSet& other);

  // True when the offset was not yet a member.
  bool insert(std::size_t offset);
  // True when the offset was a member.
  bool erase(std::size_t offset);
  bool contains(std::size_t offset) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends every member to `out`, ascending.
  void append_to(std::vector<std::size_t>& out) const {
    if (blocks_) {
      append_blocks_to(out);
    } else if (size_ == 1) {
      out.push_back(single_);
    }
  }
  std::vector<std::size_t> to_vector() const;
  // Appends the members that are not in `other`, ascending; dense blocks go word by word.
  void append_difference_to(const OffsetSet& other, std::vector<std::size_t>& out) const;
  // Set algebra into a bitmap whose universe covers every member of this set: adds the
  // members, keeps only the members, or removes the members. Dense blocks go word by word.
  void unite_into(OffsetBitmap& bits) const;
  void intersect_into(OffsetBitmap& bits) const;
  void subtract_from(OffsetBitmap& bits) const;
  // Smallest and largest member; the set must not be empty.
  std::size_t front() const { return blocks_ ? blocks_front() : single_; }
  std::size_t back() const { return blocks_ ? blocks_back() : single_; }

  // Heap bytes held by the set (for measurements).
  std::size_t heap_bytes() const;

 private:
  static constexpr unsigned kLowBits = 16;
  static constexpr std::size_t kBlockSpan = std::size_t{1} << kLowBits;
  static constexpr std::size_t kWords = kBlockSpan / 64;
  // A sparse block turns into a bitmap above kArrayMax members and back at kArrayMin, so a
  // member flapping at the boundary does not convert on every call.
  static constexpr std::size_t kArrayMax = 4096;
  static constexpr std::size_t kArrayMin = 2048;

  struct Block {
    std::size_t high = 0;
    std::uint32_t count = 0;
    std::vector<std::uint16_t> array;        // sorted lows while `bits` is null
    std::unique_ptr<std::uint64_t[]> bits;        // kWords words when dense

    Block() = default;
    Block(Block&&) noexcept = default;
    Block& operator=(Block&&) noexcept = default;
    Block(const Block& other);
    Block& operator=(const Block& other);
  };

  using Blocks = std::vector<Block>;
  void append_blocks_to(std::vector<std::size_t>& out) const;
  std::size_t blocks_front() const;
  std::size_t blocks_back() const;
  // Index of the block with `high`, or blocks.size() when absent.
  static std::size_t find_block(const Blocks& blocks, std::size_t high);
  static bool block_contains(const Block& block, std::uint16_t low);
  static bool insert_into(Blocks& blocks, std::size_t offset);
  static bool erase_from(Blocks& blocks, std::size_t offset);
  static void to_bitmap(Block& block);
  static void to_array(Block& block);

  std::size_t size_ = 0;
  std::size_t single_ = 0;
  std::unique_ptr<Blocks> blocks_;
};

}  // namespace lanternfolio
