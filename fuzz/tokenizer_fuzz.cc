// Fuzz target: the tokenizer on arbitrary bytes. Checks that it never fails, that every token is
// non-empty valid UTF-8, that the ASCII fast path agrees with the general path on ASCII input,
// and that word boundaries are increasing and span the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text/tokenizer.h"

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}
std::vector<std::string> run(void (*path)(std::string_view, lanternfolio::TokenVisitor, void*), std::string_view t) {
  std::vector<std::string> out;
  path(t, [](void* ctx, std::string_view tok) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(tok); }, &out);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = lanternfolio::tokenize_words(text);
  for (const auto& token : tokens)
    if (token.empty() || !valid_utf8(token)) std::abort();
  auto bounds = lanternfolio::word_boundaries(text);
  if (size > 0 && (bounds.empty() || bounds.front() != 0 || bounds.back() != size)) std::abort();
  for (std::size_t i = 1; i < bounds.size(); ++i)
    if (bounds[i] <= bounds[i - 1]) std::abort();
  std::string ascii;
  for (std::uint8_t byte : text) ascii.push_back(static_cast<char>(byte & 0x7F));
  if (run(lanternfolio::detail::for_each_token_ascii, ascii) != run(lanternfolio::detail::for_each_token_unicode, ascii))
    std::abort();
  return 0;
}
