#include "core/base/utf8.h"

#include <cstddef>
#include <cstdint>

#include "core/base/str_cat.h"

namespace lanternfolio {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return cat("invalid utf-8 sequence of 1 bytes from index ", i);
    }
    // Count the valid prefix of the sequence: the length of an invalid sequence is the
    // number of bytes that formed a valid prefix (1 to 3).
    std::size_t valid = 1;
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return cat("incomplete utf-8 byte sequence from index ", i);
      const std::uint8_t b = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return cat("invalid utf-8 sequence of ", valid, " bytes from index ", i);
      ++valid;
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace lanternfolio
