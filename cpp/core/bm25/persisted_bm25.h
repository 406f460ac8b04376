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

// `value` as u32, or InvalidIndexFormat "{label} does not fit in u32".
Result<std::uint32_t> checked_usize_to_u32(std::size_t value, std::string_view label);

}  // namespace lanternfolio
