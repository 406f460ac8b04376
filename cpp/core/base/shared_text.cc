/*
 * Builds, copies and frees the heap blocks behind SharedText handles: the constructor lays out the
 * {count, length} header then the bytes in one malloc'd block, assignments adjust counts, and the
 * last release frees it.
 */
#include "core/base/shared_text.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

namespace lanternfolio {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > UINT32_MAX) throw std::bad_alloc();
  void* memory = std::malloc(sizeof(Block) + text.size());
  if (memory == nullptr) throw std::bad_alloc();
  // The header is placed at the block's start with one owner; the text bytes follow it directly.
  block_ = new (memory) Block{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(static_cast<char*>(memory) + sizeof(Block), text.data(), text.size());
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
  Block* const block = other.block_;  // read first: `other` may be this handle
  // Retaining before releasing keeps self-assignment from freeing the block it is about to keep.
  other.retain();
  release();
  block_ = block;
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  if (this != &other) {
    release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void SharedText::release() {
  // A previous count of 1 means this was the last handle, so it destroys and frees the block.
  if (block_ != nullptr && block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    std::free(block_);
  }
  block_ = nullptr;
}

std::size_t SharedText::block_bytes() const {
  if (block_ == nullptr) return 0;
  // glibc: the request plus an 8-byte header, in 16-byte steps, at least 32.
  const std::size_t request = sizeof(Block) + block_->size;
  // Example: an 11-byte text asks for 8 + 11 = 19 bytes; 19 + 8 + 15 = 42, rounded down to 32.
  const std::size_t bytes = (request + 8 + 15) & ~std::size_t{15};
  return bytes < 32 ? 32 : bytes;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

}  // namespace lanternfolio
