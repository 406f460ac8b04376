// LanternFolioError: the one error type of the engine. A tagged value of twelve kinds; each
// kind owns its payload and renders one fixed message template. Built only through the
// factory of its kind. Fallible engine functions return Result<T> / Status (must-use
// std::expected, see result.h).
// Immutable after construction; safe to copy between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace lanternfolio {

// Declared in this order; the binding maps each kind to a Python exception class.
enum class ErrorKind {
  kInvalidIdentifier,
  kInvalidRecordValue,
  kDimensionMismatch,
  kMissingEmbedding,
  kInvalidRangeFilter,
  kUnsupportedEncoding,
  kCapabilityUnavailable,
  kPersistence,
  kInvalidQueryParameter,
  kInvalidIndexFormat,
  kCorruptIndex,
  kInvalidEmbedding,
};

class [[nodiscard]] LanternFolioError {
 public:
  static LanternFolioError invalid_identifier(std::string_view identifier_type, std::string_view value,
                                              std::string_view reason);
  static LanternFolioError invalid_record_value(std::string_view path, std::string_view reason);
  static LanternFolioError dimension_mismatch(std::size_t expected, std::size_t got);
  static LanternFolioError missing_embedding(std::string_view detail);
  static LanternFolioError invalid_range_filter(std::string_view field);
  static LanternFolioError unsupported_encoding(std::string_view encoding);
  static LanternFolioError capability_unavailable(std::string_view capability);
  static LanternFolioError persistence(std::string_view operation, std::string_view path,
                                       std::string_view detail);
  static LanternFolioError invalid_query_parameter(std::string_view parameter, std::string_view detail);
  static LanternFolioError invalid_index_format(std::string_view detail);
  static LanternFolioError corrupt_index(std::string_view file, std::string_view detail);
  // An embedding element that is NaN or infinite as a 32-bit float (a finite double beyond the
  // float range included): in chunk `chunk_position` (from 0, input order) of a document, or in
  // a query.
  static LanternFolioError invalid_embedding(std::string_view document_id, std::size_t chunk_position,
                                             std::size_t element);
  static LanternFolioError invalid_query_embedding(std::size_t element);

  ErrorKind kind() const { return kind_; }
  // The payload texts in placeholder order (numbers rendered in decimal).
  const std::string& arg(std::size_t i) const { return args_[i]; }
  // The filled message template. Never fails.
  std::string to_string() const;

  friend bool operator==(const LanternFolioError&, const LanternFolioError&) = default;

 private:
  LanternFolioError(ErrorKind kind, std::string a0, std::string a1 = {}, std::string a2 = {})
      : kind_(kind), args_{std::move(a0), std::move(a1), std::move(a2)} {}

  ErrorKind kind_;
  std::string args_[3];
};

template <typename T>
using Result = Expected<T, LanternFolioError>;
using Status = Expected<void, LanternFolioError>;

inline std::unexpected<LanternFolioError> fail(LanternFolioError error) {
  return std::unexpected<LanternFolioError>(std::move(error));
}

// Shorthand for the most common kind: malformed or inconsistent saved data.
inline std::unexpected<LanternFolioError> fail_format(std::string_view detail) {
  return fail(LanternFolioError::invalid_index_format(detail));
}

}  // namespace lanternfolio
