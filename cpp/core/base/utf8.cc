#include "core/base/utf8.h"

#include <cstdint>

#include "core/base/str_cat.h"

namespace lanternfolio {
namespace {

// The description of the malformed sequence that starts at s[i]: the length of an invalid
// sequence is the number of bytes that formed a valid prefix (1 to 3).
std::string describe_fault(const unsigned char* s, std::size_t i, std::size_t n) {
  const Utf8Lead lead = utf8_lead(s[i]);
  if (lead.width == 0) return cat("invalid utf-8 sequence of 1 bytes from index ", i);
  std::size_t valid = 1;
  for (std::size_t k = 1; k < lead.width; ++k) {
    if (i + k >= n) return cat("incomplete utf-8 byte sequence from index ", i);
    const unsigned char b = s[i + k];
    const unsigned char min = k == 1 ? lead.lo : 0x80;
    const unsigned char max = k == 1 ? lead.hi : 0xBF;
    if (b < min || b > max) break;
    ++valid;
  }
  return cat("invalid utf-8 sequence of ", valid, " bytes from index ", i);
}

}  // namespace

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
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
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = utf8_sequence_length(s, i, n);
    if (width == 0) return describe_fault(s, i, n);
    i += width;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace lanternfolio
