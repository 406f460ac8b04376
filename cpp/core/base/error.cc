/*
 * Builds each kind's error from its factory and renders it as text. Every factory stores its kind
 * plus up to three payload strings, in the order in which `to_string` reads them as `a[0]`, `a[1]`
 * and `a[2]`. Slots a kind does not fill stay empty strings from the constructor's defaults.
 * `to_string` then picks the template by kind and splices those strings in with `cat`.
 */
#include "core/base/error.h"

#include "core/base/str_cat.h"

namespace lanternfolio {

using E = LanternFolioError;

E E::invalid_identifier(std::string_view identifier_type, std::string_view value, std::string_view reason) {
  return E(ErrorKind::kInvalidIdentifier, std::string(identifier_type), std::string(value), std::string(reason));
}
E E::invalid_record_value(std::string_view path, std::string_view reason) {
  return E(ErrorKind::kInvalidRecordValue, std::string(path), std::string(reason));
}
// Both sizes are turned into decimal text here, so `dimension_mismatch(768, 384)` stores "768" and
// "384", and the message reads "expected 768, got 384".
E E::dimension_mismatch(std::size_t expected, std::size_t got) {
  return E(ErrorKind::kDimensionMismatch, cat(expected), cat(got));
}
E E::missing_embedding(std::string_view detail) { return E(ErrorKind::kMissingEmbedding, std::string(detail)); }
E E::invalid_range_filter(std::string_view field) {
  return E(ErrorKind::kInvalidRangeFilter, std::string(field));
}
E E::unsupported_encoding(std::string_view encoding) {
  return E(ErrorKind::kUnsupportedEncoding, std::string(encoding));
}
E E::capability_unavailable(std::string_view capability) {
  return E(ErrorKind::kCapabilityUnavailable, std::string(capability));
}
E E::persistence(std::string_view operation, std::string_view path, std::string_view detail) {
  return E(ErrorKind::kPersistence, std::string(operation), std::string(path), std::string(detail));
}
E E::invalid_query_parameter(std::string_view parameter, std::string_view detail) {
  return E(ErrorKind::kInvalidQueryParameter, std::string(parameter), std::string(detail));
}
E E::invalid_index_format(std::string_view detail) {
  return E(ErrorKind::kInvalidIndexFormat, std::string(detail));
}
E E::corrupt_index(std::string_view file, std::string_view detail) {
  return E(ErrorKind::kCorruptIndex, std::string(file), std::string(detail));
}

// The document id and chunk position are folded into the first slot. That lets this factory and
// `invalid_query_embedding` share one template: ("doc", 2, 5) renders as "invalid embedding for
// document 'doc' chunk 2: element 5 is not a finite 32-bit float…".
E E::invalid_embedding(std::string_view document_id, std::size_t chunk_position, std::size_t element) {
  return E(ErrorKind::kInvalidEmbedding, cat("for document '", document_id, "' chunk ", chunk_position), cat(element));
}
E E::invalid_query_embedding(std::size_t element) {
  // Fills the same first slot with fixed text, so a query's error reads "invalid embedding of the
  // query: element 5 …".
  return E(ErrorKind::kInvalidEmbedding, "of the query", cat(element));
}

std::string E::to_string() const {
  // Each case reads only the slots its factory filled; the unused ones are empty and never appear.
  const auto& a = args_;
  switch (kind_) {
    case ErrorKind::kInvalidIdentifier:
      return cat("invalid ", a[0], " '", a[1], "': ", a[2]);
    case ErrorKind::kInvalidRecordValue:
      return cat("invalid canonical record value at '", a[0], "': ", a[1]);
    case ErrorKind::kDimensionMismatch:
      return cat("invalid vector dimension: expected ", a[0], ", got ", a[1],
                 "; use the same embedding model for indexing and queries");
    case ErrorKind::kMissingEmbedding:
      return cat("missing embedding: ", a[0]);
    case ErrorKind::kInvalidRangeFilter:
      return cat("invalid range filter for metadata field '", a[0], "'");
    case ErrorKind::kUnsupportedEncoding:
      return cat("unsupported vector encoding '", a[0], "'");
    case ErrorKind::kCapabilityUnavailable:
      // The capability name leads the sentence, so the payload becomes its subject.
      return cat(a[0], " retrieval state is unavailable; rebuild or reload the database from its canonical corpus");
    case ErrorKind::kPersistence:
      return cat("persistence ", a[0], " failed for '", a[1], "': ", a[2],
                 ". Check that the index path exists and is readable when loading, or that its parent "
                 "directory is writable when saving");
    case ErrorKind::kInvalidQueryParameter:
      return cat("invalid query parameter '", a[0], "': ", a[1]);
    case ErrorKind::kInvalidIndexFormat:
      return cat("invalid index format: ", a[0]);
    case ErrorKind::kCorruptIndex:
      return cat("corrupt index file '", a[0], "': ", a[1],
                 ". Restore the index from a known-good copy, or rebuild and replace the index directory");
    case ErrorKind::kInvalidEmbedding:
      return cat("invalid embedding ", a[0], ": element ", a[1],
                 " is not a finite 32-bit float; embeddings must not hold NaN, infinity or values beyond the "
                 "32-bit float range");
  }
  // Every one of the twelve enumerators returns inside the switch, so this line is reached only
  // when `kind_` holds a value outside them.
  return "unknown error";
}

}  // namespace lanternfolio
