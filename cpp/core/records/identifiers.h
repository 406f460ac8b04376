// Identifier types of canonical records: RecordId, ChunkKey, CorpusId, RecordType, FieldName.
// Each wraps one immutable UTF-8 string and compares, orders and hashes by its bytes.
// `create` applies the type's rule (InvalidIdentifier on failure); `from_trusted` wraps text
// without checking it, for values decoded from saved or JSON data. Plain values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace lanternfolio {

inline constexpr std::size_t kMaxRecordIdBytes = 512;
inline constexpr std::size_t kMaxChunkKeyBytes = 512;
inline constexpr std::size_t kMaxCorpusIdBytes = 128;
inline constexpr std::string_view kIdentifierPatternReason = "must match [A-Za-z_][A-Za-z0-9_]{0,63}";

// Success if `text` matches [A-Za-z_][A-Za-z0-9_]{0,63}, else InvalidIdentifier(kind, text, ...).
Status validate_identifier(std::string_view kind, std::string_view text);
// Success if `text` has 1 to `maximum` bytes, else InvalidIdentifier(kind, text,
// "must contain 1-{maximum} UTF-8 bytes").
Status validate_byte_exact_id(std::string_view kind, std::string_view text, std::size_t maximum);

namespace detail {
struct RecordIdTraits {
  static constexpr std::string_view kKind = "RecordId";
  static Status check(std::string_view t) { return validate_byte_exact_id(kKind, t, kMaxRecordIdBytes); }
};
struct ChunkKeyTraits {
  static constexpr std::string_view kKind = "ChunkKey";
  static Status check(std::string_view t) { return validate_byte_exact_id(kKind, t, kMaxChunkKeyBytes); }
};
struct CorpusIdTraits {
  static constexpr std::string_view kKind = "CorpusId";
  static Status check(std::string_view t) { return validate_byte_exact_id(kKind, t, kMaxCorpusIdBytes); }
};
struct RecordTypeTraits {
  static constexpr std::string_view kKind = "RecordType";
  static Status check(std::string_view t) { return validate_identifier(kKind, t); }
};
struct FieldNameTraits {
  static constexpr std::string_view kKind = "FieldName";
  static Status check(std::string_view t) { return validate_identifier(kKind, t); }
};
}  // namespace detail

template <typename Traits>
class BasicIdentifier {
 public:
  static constexpr std::string_view kKind = Traits::kKind;

  BasicIdentifier() = default;
  static Result<BasicIdentifier> create(std::string text) {
    LF_TRY(Traits::check(text));
    return BasicIdentifier(std::move(text));
  }
  static BasicIdentifier from_trusted(std::string text) { return BasicIdentifier(std::move(text)); }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }

  friend bool operator==(const BasicIdentifier&, const BasicIdentifier&) = default;
  friend std::strong_ordering operator<=>(const BasicIdentifier& a, const BasicIdentifier& b) {
    return a.text_.compare(b.text_) <=> 0;
  }
  template <typename H>
  friend H AbslHashValue(H h, const BasicIdentifier& id) {
    return H::combine(std::move(h), id.text_);
  }

 private:
  explicit BasicIdentifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using RecordId = BasicIdentifier<detail::RecordIdTraits>;
using ChunkKey = BasicIdentifier<detail::ChunkKeyTraits>;
using CorpusId = BasicIdentifier<detail::CorpusIdTraits>;
using RecordType = BasicIdentifier<detail::RecordTypeTraits>;
using FieldName = BasicIdentifier<detail::FieldNameTraits>;

// Counter of the changes made to a corpus.
using GenerationId = std::uint64_t;

// The corpus id of an index created without one.
inline constexpr std::string_view kDefaultCorpusId = "default";

// External name of one chunk; ordered by record id, then chunk key; printed "record/key".
struct ChunkIdentity {
  RecordId record_id;
  ChunkKey chunk_key;
  std::string to_string() const;
  friend bool operator==(const ChunkIdentity&, const ChunkIdentity&) = default;
  friend auto operator<=>(const ChunkIdentity&, const ChunkIdentity&) = default;
};

}  // namespace lanternfolio
