// The heap a structure holds, as its memory usage reports count it.
#pragma once

#include <algorithm>
#include <cstddef>

namespace lanternfolio {

// The size of the allocator block that holds `bytes` (glibc: 8 bytes of header, 16-byte
// granules, 32 at least); 0 for nothing.
inline std::size_t heap_block(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

}  // namespace lanternfolio
