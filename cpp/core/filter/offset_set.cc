/*
 * Implements the two-level offset set. Insert and erase send an offset to the block named by its
 * high 16 bits, then to that block's sorted array or 1,024-word bitmap by its low 16 bits, and
 * convert between the two forms at the kArrayMax and kArrayMin thresholds. A set begins inline in
 * `single_`. Its second distinct member moves both members into a heap `Blocks` vector, which is
 * freed again once `size_` falls back to zero. Every bulk routine walks the blocks in ascending
 * `high`, so listing, difference and the bitmap algebra produce or touch members in ascending
 * order, and whole words are copied wherever a block is dense.
 */
#include "core/filter/offset_set.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lanternfolio {

// A `unique_ptr` cannot be copied, so a dense block's bitmap is reallocated and its `kWords` words
// are copied, giving each copy its own storage. The sorted array copies itself.
OffsetSet::Block::Block(const Block& other) : high(other.high), count(other.count), array(other.array) {
  if (other.bits) {
    bits = std::make_unique<std::uint64_t[]>(kWords);
    std::memcpy(bits.get(), other.bits.get(), kWords * sizeof(std::uint64_t));
  }
}

OffsetSet::Block& OffsetSet::Block::operator=(const Block& other) {
  // Builds a full temporary copy, then move-assigns it. The self check skips that copy when a
  // block is assigned to itself.
  if (this != &other) *this = Block(other);
  return *this;
}

// Deep-copies the `Blocks` vector, which runs Block's copy constructor for every block. An inline
// set only carries `size_` and `single_`.
OffsetSet::OffsetSet(const OffsetSet& other)
    : size_(other.size_),
      single_(other.single_),
      blocks_(other.blocks_ ? std::make_unique<Blocks>(*other.blocks_) : nullptr) {}

OffsetSet& OffsetSet::operator=(const OffsetSet& other) {
  if (this != &other) *this = OffsetSet(other);
  return *this;
}

std::size_t OffsetSet::find_block(const Blocks& blocks, std::size_t high) {
  // Offsets mostly arrive and leave near the end, so the last block is tried first.
  if (!blocks.empty() && blocks.back().high == high) return blocks.size() - 1;
  // The binary search is valid because blocks stay sorted by `high` and no `high` appears twice.
  auto it = std::lower_bound(blocks.begin(), blocks.end(), high,
                             [](const Block& block, std::size_t h) { return block.high < h; });
  if (it == blocks.end() || it->high != high) return blocks.size();
  return static_cast<std::size_t>(it - blocks.begin());
}

// Turns a sparse block dense without changing `count`. `shrink_to_fit` releases the array's
// capacity, which `heap_bytes` would otherwise keep counting next to the bitmap.
void OffsetSet::to_bitmap(Block& block) {
  block.bits = std::make_unique<std::uint64_t[]>(kWords);  // zeroed
  for (std::uint16_t low : block.array) block.bits[low >> 6] |= std::uint64_t{1} << (low & 63);
  block.array.clear();
  block.array.shrink_to_fit();
}

// Scans the words low to high and each word from its lowest bit, so the lows come out ascending
// and the array is sorted again. `count` is already decremented by `erase_from`, so `reserve` fits
// the result exactly.
void OffsetSet::to_array(Block& block) {
  block.array.clear();
  block.array.reserve(block.count);
  for (std::size_t w = 0; w < kWords; ++w) {
    std::uint64_t word = block.bits[w];
    while (word != 0) {
      block.array.push_back(static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
      word &= word - 1;
    }
  }
  block.bits.reset();
}

// While `blocks_` is null the set is inline. The first offset goes into `single_`. A second
// distinct offset allocates `Blocks` and first moves `single_` into them, and the `++size_` below
// then counts both. Example: inserting 5 and then 70,000 leaves block high 0 holding {5}, block
// high 1 holding {4,464}, and `size_` 2.
bool OffsetSet::insert(std::size_t offset) {
  if (!blocks_) {
    if (size_ == 0) {
      single_ = offset;
      size_ = 1;
      return true;
    }
    if (single_ == offset) return false;
    blocks_ = std::make_unique<Blocks>();
    insert_into(*blocks_, single_);
  }
  if (!insert_into(*blocks_, offset)) return false;
  ++size_;
  return true;
}

bool OffsetSet::insert_into(Blocks& blocks, std::size_t offset) {
  const std::size_t high = offset >> kLowBits;
  const auto low = static_cast<std::uint16_t>(offset & (kBlockSpan - 1));
  Block* block;
  // An offset in a block higher than every existing one (the usual append) is added at the back
  // with no search. Otherwise `lower_bound` finds its block or the place where a new block keeps
  // `high` sorted.
  if (blocks.empty() || blocks.back().high < high) {
    block = &blocks.emplace_back();
    block->high = high;
  } else {
    auto it = std::lower_bound(blocks.begin(), blocks.end(), high,
                               [](const Block& b, std::size_t h) { return b.high < h; });
    if (it == blocks.end() || it->high != high) {
      // `emplace` may reallocate the vector, so the block is taken from the iterator it returns.
      it = blocks.emplace(it);
      it->high = high;
    }
    block = &*it;
  }
  if (block->bits) {
    std::uint64_t& word = block->bits[low >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (low & 63);
    if (word & mask) return false;
    word |= mask;
  } else if (block->array.empty() || block->array.back() < low) {
    block->array.push_back(low);
  } else {
    auto it = std::lower_bound(block->array.begin(), block->array.end(), low);
    if (*it == low) return false;
    block->array.insert(it, low);
  }
  ++block->count;
  // The check runs after the insert, so a block turns dense at its 4,097th member, the first count
  // above kArrayMax.
  if (!block->bits && block->count > kArrayMax) to_bitmap(*block);
  return true;
}

// An inline set matches only `single_`. With blocks, reaching zero members frees the vector, so an
// emptied set is inline again and `heap_bytes` reports 0.
bool OffsetSet::erase(std::size_t offset) {
  if (!blocks_) {
    if (size_ == 0 || single_ != offset) return false;
    size_ = 0;
    return true;
  }
  if (!erase_from(*blocks_, offset)) return false;
  if (--size_ == 0) blocks_.reset();
  return true;
}

bool OffsetSet::erase_from(Blocks& blocks, std::size_t offset) {
  const std::size_t index = find_block(blocks, offset >> kLowBits);
  if (index == blocks.size()) return false;
  Block& block = blocks[index];
  const auto low = static_cast<std::uint16_t>(offset & (kBlockSpan - 1));
  if (block.bits) {
    std::uint64_t& word = block.bits[low >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (low & 63);
    if (!(word & mask)) return false;
    word &= ~mask;
  } else {
    auto it = std::lower_bound(block.array.begin(), block.array.end(), low);
    if (it == block.array.end() || *it != low) return false;
    block.array.erase(it);
  }
  --block.count;
  // Dropping an emptied block keeps the rule that no block is empty. `blocks_front` and
  // `blocks_back` rely on that rule to find a set bit in a dense block.
  if (block.count == 0) {
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index));
  } else if (block.bits && block.count <= kArrayMin) {
    to_array(block);
  }
  return true;
}

bool OffsetSet::block_contains(const Block& block, std::uint16_t low) {
  if (block.bits) return (block.bits[low >> 6] >> (low & 63)) & 1;
  return std::binary_search(block.array.begin(), block.array.end(), low);
}

bool OffsetSet::contains(std::size_t offset) const {
  // `size_` is checked as well because `single_` keeps its old value after the last member is
  // erased.
  if (!blocks_) return size_ == 1 && single_ == offset;
  const std::size_t index = find_block(*blocks_, offset >> kLowBits);
  if (index == blocks_->size()) return false;
  return block_contains((*blocks_)[index], static_cast<std::uint16_t>(offset & (kBlockSpan - 1)));
}

// Walks the blocks of both sets as a merge on `high`. `j` only moves forward, so each block of
// `other` is reached once over the whole loop. Two dense blocks subtract word by word. A dense
// block against a sparse one tests each member by binary search. A sparse block tests each low. A
// block with no counterpart in `other` is copied whole.
void OffsetSet::append_difference_to(const OffsetSet& other, std::vector<std::size_t>& out) const {
  if (!blocks_ || !other.blocks_) {
    // A set of at most one member on either side: filter member by member.
    const std::size_t start = out.size();
    append_to(out);
    if (!other.empty()) {
      // Only the members just appended, from `start` on, are filtered; whatever `out` held before
      // is kept.
      out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                               [&](std::size_t offset) { return other.contains(offset); }),
                out.end());
    }
    return;
  }
  const Blocks& others = *other.blocks_;
  std::size_t j = 0;
  for (const Block& block : *blocks_) {
    const std::size_t base = block.high << kLowBits;
    while (j < others.size() && others[j].high < block.high) ++j;
    const Block* against = j < others.size() && others[j].high == block.high ? &others[j] : nullptr;
    if (block.bits && against != nullptr && against->bits) {
      for (std::size_t w = 0; w < kWords; ++w) {
        std::uint64_t word = block.bits[w] & ~against->bits[w];
        while (word != 0) {
          out.push_back(base + w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
          word &= word - 1;
        }
      }
    } else if (block.bits) {
      for (std::size_t w = 0; w < kWords; ++w) {
        std::uint64_t word = block.bits[w];
        while (word != 0) {
          const auto low = static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
          if (against == nullptr || !block_contains(*against, low)) out.push_back(base + low);
          word &= word - 1;
        }
      }
    } else {
      for (std::uint16_t low : block.array) {
        if (against == nullptr || !block_contains(*against, low)) out.push_back(base + low);
      }
    }
  }
}

// Grows `out` once by `size_` and writes through a raw cursor. This needs `size_` to equal the
// number of members stored in the blocks.
void OffsetSet::append_blocks_to(std::vector<std::size_t>& out) const {
  const std::size_t start = out.size();
  out.resize(start + size_);
  std::size_t* cursor = out.data() + start;
  for (const Block& block : *blocks_) {
    const std::size_t base = block.high << kLowBits;
    if (block.bits) {
      for (std::size_t w = 0; w < kWords; ++w) {
        std::uint64_t word = block.bits[w];
        while (word != 0) {
          *cursor++ = base + w * 64 + static_cast<std::size_t>(std::countr_zero(word));
          word &= word - 1;
        }
      }
    } else {
      for (std::uint16_t low : block.array) *cursor++ = base + low;
    }
  }
}

// Members at or above the bitmap's universe are skipped. Blocks ascend, so once a dense block
// starts past the last word, every later block does too, and the loop stops. Example: universe
// 70,000 has 1,094 words. Dense block high 1 starts at word 1,024, and `n` limits the OR to 70
// words.
void OffsetSet::unite_into(OffsetBitmap& bits) const {
  if (!blocks_) {
    if (size_ == 1 && single_ < bits.universe()) bits.insert(single_);
    return;
  }
  std::uint64_t* words = bits.words();
  for (const Block& block : *blocks_) {
    const std::size_t base = block.high << kLowBits;
    if (block.bits) {
      const std::size_t first = base / 64;
      if (first >= bits.word_count()) break;
      const std::size_t n = std::min(kWords, bits.word_count() - first);
      for (std::size_t w = 0; w < n; ++w) words[first + w] |= block.bits[w];
    } else {
      for (std::uint16_t low : block.array) {
        if (base + low < bits.universe()) bits.insert(base + low);
      }
    }
  }
}

// The bounds check in `clear` and the word limit `n` keep every write inside the bitmap, even when
// the set holds offsets beyond its universe.
void OffsetSet::subtract_from(OffsetBitmap& bits) const {
  std::uint64_t* words = bits.words();
  auto clear = [&](std::size_t offset) {
    if (offset < bits.universe()) words[offset >> 6] &= ~(std::uint64_t{1} << (offset & 63));
  };
  if (!blocks_) {
    if (size_ == 1) clear(single_);
    return;
  }
  for (const Block& block : *blocks_) {
    const std::size_t base = block.high << kLowBits;
    if (block.bits) {
      const std::size_t first = base / 64;
      if (first >= bits.word_count()) break;
      const std::size_t n = std::min(kWords, bits.word_count() - first);
      for (std::size_t w = 0; w < n; ++w) words[first + w] &= ~block.bits[w];
    } else {
      for (std::uint16_t low : block.array) clear(base + low);
    }
  }
}

// An inline set tests its member before the wipe, since the wipe clears it. With blocks, `next`
// trails the covered words: each fill zeroes the gap before the current block, and the final fill
// zeroes everything after the last block. A sparse block is expanded into the reused `mask` so
// that both forms narrow word by word.
void OffsetSet::intersect_into(OffsetBitmap& bits) const {
  std::uint64_t* words = bits.words();
  const std::size_t word_count = bits.word_count();
  if (!blocks_) {
    const bool keep = size_ == 1 && bits.contains(single_);
    std::fill(words, words + word_count, std::uint64_t{0});
    if (keep) bits.insert(single_);
    return;
  }
  std::size_t next = 0;  // first word not yet narrowed
  std::vector<std::uint64_t> mask;
  for (const Block& block : *blocks_) {
    const std::size_t first = (block.high << kLowBits) / 64;
    if (first >= word_count) break;
    std::fill(words + next, words + first, std::uint64_t{0});
    const std::size_t n = std::min(kWords, word_count - first);
    if (block.bits) {
      for (std::size_t w = 0; w < n; ++w) words[first + w] &= block.bits[w];
    } else {
      mask.assign(kWords, 0);
      for (std::uint16_t low : block.array) mask[low >> 6] |= std::uint64_t{1} << (low & 63);
      for (std::size_t w = 0; w < n; ++w) words[first + w] &= mask[w];
    }
    next = first + n;
  }
  std::fill(words + std::min(next, word_count), words + word_count, std::uint64_t{0});
}

std::vector<std::size_t> OffsetSet::to_vector() const {
  std::vector<std::size_t> out;
  append_to(out);
  return out;
}

// The first block is never empty, so the scan of a dense block stops at a non-zero word. The
// smallest member is that word's lowest set bit.
std::size_t OffsetSet::blocks_front() const {
  const Block& block = blocks_->front();
  const std::size_t base = block.high << kLowBits;
  if (!block.bits) return base + block.array.front();
  std::size_t w = 0;
  while (block.bits[w] == 0) ++w;
  return base + w * 64 + static_cast<std::size_t>(std::countr_zero(block.bits[w]));
}

std::size_t OffsetSet::blocks_back() const {
  const Block& block = blocks_->back();
  const std::size_t base = block.high << kLowBits;
  if (!block.bits) return base + block.array.back();
  // The largest member is the highest set bit of the last non-zero word, which is 63 minus its
  // leading zeros. Example: word 0b1000 at w 2 gives 2·64 + 3 = 131 above `base`.
  std::size_t w = kWords - 1;
  while (block.bits[w] == 0) --w;
  return base + w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(block.bits[w]));
}

// Counts vector capacities rather than sizes, plus one full bitmap per dense block. The inline
// form holds nothing on the heap.
std::size_t OffsetSet::heap_bytes() const {
  if (!blocks_) return 0;
  std::size_t bytes = sizeof(Blocks) + blocks_->capacity() * sizeof(Block);
  for (const Block& block : *blocks_) {
    if (block.bits) bytes += kWords * sizeof(std::uint64_t);
    bytes += block.array.capacity() * sizeof(std::uint16_t);
  }
  return bytes;
}

}  // namespace lanternfolio
