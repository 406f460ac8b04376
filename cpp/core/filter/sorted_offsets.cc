#include "core/filter/sorted_offsets.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace lanternfolio {

void normalize_offsets(OffsetList& offsets) {
  if (offsets.size() < 2) return;
  if (std::is_sorted(offsets.begin(), offsets.end(), std::less_equal<>())) return;  // strictly ascending
  const auto [smallest, largest] = std::minmax_element(offsets.begin(), offsets.end());
  const std::size_t base = *smallest / 64 * 64;
  const std::size_t words = (*largest - base) / 64 + 1;
  // A bitmap over the occupied span costs one pass plus a scan of its words; a sort costs
  // about log2(n) passes. Take the bitmap unless the span is far wider than the list.
  if (words / 4 <= offsets.size()) {
    std::vector<std::uint64_t> bits(words, 0);
    for (std::size_t offset : offsets) bits[(offset - base) / 64] |= std::uint64_t{1} << (offset % 64);
    offsets.clear();
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t word = bits[w];
      while (word != 0) {
        offsets.push_back(base + w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
        word &= word - 1;
      }
    }
    return;
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
}

OffsetList intersect_offsets(const OffsetList& a, const OffsetList& b) {
  const OffsetList& small = a.size() <= b.size() ? a : b;
  const OffsetList& large = a.size() <= b.size() ? b : a;
  OffsetList out;
  if (small.empty()) return out;
  out.reserve(small.size());
  if (large.size() / small.size() >= 16) {
    // Galloping: each member of the small list is searched in the remaining large list.
    auto cursor = large.begin();
    for (std::size_t offset : small) {
      std::size_t step = 1;
      auto probe = cursor;
      while (probe != large.end() && *probe < offset) {
        cursor = probe;
        probe = static_cast<std::size_t>(large.end() - probe) > step ? probe + static_cast<std::ptrdiff_t>(step)
                                                                      : large.end();
        step *= 2;
      }
      cursor = std::lower_bound(cursor, probe, offset);
      if (cursor == large.end()) break;
      if (*cursor == offset) out.push_back(offset);
    }
    return out;
  }
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

OffsetList subtract_offsets(const OffsetList& a, const OffsetList& b) {
  OffsetList out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

OffsetList unite_offsets(const OffsetList& a, const OffsetList& b) {
  OffsetList out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace lanternfolio
