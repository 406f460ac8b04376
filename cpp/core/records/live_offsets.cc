/*
 * Holds a record's live offsets as a run (first_, count_) until an insert or erase would break it.
 * make_list then expands the run into a sorted list, and every list change ends in settle, which
 * folds the list back into a run when it is contiguous again. Copies duplicate the list.
 */
#include "core/records/live_offsets.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace lanternfolio {

LiveOffsets::LiveOffsets(const LiveOffsets& other)
    : first_(other.first_),
      count_(other.count_),
      list_(other.list_ ? std::make_unique<std::vector<std::uint64_t>>(*other.list_) : nullptr) {}

LiveOffsets& LiveOffsets::operator=(const LiveOffsets& other) {
  if (this != &other) *this = LiveOffsets(other);
  return *this;
}

void LiveOffsets::make_list() {
  auto list = std::make_unique<std::vector<std::uint64_t>>(count_);
  std::iota(list->begin(), list->end(), first_);
  list_ = std::move(list);
}

void LiveOffsets::settle() {
  count_ = list_->size();
  // A sorted list of distinct offsets is one run exactly when its span equals its size, e.g.
  // {4,5,6}: 6-4+1 = 3.
  if (count_ == 0 || list_->back() - list_->front() + 1 == count_) {
    first_ = count_ == 0 ? 0 : list_->front();
    list_.reset();
  }
}

void LiveOffsets::insert(std::uint64_t offset) {
  if (!list_) {
    if (count_ == 0) {
      first_ = offset;
      count_ = 1;
      return;
    }
    if (offset == first_ + count_) {
      ++count_;
      return;
    }
    // Already inside the run, e.g. first 10, count 3, offset 11, so nothing changes.
    if (offset >= first_ && offset - first_ < count_) return;
    make_list();
  }
  auto at = std::lower_bound(list_->begin(), list_->end(), offset);
  if (at == list_->end() || *at != offset) list_->insert(at, offset);
  settle();
}

bool LiveOffsets::erase(std::uint64_t offset) {
  if (!list_) {
    if (count_ == 0 || offset < first_ || offset - first_ >= count_) return false;
    if (offset == first_) {
      ++first_;
      --count_;
      return true;
    }
    // Dropping either end only shrinks the run; erasing inside it splits it, so a list is needed.
    if (offset - first_ == count_ - 1) {
      --count_;
      return true;
    }
    make_list();
  }
  auto at = std::lower_bound(list_->begin(), list_->end(), offset);
  if (at == list_->end() || *at != offset) return false;
  list_->erase(at);
  settle();
  return true;
}

std::vector<std::uint64_t> LiveOffsets::to_vector() const {
  if (list_) return *list_;
  std::vector<std::uint64_t> out(count_);
  std::iota(out.begin(), out.end(), first_);
  return out;
}

std::vector<std::uint64_t> LiveOffsets::take() {
  std::vector<std::uint64_t> out = list_ ? std::move(*list_) : to_vector();
  *this = LiveOffsets();
  return out;
}

std::size_t LiveOffsets::heap_bytes() const {
  if (!list_) return 0;
  auto block = [](std::size_t bytes) {
    // Models each allocation as its bytes plus 8, rounded up to a multiple of 16, with a 32-byte
    // minimum.
    return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
  };
  return block(sizeof(std::vector<std::uint64_t>)) + block(list_->capacity() * sizeof(std::uint64_t));
}

}  // namespace lanternfolio
