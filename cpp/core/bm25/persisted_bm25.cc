#include "core/bm25/persisted_bm25.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/byte_io.h"
#include "core/base/str_cat.h"
#include "core/base/utf8.h"

namespace lanternfolio {
namespace {

constexpr const std::uint8_t (&kMagic)[4] = kBm25FileMagic;
constexpr std::uint32_t kVersion = 1;
constexpr ByteFormatMessages kMessages{"bm25 file ended unexpectedly", "bm25 reader offset overflow"};

}  // namespace

Result<std::uint32_t> checked_usize_to_u32(std::size_t value, std::string_view label) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return fail_format(cat(label, " does not fit in u32"));
  return static_cast<std::uint32_t>(value);
}

// Membership in the set of chunk ids that have a stored length: a bitmap when the ids are
// dense enough (bounded by the number of lengths, never by a hostile id), else binary search
// over the sorted ids. Either is far cheaper than a tree lookup per posting.
class LengthKeys {
 public:
  explicit LengthKeys(const std::map<std::uint64_t, std::size_t>& lengths) {
    ids_.reserve(lengths.size());
    for (const auto& entry : lengths) ids_.push_back(entry.first);
    if (!ids_.empty() && ids_.back() < 8 * ids_.size() + 4096) {
      bits_.assign(ids_.back() / 64 + 1, 0);
      for (std::uint64_t id : ids_) bits_[id / 64] |= std::uint64_t{1} << (id % 64);
    }
  }
  bool contains(std::uint64_t id) const {
    if (!bits_.empty()) return id / 64 < bits_.size() && (bits_[id / 64] >> (id % 64) & 1) != 0;
    return std::binary_search(ids_.begin(), ids_.end(), id);
  }

 private:
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint64_t> bits_;
};

Status PersistedBm25Index::validate() const {
  const LengthKeys has_length(chunk_lengths);
  for (std::uint64_t chunk_id : active_chunks) {
    if (!has_length.contains(chunk_id)) {
      return fail_format(cat("bm25 active chunk ", chunk_id, " has no stored chunk length"));
    }
  }
  for (const auto& [term, postings] : terms) {
    if (term.empty()) return fail_format("bm25 term cannot be empty");
    for (const auto& [chunk_id, frequency] : postings) {
      if (frequency == 0) return fail_format(cat("bm25 term '", term, "' has zero frequency for chunk ", chunk_id));
      if (!has_length.contains(chunk_id)) {
        return fail_format(cat("bm25 term '", term, "' references missing chunk ", chunk_id));
      }
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> PersistedBm25Index::to_payload_bytes() const {
  LF_TRY(validate());
  ByteWriter out;
  out.write_bytes(std::span<const std::uint8_t>(kMagic));
  out.write_u32(kVersion);
  LF_ASSIGN_OR_RETURN(std::uint32_t term_count, checked_usize_to_u32(terms.size(), "bm25 term count"));
  out.write_u32(term_count);
  for (const auto& [term, postings] : terms) {
    LF_ASSIGN_OR_RETURN(std::uint32_t length, checked_usize_to_u32(term.size(), "bm25 string length"));
    out.write_u32(length);
    out.write_bytes(std::string_view(term));
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, checked_usize_to_u32(postings.size(), "bm25 posting count"));
    out.write_u32(posting_count);
    for (const auto& [chunk_id, frequency] : postings) {
      out.write_u64(chunk_id);
      LF_ASSIGN_OR_RETURN(std::uint32_t tf, checked_usize_to_u32(frequency, "bm25 term frequency"));
      out.write_u32(tf);
    }
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t length_count, checked_usize_to_u32(chunk_lengths.size(), "bm25 chunk length count"));
  out.write_u32(length_count);
  for (const auto& [chunk_id, length] : chunk_lengths) {
    out.write_u64(chunk_id);
    LF_ASSIGN_OR_RETURN(std::uint32_t narrowed, checked_usize_to_u32(length, "bm25 chunk length"));
    out.write_u32(narrowed);
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t active_count, checked_usize_to_u32(active_chunks.size(), "bm25 active chunk count"));
  out.write_u32(active_count);
  for (std::uint64_t chunk_id : active_chunks) out.write_u64(chunk_id);
  return out.take();
}

Result<PersistedBm25Index> PersistedBm25Index::from_payload_bytes(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes, kMessages);
  LF_ASSIGN_OR_RETURN(auto magic, reader.read_exact(4));
  if (!std::equal(magic.begin(), magic.end(), kMagic)) return fail_format(kBm25FileMagicMismatch);
  LF_ASSIGN_OR_RETURN(std::uint32_t version, reader.read_u32());
  if (version != kVersion) return fail_format(cat("unsupported bm25 file version ", version));

  PersistedBm25Index out;
  LF_ASSIGN_OR_RETURN(std::uint32_t term_count, reader.read_u32());
  for (std::uint32_t t = 0; t < term_count; ++t) {
    LF_ASSIGN_OR_RETURN(std::uint32_t length, reader.read_u32());
    LF_ASSIGN_OR_RETURN(auto term_bytes, reader.read_exact(length));
    std::string term(reinterpret_cast<const char*>(term_bytes.data()), term_bytes.size());
    if (auto error = utf8_error(term)) return fail_format(cat("invalid UTF-8 string in bm25 file: ", *error));
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, reader.read_u32());
    std::map<std::uint64_t, std::size_t> postings;
    for (std::uint32_t p = 0; p < posting_count; ++p) {
      LF_ASSIGN_OR_RETURN(std::uint64_t chunk_id, reader.read_u64());
      LF_ASSIGN_OR_RETURN(std::uint32_t frequency, reader.read_u32());
      postings.insert_or_assign(postings.end(), chunk_id, frequency);
    }
    out.terms.insert_or_assign(out.terms.end(), std::move(term), std::move(postings));
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t length_count, reader.read_u32());
  for (std::uint32_t i = 0; i < length_count; ++i) {
    LF_ASSIGN_OR_RETURN(std::uint64_t chunk_id, reader.read_u64());
    LF_ASSIGN_OR_RETURN(std::uint32_t length, reader.read_u32());
    out.chunk_lengths.insert_or_assign(out.chunk_lengths.end(), chunk_id, length);
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t active_count, reader.read_u32());
  for (std::uint32_t i = 0; i < active_count; ++i) {
    LF_ASSIGN_OR_RETURN(std::uint64_t chunk_id, reader.read_u64());
    out.active_chunks.insert(out.active_chunks.end(), chunk_id);
  }
  if (std::size_t trailing = reader.remaining(); trailing != 0) {
    return fail_format(cat("bm25 file has ", trailing, " trailing bytes"));
  }
  LF_TRY(out.validate());
  return out;
}

}  // namespace lanternfolio
