// Word tokenizer for keyword search: default Unicode word segmentation (no tailoring, no
// dictionary), keeping only segments that hold a letter or number, each lower-cased in full
// (one character may become several; Final_Sigma applies within the segment). Pure-ASCII text
// takes a faster scanner with identical output. Stateless and thread-safe; invalid UTF-8 bytes
// are treated as single unassigned characters (never words), so any byte string is accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lanternfolio {

// Visitor for tokens; `token` points into a scratch buffer valid only during the call.
using TokenVisitor = void (*)(void* context, std::string_view token);

// Calls `visit` for each lower-cased word token of `text`, in text order, duplicates kept.
void for_each_token(std::string_view text, TokenVisitor visit, void* context);

template <typename F>
void for_each_token(std::string_view text, F&& visit) {
  for_each_token(
      text, [](void* ctx, std::string_view token) { (*static_cast<std::remove_reference_t<F>*>(ctx))(token); },
      static_cast<void*>(&visit));
}

// The lower-cased word tokens of `text` in order (no stop-word filtering).
std::vector<std::string> tokenize_words(std::string_view text);

// Byte offsets of every word boundary of `text`, including 0 and text.size() (none for "").
std::vector<std::size_t> word_boundaries(std::string_view text);

// Full lower-case mapping of `text` taken as one segment (Final_Sigma within it).
std::string lower_case(std::string_view text);

namespace detail {
// The two tokenizer paths, exposed so tests can check they agree on ASCII input.
void for_each_token_ascii(std::string_view text, TokenVisitor visit, void* context);
void for_each_token_unicode(std::string_view text, TokenVisitor visit, void* context);
}  // namespace detail

}  // namespace lanternfolio
