// Ordering entries that arrive in any order as a map filled with them in turn would hold them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace lanternfolio {

// Sorts `entries` by their `first` member and, of entries with equal keys, keeps the last given
// (as inserting them in turn with insert_or_assign would). O(n log n) whatever the order;
// entries already strictly ascending are left as they are without sorting.
template <typename Entry>
void sort_keeping_last(std::vector<Entry>& entries) {
  auto less = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (std::adjacent_find(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return !(a.first < b.first); }) == entries.end()) {
    return;
  }
  std::stable_sort(entries.begin(), entries.end(), less);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

}  // namespace lanternfolio
