// Set algebra over ascending, duplicate-free vectors of chunk offsets, as produced by the
// metadata filter index when it plans a filter. Each routine returns a new vector; the
// inputs are not changed unless taken by value. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <vector>

namespace lanternfolio {

using OffsetList = std::vector<std::size_t>;

// Sorts and removes duplicates; dense lists go through a bitmap, sparse ones through a sort.
void normalize_offsets(OffsetList& offsets);
// Members of both; gallops through the longer list when the sizes are far apart.
OffsetList intersect_offsets(const OffsetList& a, const OffsetList& b);
// Members of `a` that are not in `b`.
OffsetList subtract_offsets(const OffsetList& a, const OffsetList& b);
// Members of either.
OffsetList unite_offsets(const OffsetList& a, const OffsetList& b);

}  // namespace lanternfolio
