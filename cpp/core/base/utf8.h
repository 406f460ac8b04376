// The engine's one UTF-8 codec and ASCII case folding. Decoding accepts exactly the
// well-formed sequences (no overlongs, surrogates or values past U+10FFFF); a malformed byte
// decodes as U+FFFD covering that one byte, so any byte string can be walked. Validation
// describes the first fault with the messages the binary decoders report ("invalid utf-8
// sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}").
// Stateless; the hot functions are inline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lanternfolio {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// What a non-ASCII lead byte announces: the sequence width (0 if the byte cannot start one)
// and the range [lo, hi] the second byte must fall in (later bytes: 0x80 to 0xBF).
struct Utf8Lead {
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

inline constexpr Utf8Lead utf8_lead(unsigned char b0) {
  Utf8Lead lead;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    lead.width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    lead.width = 3;
    if (b0 == 0xE0) lead.lo = 0xA0;
    if (b0 == 0xED) lead.hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    lead.width = 4;
    if (b0 == 0xF0) lead.lo = 0x90;
    if (b0 == 0xF4) lead.hi = 0x8F;
  }
  return lead;
}

// The length (2 to 4) of the well-formed sequence that starts with the non-ASCII byte s[i]
// of s[0, n), or 0 if none does.
inline std::size_t utf8_sequence_length(const unsigned char* s, std::size_t i, std::size_t n) {
  const Utf8Lead lead = utf8_lead(s[i]);
  if (lead.width == 0 || n - i < lead.width) return 0;
  if (s[i + 1] < lead.lo || s[i + 1] > lead.hi) return 0;
  for (std::size_t k = 2; k < lead.width; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return lead.width;
}

// Decodes the code point that starts at byte `i` of `text` (i < text.size()) and sets
// `length` to the bytes it covers; a malformed sequence yields U+FFFD with length 1.
inline char32_t decode_utf8(std::string_view text, std::size_t i, std::size_t& length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b0 = s[i];
  length = 1;
  if (b0 < 0x80) return b0;
  const std::size_t width = utf8_sequence_length(s, i, text.size());
  if (width == 0) return kReplacementCharacter;
  length = width;
  if (width == 2) return static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F));
  if (width == 3) {
    return static_cast<char32_t>(((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
  }
  return static_cast<char32_t>(((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                               (s[i + 3] & 0x3F));
}

// Appends the UTF-8 form of a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-8 form of a sequence of scalar values.
std::string encode_utf8(std::u32string_view code_points);

// Returns nothing when `bytes` is valid UTF-8, otherwise the description of the first fault.
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

// A-Z mapped to a-z, every other byte unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

}  // namespace lanternfolio
