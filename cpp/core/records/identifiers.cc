/*
 * Implements the two identifier rules, each reporting InvalidIdentifier: a pattern check (a letter
 * or underscore, then letters, digits or underscores, 64 bytes at most) and a 1-to-maximum
 * byte-length check. It also prints a chunk identity as record/key.
 */
#include "core/records/identifiers.h"

#include "core/base/str_cat.h"

namespace lanternfolio {

Status validate_identifier(std::string_view kind, std::string_view text) {
  auto fails = [&] { return fail(LanternFolioError::invalid_identifier(kind, text, kIdentifierPatternReason)); };
  // The empty check also guards the text[0] read below.
  if (text.empty() || text.size() > 64) return fails();
  auto is_alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!is_alpha(text[0])) return fails();
  for (char c : text.substr(1)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9')) return fails();
  }
  return {};
}

Status validate_byte_exact_id(std::string_view kind, std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum) {
    return fail(LanternFolioError::invalid_identifier(kind, text, cat("must contain 1-", maximum, " UTF-8 bytes")));
  }
  return {};
}

std::string ChunkIdentity::to_string() const { return cat(record_id.str(), "/", chunk_key.str()); }

}  // namespace lanternfolio
