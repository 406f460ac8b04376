// TermDictionary: the keyword index's terms, each filed under a 32-bit term id its owner
// chooses. The texts lie back to back in one arena, each as a varint length and its bytes, an
// id's text found by its 8-byte offset;
// a hash set of ids, hashed and compared through the arena, finds the id of a text without
// building a string. The texts of erased ids stay in the arena until they outweigh the live
// ones; the arena is then rewritten from the live texts (ids and hashes do not change).
// Neither copied nor moved: the set's functors point at the arena. Not synchronised: mutators
// need exclusive access, const members may run concurrently.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "core/base/prefixed_text.h"

namespace lanternfolio {

class TermDictionary {
 public:
  static constexpr std::uint32_t kNoTerm = std::numeric_limits<std::uint32_t>::max();

  TermDictionary() = default;
  TermDictionary(const TermDictionary&) = delete;
  TermDictionary& operator=(const TermDictionary&) = delete;

  // The hash lookups use: absl's hash of the text as an absl::string_view, so a caller that
  // hashes tokens for a table of its own can pass the same hash to find.
  static std::size_t hash(std::string_view text) {
    return absl::Hash<absl::string_view>{}(absl::string_view(text.data(), text.size()));
  }

  // The id of `text`, kNoTerm when it is not held. `hash` must be hash(text).
  std::uint32_t find(std::string_view text) const { return find(text, hash(text)); }
  std::uint32_t find(std::string_view text, std::size_t hash) const {
    auto it = ids_.find(absl::string_view(text.data(), text.size()), hash);
    return it == ids_.end() ? kNoTerm : *it;
  }

  // The id of `text` (not empty); when it is not held, files it under `make_id()` first, an id
  // the dictionary does not use. The text is in the arena before the set sees the id, so an
  // allocation failure part way leaves every held id whole.
  template <typename MakeId>
  std::uint32_t find_or_insert(std::string_view text, MakeId&& make_id) {
    const std::size_t text_hash = hash(text);
    if (const std::uint32_t id = find(text, text_hash); id != kNoTerm) return id;
    const std::uint32_t id = make_id();
    place(id, text);
    ids_.insert(id);
    return id;
  }

  // Removes the id `id`, which must be held.
  void erase(std::uint32_t id);

  bool contains(std::uint32_t id) const { return id < offsets_.size() && offsets_[id] != kNoOffset; }
  // The text of a held id.
  std::string_view text(std::uint32_t id) const { return text_at(offsets_[id]); }
  std::size_t size() const { return ids_.size(); }
  // Calls f(id) for every held id, in no particular order.
  template <typename F>
  void for_each_id(F&& f) const {
    for (const std::uint32_t id : ids_) f(id);
  }

  // Room for `count` terms of `bytes` text bytes in all.
  void reserve(std::size_t count, std::size_t bytes);
  // Hands back the arena's unused capacity (after a load, whose total is not known upfront).
  void shrink_to_fit() { arena_.shrink_to_fit(); }
  // Allocator blocks held: the arena, the locations and the set's slots and control bytes.
  std::size_t heap_bytes() const;

 private:
  static constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();
  struct IdHash {
    using is_transparent = void;
    const TermDictionary* owner;
    std::size_t operator()(std::uint32_t id) const { return hash(owner->text(id)); }
    std::size_t operator()(absl::string_view text) const { return absl::Hash<absl::string_view>{}(text); }
  };
  struct IdEq {
    using is_transparent = void;
    const TermDictionary* owner;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(absl::string_view text, std::uint32_t id) const { return matches(text, id); }
    bool operator()(std::uint32_t id, absl::string_view text) const { return matches(text, id); }
    bool matches(absl::string_view text, std::uint32_t id) const {
      const std::string_view held = owner->text(id);
      return std::string_view(text.data(), text.size()) == held;
    }
  };
  using IdSet = absl::flat_hash_set<std::uint32_t, IdHash, IdEq>;

  // The text whose varint length starts at `offset`.
  std::string_view text_at(std::uint64_t offset) const { return read_prefixed_text(arena_.data() + offset); }
  // Appends `text` to the arena as the text of `id`.
  void place(std::uint32_t id, std::string_view text);
  // Rewrites the arena with only the live texts.
  void compact();

  std::vector<char> arena_;
  std::vector<std::uint64_t> offsets_;  // by id; kNoOffset for an id not held
  std::size_t dead_bytes_ = 0;          // arena bytes of erased ids
  IdSet ids_{0, IdHash{this}, IdEq{this}};
};

}  // namespace lanternfolio
