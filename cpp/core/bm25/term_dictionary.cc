#include "core/bm25/term_dictionary.h"

#include <algorithm>
#include <cstring>

namespace lanternfolio {
namespace {
// The arena is rewritten only past this many dead bytes, so small dictionaries never are.
constexpr std::size_t kMinDeadBytes = 4096;

std::size_t heap_block(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}
}  // namespace

void TermDictionary::place(std::uint32_t id, std::string_view text) {
  if (id >= locations_.size()) locations_.resize(std::size_t{id} + 1);
  locations_[id] = Location{arena_.size(), static_cast<std::uint32_t>(text.size())};
  arena_.insert(arena_.end(), text.begin(), text.end());
}

void TermDictionary::erase(std::uint32_t id) {
  ids_.erase(id);
  dead_bytes_ += locations_[id].length;
  locations_[id] = Location{};
  if (dead_bytes_ > kMinDeadBytes && dead_bytes_ > arena_.size() - dead_bytes_) compact();
}

void TermDictionary::compact() {
  std::vector<char> live;
  live.reserve(arena_.size() - dead_bytes_);
  for (Location& at : locations_) {
    if (at.length == 0) continue;
    const std::uint64_t offset = live.size();
    live.insert(live.end(), arena_.begin() + static_cast<std::ptrdiff_t>(at.offset),
                arena_.begin() + static_cast<std::ptrdiff_t>(at.offset + at.length));
    at.offset = offset;
  }
  arena_ = std::move(live);
  dead_bytes_ = 0;
}

void TermDictionary::reserve(std::size_t count, std::size_t bytes) {
  ids_.reserve(count);
  locations_.reserve(count);
  arena_.reserve(bytes);
}

std::size_t TermDictionary::heap_bytes() const {
  return heap_block(arena_.capacity()) + heap_block(locations_.capacity() * sizeof(Location)) +
         heap_block(ids_.capacity() * (sizeof(std::uint32_t) + 1));
}

}  // namespace lanternfolio
