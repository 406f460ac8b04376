// StringPool: interned byte strings in one arena. Each distinct string is stored once, as a
// varint length and its bytes, and named by its 32-bit offset in the arena (a handle); a slot
// table finds the handle of a string. Handles stay valid until clear(); strings are never
// removed one by one (an owner that drops many rebuilds its pool). The arena grows by half of
// itself, not by doubling. Not synchronised: mutators need exclusive access, const members may
// run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/slot_table.h"

namespace lanternfolio {

class StringPool {
 public:
  // The handle of `text`, adding it if absent. Throws std::bad_alloc when the arena would
  // pass 4 GiB, where handles end.
  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::string_view view(std::uint32_t handle) const;

  std::size_t size() const { return table_.size(); }
  std::size_t heap_bytes() const { return bytes_.capacity() + table_.heap_bytes(); }
  void clear();
  // Room for `count` strings of `bytes` bytes in all, so building a pool of known contents
  // allocates once.
  void reserve(std::size_t count, std::size_t bytes);
  void shrink_to_fit() { bytes_.shrink_to_fit(); }

 private:
  static std::size_t hash(std::string_view text);
  std::vector<char> bytes_;
  SlotTable table_;
};

}  // namespace lanternfolio
