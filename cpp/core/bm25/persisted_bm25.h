// PersistedBm25Index: the canonical, ordered form of a keyword index (postings of active and
// deactivated chunks, chunk lengths, active set) and the bytes of its file payload ("VKBM",
// version 1, little-endian, no padding). Encoding and decoding are all-or-nothing; every
// failure is InvalidIndexFormat. A plain value; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace lanternfolio {

// The first four bytes of every keyword-state payload, and the message when they differ.
inline constexpr std::uint8_t kBm25FileMagic[4] = {'V', 'K', 'B', 'M'};
inline constexpr std::string_view kBm25FileMagicMismatch = "bm25 file has invalid magic";

struct PersistedBm25Index {
  // term -> (chunk id -> term frequency)
  std::map<std::string, std::map<std::uint64_t, std::size_t>> terms;
  // chunk id -> token count
  std::map<std::uint64_t, std::size_t> chunk_lengths;
  std::set<std::uint64_t> active_chunks;

  // Every active chunk has a length; terms are non-empty; postings have a non-zero frequency
  // and a chunk with a length. Reports the first failure in that order.
  Status validate() const;
  // Validates, then encodes; counts or values above u32 fail with "{} does not fit in u32".
  Result<std::vector<std::uint8_t>> to_payload_bytes() const;
  // Decodes a whole payload, then validates. Counts read from the bytes are loop bounds only.
  static Result<PersistedBm25Index> from_payload_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const PersistedBm25Index&, const PersistedBm25Index&) = default;
};

// The same state decoded into flat arrays, as a load needs it (no tree node per posting): terms
// ascending by their bytes, each with its postings ascending by chunk id; chunk lengths and
// active chunk ids ascending. Decoding keeps the tree form's semantics exactly: a repeated term,
// posting, length or active id in the bytes replaces the earlier one, and every failure (and its
// message) is the one PersistedBm25Index::from_payload_bytes reports for the same bytes.
struct FlatBm25State {
  struct Term {
    std::string text;
    std::size_t first_posting = 0;  // into `postings`
    std::size_t posting_count = 0;
  };
  struct Posting {
    std::uint64_t chunk_id = 0;
    std::uint32_t term_frequency = 0;
  };
  struct Length {
    std::uint64_t chunk_id = 0;
    std::uint32_t length = 0;
  };
  std::vector<Term> terms;
  std::vector<Posting> postings;
  std::vector<Length> chunk_lengths;
  std::vector<std::uint64_t> active_chunks;

  std::span<const Posting> postings_of(const Term& term) const {
    return std::span<const Posting>(postings).subspan(term.first_posting, term.posting_count);
  }
  // PersistedBm25Index::validate on the same state: same checks, order and messages.
  Status validate() const;
  // Decodes a whole payload, then validates.
  static Result<FlatBm25State> from_payload_bytes(std::span<const std::uint8_t> bytes);
  // The tree form of the same state (for tests and the differential fuzz target).
  PersistedBm25Index to_persisted() const;
};

// The chunk ids of a keyword payload that the chunk table must hold: those with a length and
// the active ones, each ascending.
struct Bm25ChunkIds {
  std::vector<std::uint64_t> with_length;
  std::vector<std::uint64_t> active;
};

// FlatBm25State::from_payload_bytes as a check (the same failures with the same messages) that
// keeps only the chunk ids. Bytes in canonical order (terms, postings, lengths and active ids
// strictly ascending: what every save writes) are checked in two passes over the payload without
// holding its postings; anything else is decoded flat.
Result<Bm25ChunkIds> check_bm25_payload(std::span<const std::uint8_t> bytes);

// Where the records of a keyword payload lie, found by the reads FlatBm25State::from_payload_bytes
// makes (the same failures with the same messages) without decoding a posting. `canonical` when
// the terms, the chunk lengths and the active ids are each strictly ascending; the order of the
// postings within a term is not looked at. Views into the bytes read.
struct Bm25PayloadLayout {
  std::span<const std::uint8_t> bytes;
  std::uint32_t term_count = 0;
  std::size_t term_bytes = 0;  // the terms' text bytes in all
  std::span<const std::uint8_t> length_records;  // 12 bytes each: chunk id (u64), length (u32)
  std::span<const std::uint8_t> active_records;  // 8 bytes each: chunk id (u64)
  bool canonical = true;

  static Result<Bm25PayloadLayout> read(std::span<const std::uint8_t> bytes);
  std::size_t length_count() const { return length_records.size() / 12; }
  std::size_t active_count() const { return active_records.size() / 8; }
  std::uint64_t length_chunk_id(std::size_t i) const;
  std::uint32_t length(std::size_t i) const;
  std::uint64_t active_chunk_id(std::size_t i) const;
};

// One term record of a payload: its text and its posting records, as they are in the bytes.
struct Bm25TermRecord {
  std::string_view text;
  std::span<const std::uint8_t> postings;  // 12 bytes each: chunk id (u64), term frequency (u32)

  std::size_t posting_count() const { return postings.size() / 12; }
  std::uint64_t chunk_id(std::size_t i) const;
  std::uint32_t term_frequency(std::size_t i) const;
};

// The term records of a payload whose layout was read, in file order: next() gives the
// following one; call it at most layout.term_count times.
class Bm25TermRecordReader {
 public:
  explicit Bm25TermRecordReader(const Bm25PayloadLayout& layout);
  Bm25TermRecord next();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_;
};

// `value` as u32, or InvalidIndexFormat "{label} does not fit in u32".
Result<std::uint32_t> checked_usize_to_u32(std::size_t value, std::string_view label);

}  // namespace lanternfolio
