// OffsetBitmap: a dense set of chunk offsets below a fixed universe, one bit per offset. The
// filter planner builds one per query and the search scans read it in ascending order, so a
// plan costs universe / 64 words whatever its size and a scan tests a bit per candidate
// instead of the chunk's metadata. Offsets at or above the universe are never members. A
// plain value; const operations are safe from several threads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lanternfolio {

class OffsetBitmap {
 public:
  OffsetBitmap() = default;
  // The empty set over [0, universe).
  explicit OffsetBitmap(std::size_t universe) : universe_(universe), words_((universe + 63) / 64, 0) {}

  std::size_t universe() const { return universe_; }
  std::size_t word_count() const { return words_.size(); }
  std::uint64_t* words() { return words_.data(); }
  const std::uint64_t* words() const { return words_.data(); }

  bool contains(std::size_t offset) const {
    return offset < universe_ && ((words_[offset >> 6] >> (offset & 63)) & 1) != 0;
  }
  // Requires offset < universe().
  void insert(std::size_t offset) { words_[offset >> 6] |= std::uint64_t{1} << (offset & 63); }
  void erase(std::size_t offset) {
    if (offset < universe_) words_[offset >> 6] &= ~(std::uint64_t{1} << (offset & 63));
  }

  // Both require the same universe.
  void intersect_with(const OffsetBitmap& other) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] &= other.words_[w];
  }
  void unite_with(const OffsetBitmap& other) {
    for (std::size_t w = 0; w < words_.size(); ++w) words_[w] |= other.words_[w];
  }

  std::size_t count() const {
    std::size_t total = 0;
    for (std::uint64_t word : words_) total += static_cast<std::size_t>(std::popcount(word));
    return total;
  }
  bool empty() const {
    for (std::uint64_t word : words_) {
      if (word != 0) return false;
    }
    return true;
  }

  // Calls visit(offset) for every member in ascending order until it returns false.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      std::uint64_t word = words_[w];
      while (word != 0) {
        if (!visit(w * 64 + static_cast<std::size_t>(std::countr_zero(word)))) return;
        word &= word - 1;
      }
    }
  }

  std::vector<std::size_t> to_vector() const {
    std::vector<std::size_t> out;
    out.reserve(count());
    for_each([&](std::size_t offset) {
      out.push_back(offset);
      return true;
    });
    return out;
  }

 private:
  std::size_t universe_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace lanternfolio
