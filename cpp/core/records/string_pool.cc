/*
 * Stores each distinct string once in a byte arena and uses its starting offset as its handle,
 * while the slot table files handles under the string's hash; intern and find compare candidates
 * by viewing their text back out of the arena.
 */
#include "core/records/string_pool.h"

#include <algorithm>
#include <new>

#include "absl/hash/hash.h"
#include "core/base/prefixed_text.h"

namespace lanternfolio {
namespace {

constexpr std::size_t kMaxArenaBytes = std::size_t{UINT32_MAX};

}  // namespace

std::size_t StringPool::hash(std::string_view text) { return absl::HashOf(text); }

std::string_view StringPool::view(std::uint32_t handle) const { return read_prefixed_text(bytes_.data() + handle); }

std::optional<std::uint32_t> StringPool::find(std::string_view text) const {
  const std::uint32_t* slot = table_.find(hash(text), [&](std::uint32_t h) { return view(h) == text; });
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

std::uint32_t StringPool::intern(std::string_view text) {
  const std::size_t h = hash(text);
  // Looking up first makes a repeated string return its existing handle instead of adding a second
  // copy.
  if (const std::uint32_t* slot = table_.find(h, [&](std::uint32_t v) { return view(v) == text; })) return *slot;
  const std::size_t needed = prefixed_text_bytes(text);
  // Handles are 32-bit offsets, so the arena may not pass UINT32_MAX bytes.
  if (bytes_.size() + needed > kMaxArenaBytes) throw std::bad_alloc();
  if (bytes_.size() + needed > bytes_.capacity()) {
    bytes_.reserve(std::min(kMaxArenaBytes, std::max(bytes_.size() + needed, bytes_.capacity() + bytes_.capacity() / 2)));
  }
  const auto handle = static_cast<std::uint32_t>(bytes_.size());
  append_prefixed_text(bytes_, text);
  // The table stores no hashes, so whenever slots move it rehashes each stored string read back
  // from the arena.
  table_.insert(h, handle, [&](std::uint32_t v) { return hash(view(v)); });
  return handle;
}

void StringPool::clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  table_.clear();
}

void StringPool::reserve(std::size_t count, std::size_t bytes) {
  bytes_.reserve(std::min(kMaxArenaBytes, bytes_.size() + bytes + count * 2));
  table_.reserve(table_.size() + count, [&](std::uint32_t v) { return hash(view(v)); });
}

}  // namespace lanternfolio
