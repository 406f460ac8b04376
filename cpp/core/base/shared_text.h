// SharedText: an immutable byte string in one heap block ({reference count, length, bytes}),
// held through an 8-byte handle. Copies share the block, so the chunks of one record hold one
// copy of its id, and a chunk row copied (for compaction) does not copy its text. The empty
// string holds no block. Thread-safety as a shared_ptr to const data: handles to one block may
// be copied and destroyed on any threads at once (the count is atomic); one handle is a plain
// value. Texts of 4 GiB or more do not fit the length field: building one throws std::bad_alloc.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace lanternfolio {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string_view text);
  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept;
  SharedText& operator=(SharedText&& other) noexcept;
  // A new block holding `text` (not shared with anything).
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  SharedText& operator=(const std::string& text) { return *this = SharedText(text); }
  SharedText& operator=(const char* text) { return *this = SharedText(std::string_view(text)); }
  ~SharedText() { release(); }

  std::string_view view() const {
    return block_ == nullptr ? std::string_view() : std::string_view(bytes(), block_->size);
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const { return size() == 0; }
  const char* data() const { return view().data(); }
  // Whether both handles hold the same block (equal texts may still be separate blocks).
  bool shares_block_with(const SharedText& other) const { return block_ == other.block_; }
  // Bytes of the heap block as the allocator hands it out (0 for the empty string), however
  // many handles share it.
  std::size_t block_bytes() const;

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.view().compare(b.view()) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  struct Block {
    std::atomic<std::uint32_t> references;
    std::uint32_t size;
  };
  const char* bytes() const { return reinterpret_cast<const char*>(block_ + 1); }
  void retain() const {
    if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  Block* block_ = nullptr;
};

}  // namespace lanternfolio
