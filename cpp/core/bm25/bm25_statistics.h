// Bm25CollectionStatistics: the collection-wide numbers BM25 scores with. N (the active chunk
// count), the total token count of the active chunks and, per query term, the number of active
// chunks holding it. Deactivated chunks count in none of them, and no filter changes them. A
// search uses its own index's numbers unless the caller supplies these, which lets the parts of
// a collection split over several indexes score with the sums over all parts, so that every
// score equals the one a single index over the whole collection gives. Plain value; no
// threading rules of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternfolio {

struct Bm25CollectionStatistics {
  std::size_t active_count = 0;
  std::size_t total_active_length = 0;
  // (term, active document frequency), distinct terms in ascending byte order.
  std::vector<std::pair<std::string, std::size_t>> document_frequencies;

  // The listed frequency of `term`; 0 when it is not listed.
  std::size_t document_frequency(std::string_view term) const {
    auto it = std::lower_bound(document_frequencies.begin(), document_frequencies.end(), term,
                               [](const auto& entry, std::string_view t) { return std::string_view(entry.first) < t; });
    return it != document_frequencies.end() && it->first == term ? it->second : 0;
  }
};

}  // namespace lanternfolio
