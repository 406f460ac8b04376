// Texts kept back to back in one arena of bytes, each as its length (a varint: 7 bits a byte,
// low first, high bit set on every byte but the last) followed by its bytes. The arenas are
// the engine's own memory, never read from a file, so reading checks no bounds.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace lanternfolio {

// The bytes `text` takes in an arena, its length's included.
inline std::size_t prefixed_text_bytes(std::string_view text) {
  std::size_t n = 1;
  for (std::size_t length = text.size(); length >= 0x80; length >>= 7) ++n;
  return n + text.size();
}

// Appends `text` with its length in front.
inline void append_prefixed_text(std::vector<char>& arena, std::string_view text) {
  for (std::size_t length = text.size();; length >>= 7) {
    if (length < 0x80) {
      arena.push_back(static_cast<char>(length));
      break;
    }
    arena.push_back(static_cast<char>((length & 0x7f) | 0x80));
  }
  arena.insert(arena.end(), text.begin(), text.end());
}

// The text whose length starts at `at`.
inline std::string_view read_prefixed_text(const char* at) {
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return std::string_view(at, length);
}

}  // namespace lanternfolio
