/*
 * Keeps the arena of length-prefixed texts in step with the per-id offsets. place appends a text
 * and records where it starts. erase counts the bytes a text leaves behind, and once those pass
 * 4096 and outweigh the live bytes, compact copies the live texts into a new arena in id order and
 * repoints each offset.
 */
#include "core/bm25/term_dictionary.h"

#include <algorithm>
#include <cstring>

#include "core/base/heap_block.h"

namespace lanternfolio {
namespace {
// The arena is rewritten only past this many dead bytes, so small dictionaries never are.
constexpr std::size_t kMinDeadBytes = 4096;
}  // namespace

void TermDictionary::place(std::uint32_t id, std::string_view text) {
  // An id past the end grows the table, and the gap fills with kNoOffset so those ids read as not
  // held.
  if (id >= offsets_.size()) offsets_.resize(std::size_t{id} + 1, kNoOffset);
  offsets_[id] = arena_.size();
  append_prefixed_text(arena_, text);
}

void TermDictionary::erase(std::uint32_t id) {
  // The id leaves the set while its offset is still valid, since the set hashes and compares ids
  // through text(id).
  ids_.erase(id);
  const std::string_view text = text_at(offsets_[id]);
  // The dead span runs from the offset to the text's end, so it counts the length prefix too: a
  // 5-byte text with a 1-byte prefix adds 6.
  dead_bytes_ += static_cast<std::size_t>(text.data() + text.size() - (arena_.data() + offsets_[id]));
  offsets_[id] = kNoOffset;
  // With 5000 dead bytes of 9000, 5000 > 4096 and 5000 > 4000, so the arena is rewritten.
  if (dead_bytes_ > kMinDeadBytes && dead_bytes_ > arena_.size() - dead_bytes_) compact();
}

void TermDictionary::compact() {
  std::vector<char> live;
  live.reserve(arena_.size() - dead_bytes_);
  for (std::uint64_t& offset : offsets_) {
    if (offset == kNoOffset) continue;
    const std::string_view text = text_at(offset);
    const char* const begin = arena_.data() + offset;
    const std::uint64_t moved = live.size();
    live.insert(live.end(), begin, text.data() + text.size());
    offset = moved;
  }
  arena_ = std::move(live);
  dead_bytes_ = 0;
}

void TermDictionary::reserve(std::size_t count, std::size_t bytes) {
  ids_.reserve(count);
  offsets_.reserve(count);
  // Counts one prefix byte per term.
  arena_.reserve(bytes + count);
}

std::size_t TermDictionary::heap_bytes() const {
  return heap_block(arena_.capacity()) + heap_block(offsets_.capacity() * sizeof(std::uint64_t)) +
         heap_block(ids_.capacity() * (sizeof(std::uint32_t) + 1));
}

}  // namespace lanternfolio
