/*
 * Encodes and decodes the keyword-index payload: magic and version, then term records
 * (length-prefixed text and a count of 12-byte chunk id and frequency postings), 12-byte
 * chunk-length records and 8-byte active ids, all little-endian. PersistedBm25Index writes and
 * reads it through ordered maps, and FlatBm25State reads it into flat arrays and then restores map
 * semantics by sorting and keeping the last of repeated keys. Bm25PayloadLayout and
 * Bm25TermRecordReader walk the records without decoding postings, and check_bm25_payload
 * validates while keeping only chunk ids. Every reader starts with read_header and makes the same
 * reads in the same order, so malformed bytes fail with one message whichever reader sees them.
 */
#include "core/bm25/persisted_bm25.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/byte_io.h"
#include "core/base/str_cat.h"
#include "core/base/utf8.h"

namespace lanternfolio {
namespace {

// A reference to the header's array, so the bytes compared on read and the bytes written on encode
// are one definition.
constexpr const std::uint8_t (&kMagic)[4] = kBm25FileMagic;
constexpr std::uint32_t kVersion = 1;
// Shared by every ByteReader here, so a short payload reports the same end-of-data text in each
// reader.
constexpr ByteFormatMessages kMessages{"bm25 file ended unexpectedly", "bm25 reader offset overflow"};

// Assembles the value lowest byte first whatever the host byte order; callers pass spans that
// read_exact already proved long enough.
std::uint32_t le_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le_u64(const std::uint8_t* p) {
  // The low word comes first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
  return static_cast<std::uint64_t>(le_u32(p)) | static_cast<std::uint64_t>(le_u32(p + 4)) << 32;
}

// The magic and the version every reader of the payload checks first, with the same failures.
Status read_header(ByteReader& reader) {
  // Fewer than 4 bytes fail here with the end-of-data message, before any magic comparison.
  LF_ASSIGN_OR_RETURN(auto magic, reader.read_exact(4));
  if (!std::equal(magic.begin(), magic.end(), kMagic)) return fail_format(kBm25FileMagicMismatch);
  LF_ASSIGN_OR_RETURN(std::uint32_t version, reader.read_u32());
  // Only version 1 is accepted; any other value is named in the message.
  if (version != kVersion) return fail_format(cat("unsupported bm25 file version ", version));
  return {};
}

}  // namespace

// Narrowing for encode: a value above 4294967295 fails with the label instead of being truncated.
Result<std::uint32_t> checked_usize_to_u32(std::size_t value, std::string_view label) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return fail_format(cat(label, " does not fit in u32"));
  return static_cast<std::uint32_t>(value);
}

// Membership in the set of chunk ids that have a stored length: a bitmap when the ids are
// dense enough (bounded by the number of lengths, never by a hostile id), else binary search
// over the sorted ids. Either is far cheaper than a tree lookup per posting.
class LengthKeys {
 public:
  // `ids` ascending.
  explicit LengthKeys(std::vector<std::uint64_t> ids) : ids_(std::move(ids)) {
    // The bitmap is built only when the largest id (the last, as ids are ascending) is below 8 ×
    // count + 4096. For example, 1000 ids with largest 11999 pass (11999 < 12096) and use 188
    // words, so the bitmap's size follows the count and never a lone large id.
    if (!ids_.empty() && ids_.back() < 8 * ids_.size() + 4096) {
      bits_.assign(ids_.back() / 64 + 1, 0);
      for (std::uint64_t id : ids_) bits_[id / 64] |= std::uint64_t{1} << (id % 64);
    }
  }
  bool contains(std::uint64_t id) const {
    // An id past the bitmap's end is rejected by the size test before any word is indexed.
    if (!bits_.empty()) return id / 64 < bits_.size() && (bits_[id / 64] >> (id % 64) & 1) != 0;
    // Correct only because ids_ is ascending; an empty set answers false on this path.
    return std::binary_search(ids_.begin(), ids_.end(), id);
  }

 private:
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint64_t> bits_;
};

namespace {

// Map keys arrive ascending, as LengthKeys requires.
LengthKeys length_keys(const std::map<std::uint64_t, std::size_t>& lengths) {
  std::vector<std::uint64_t> ids;
  ids.reserve(lengths.size());
  for (const auto& entry : lengths) ids.push_back(entry.first);
  return LengthKeys(std::move(ids));
}

// Ascending only when chunk_lengths is, as FlatBm25State::from_payload_bytes leaves it after
// sorting.
LengthKeys length_keys(const std::vector<FlatBm25State::Length>& lengths) {
  std::vector<std::uint64_t> ids;
  ids.reserve(lengths.size());
  for (const auto& entry : lengths) ids.push_back(entry.chunk_id);
  return LengthKeys(std::move(ids));
}

// Sorts `items` by key and keeps the last of each run of equal keys, as repeated insertion into
// an ordered map would. Input that is already strictly ascending is left as it is.
template <typename T, typename Key>
void sort_keep_last(std::vector<T>& items, Key key) {
  // One linear pass; strictly ascending input cannot hold repeats, so nothing else is needed.
  bool ascending = true;
  for (std::size_t i = 1; i < items.size() && ascending; ++i) ascending = key(items[i - 1]) < key(items[i]);
  if (ascending) return;
  // Stable, so within a run of equal keys the items keep their input order and the last one read
  // is last.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  std::size_t out = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Example: keys 3, 1, 3 holding a, b, c sort stably to 1b, 3a, 3c; 3a is skipped because 3c
    // follows with an equal key, leaving 1b, 3c.
    if (i + 1 < items.size() && !(key(items[i]) < key(items[i + 1]))) continue;  // a later equal one wins
    // out never exceeds i, so moving down never overwrites an item not yet visited.
    if (out != i) items[out] = std::move(items[i]);
    ++out;
  }
  items.resize(out);
}

}  // namespace

// The membership structure is built once, so each posting costs a bitmap probe or a binary search;
// the check order fixes which failure is reported first.
Status PersistedBm25Index::validate() const {
  const LengthKeys has_length = length_keys(chunk_lengths);
  for (std::uint64_t chunk_id : active_chunks) {
    if (!has_length.contains(chunk_id)) {
      return fail_format(cat("bm25 active chunk ", chunk_id, " has no stored chunk length"));
    }
  }
  // Terms are visited in map order, so the first bad term by byte order is the one reported.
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
  // Validation comes first, so an inconsistent state yields an error and no bytes.
  LF_TRY(validate());
  ByteWriter out;
  out.write_bytes(std::span<const std::uint8_t>(kMagic));
  out.write_u32(kVersion);
  // Each count is narrowed before it is written; the first value too large ends the encode.
  LF_ASSIGN_OR_RETURN(std::uint32_t term_count, checked_usize_to_u32(terms.size(), "bm25 term count"));
  out.write_u32(term_count);
  for (const auto& [term, postings] : terms) {
    LF_ASSIGN_OR_RETURN(std::uint32_t length, checked_usize_to_u32(term.size(), "bm25 string length"));
    out.write_u32(length);
    // Raw text bytes with no terminator; the preceding length delimits them.
    out.write_bytes(std::string_view(term));
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, checked_usize_to_u32(postings.size(), "bm25 posting count"));
    out.write_u32(posting_count);
    for (const auto& [chunk_id, frequency] : postings) {
      out.write_u64(chunk_id);
      // Map frequencies are std::size_t, so they are narrowed like the counts.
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
  LF_TRY(read_header(reader));

  PersistedBm25Index out;
  LF_ASSIGN_OR_RETURN(std::uint32_t term_count, reader.read_u32());
  // term_count only bounds the loop; a large count with few bytes fails at the first short read
  // without any allocation sized by it.
  for (std::uint32_t t = 0; t < term_count; ++t) {
    LF_ASSIGN_OR_RETURN(std::uint32_t length, reader.read_u32());
    LF_ASSIGN_OR_RETURN(auto term_bytes, reader.read_exact(length));
    std::string term(reinterpret_cast<const char*>(term_bytes.data()), term_bytes.size());
    // Text must be valid UTF-8 before anything else about the term is read.
    if (auto error = utf8_error(term)) return fail_format(cat("invalid UTF-8 string in bm25 file: ", *error));
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, reader.read_u32());
    std::map<std::uint64_t, std::size_t> postings;
    for (std::uint32_t p = 0; p < posting_count; ++p) {
      LF_ASSIGN_OR_RETURN(std::uint64_t chunk_id, reader.read_u64());
      LF_ASSIGN_OR_RETURN(std::uint32_t frequency, reader.read_u32());
      // The end hint makes ascending ids cheap; a repeated chunk id overwrites the earlier
      // frequency. A zero frequency is kept here and rejected by validate.
      postings.insert_or_assign(postings.end(), chunk_id, frequency);
    }
    // A repeated term replaces the whole postings map of the earlier one.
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
    // A repeated active id collapses into the set.
    out.active_chunks.insert(out.active_chunks.end(), chunk_id);
  }
  // Any byte left after the three sections fails, before the semantic checks.
  if (std::size_t trailing = reader.remaining(); trailing != 0) {
    return fail_format(cat("bm25 file has ", trailing, " trailing bytes"));
  }
  LF_TRY(out.validate());
  return out;
}

// Relies on chunk_lengths being ascending for LengthKeys; from_payload_bytes sorts before calling
// it.
Status FlatBm25State::validate() const {
  const LengthKeys has_length = length_keys(chunk_lengths);
  for (std::uint64_t chunk_id : active_chunks) {
    if (!has_length.contains(chunk_id)) {
      return fail_format(cat("bm25 active chunk ", chunk_id, " has no stored chunk length"));
    }
  }
  for (const Term& term : terms) {
    if (term.text.empty()) return fail_format("bm25 term cannot be empty");
    for (const Posting& posting : postings_of(term)) {
      if (posting.term_frequency == 0) {
        return fail_format(cat("bm25 term '", term.text, "' has zero frequency for chunk ", posting.chunk_id));
      }
      if (!has_length.contains(posting.chunk_id)) {
        return fail_format(cat("bm25 term '", term.text, "' references missing chunk ", posting.chunk_id));
      }
    }
  }
  return {};
}

Result<FlatBm25State> FlatBm25State::from_payload_bytes(std::span<const std::uint8_t> bytes) {
  // The reads, their order and their failures are those of PersistedBm25Index::from_payload_bytes;
  // every vector grows only with records actually read.
  ByteReader reader(bytes, kMessages);
  LF_TRY(read_header(reader));

  FlatBm25State out;
  LF_ASSIGN_OR_RETURN(std::uint32_t term_count, reader.read_u32());
  // Room for as many records as the bytes present can hold (a term takes at least 8 bytes, a
  // posting 12), so the arrays are allocated once instead of doubling through the load.
  out.terms.reserve(std::min<std::size_t>(term_count, reader.remaining() / 8));
  // An upper bound over all postings, since the remaining bytes also hold term texts, lengths and
  // active ids; it never exceeds the input's size.
  out.postings.reserve(reader.remaining() / 12);
  // When it stays true, the reordering loop below is skipped entirely.
  bool postings_ascending = true;  // within every term
  for (std::uint32_t t = 0; t < term_count; ++t) {
    LF_ASSIGN_OR_RETURN(std::uint32_t length, reader.read_u32());
    LF_ASSIGN_OR_RETURN(auto term_bytes, reader.read_exact(length));
    // first_posting records where this term's postings begin in the shared array; the count is
    // filled in after they are read.
    Term term{std::string(reinterpret_cast<const char*>(term_bytes.data()), term_bytes.size()), out.postings.size(), 0};
    if (auto error = utf8_error(term.text)) return fail_format(cat("invalid UTF-8 string in bm25 file: ", *error));
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, reader.read_u32());
    // The records whole: too few bytes for them fail as the first read past the end would.
    LF_ASSIGN_OR_RETURN(auto records, reader.read_exact(std::size_t{posting_count} * 12));
    const std::uint8_t* record = records.data();
    for (std::uint32_t p = 0; p < posting_count; ++p, record += 12) {
      const std::uint64_t chunk_id = le_u64(record);
      // p == 0 starts each term afresh, so only neighbours within one term are compared.
      postings_ascending = postings_ascending && (p == 0 || out.postings.back().chunk_id < chunk_id);
      out.postings.push_back(Posting{chunk_id, le_u32(record + 8)});
    }
    term.posting_count = posting_count;
    out.terms.push_back(std::move(term));
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t length_count, reader.read_u32());
  // All length records are taken as one span of 12 bytes each: chunk id at offset 0, length at
  // offset 8.
  LF_ASSIGN_OR_RETURN(auto length_records, reader.read_exact(std::size_t{length_count} * 12));
  out.chunk_lengths.resize(length_count);
  for (std::uint32_t i = 0; i < length_count; ++i) {
    out.chunk_lengths[i] = Length{le_u64(&length_records[12 * std::size_t{i}]), le_u32(&length_records[12 * std::size_t{i} + 8])};
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t active_count, reader.read_u32());
  LF_ASSIGN_OR_RETURN(auto active_records, reader.read_exact(std::size_t{active_count} * 8));
  out.active_chunks.resize(active_count);
  for (std::uint32_t i = 0; i < active_count; ++i) out.active_chunks[i] = le_u64(&active_records[8 * std::size_t{i}]);
  // Checked before any reordering, so failures arrive in the same order as in the tree decoder.
  if (std::size_t trailing = reader.remaining(); trailing != 0) {
    return fail_format(cat("bm25 file has ", trailing, " trailing bytes"));
  }

  // Map semantics: ascending keys, the last of equal keys wins.
  sort_keep_last(out.terms, [](const Term& term) { return std::string_view(term.text); });
  for (Term& term : out.terms) {
    // One flag covers all terms, so payloads with ascending postings skip the whole loop.
    if (postings_ascending) break;
    const auto first = out.postings.begin() + static_cast<std::ptrdiff_t>(term.first_posting);
    const auto last = first + static_cast<std::ptrdiff_t>(term.posting_count);
    // Finds any step that is not strictly increasing within this term's own range.
    if (std::adjacent_find(first, last, [](const Posting& a, const Posting& b) { return a.chunk_id >= b.chunk_id; }) ==
        last) {
      continue;
    }
    // Sorted on a copy, then written back over the front of the term's range; with ids 5, 2, 5 the
    // range becomes 2, 5 (the last 5's frequency) and the count drops to 2.
    std::vector<Posting> sorted(first, last);
    sort_keep_last(sorted, [](const Posting& p) { return p.chunk_id; });
    std::copy(sorted.begin(), sorted.end(), first);
    term.posting_count = sorted.size();
  }
  // Lengths and active ids get map and set semantics; for active ids, keeping the last of equal
  // values changes nothing.
  sort_keep_last(out.chunk_lengths, [](const Length& l) { return l.chunk_id; });
  sort_keep_last(out.active_chunks, [](std::uint64_t id) { return id; });
  // Validation needs the sorted lengths, so it runs only after every sort.
  LF_TRY(out.validate());
  return out;
}

// The flat state from from_payload_bytes has no repeated keys, so emplace meets no existing entry.
PersistedBm25Index FlatBm25State::to_persisted() const {
  PersistedBm25Index out;
  for (const Term& term : terms) {
    auto& postings = out.terms[term.text];
    for (const Posting& p : postings_of(term)) postings.emplace(p.chunk_id, p.term_frequency);
  }
  for (const Length& l : chunk_lengths) out.chunk_lengths.emplace(l.chunk_id, l.length);
  out.active_chunks.insert(active_chunks.begin(), active_chunks.end());
  return out;
}

Result<Bm25PayloadLayout> Bm25PayloadLayout::read(std::span<const std::uint8_t> bytes) {
  // The reads of FlatBm25State::from_payload_bytes, in its order; the records are only passed over.
  ByteReader reader(bytes, kMessages);
  LF_TRY(read_header(reader));
  Bm25PayloadLayout layout;
  // Kept so Bm25TermRecordReader can walk the term records again.
  layout.bytes = bytes;
  LF_ASSIGN_OR_RETURN(layout.term_count, reader.read_u32());
  std::string_view previous_term;
  for (std::uint32_t t = 0; t < layout.term_count; ++t) {
    LF_ASSIGN_OR_RETURN(std::uint32_t length, reader.read_u32());
    LF_ASSIGN_OR_RETURN(auto term_bytes, reader.read_exact(length));
    const std::string_view term(reinterpret_cast<const char*>(term_bytes.data()), term_bytes.size());
    if (auto error = utf8_error(term)) return fail_format(cat("invalid UTF-8 string in bm25 file: ", *error));
    // Byte-wise comparison; an equal or smaller term clears canonical but is not an error.
    if (t > 0 && !(previous_term < term)) layout.canonical = false;
    previous_term = term;
    // Example: terms "ab" and "cde" total 5.
    layout.term_bytes += term.size();
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, reader.read_u32());
    // Postings are passed over unread, yet a short span still fails just as the decoders' reads
    // do.
    LF_TRY(reader.read_exact(std::size_t{posting_count} * 12));
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t length_count, reader.read_u32());
  // The spans view the caller's bytes and are valid only as long as those bytes are.
  LF_ASSIGN_OR_RETURN(layout.length_records, reader.read_exact(std::size_t{length_count} * 12));
  LF_ASSIGN_OR_RETURN(std::uint32_t active_count, reader.read_u32());
  LF_ASSIGN_OR_RETURN(layout.active_records, reader.read_exact(std::size_t{active_count} * 8));
  if (std::size_t trailing = reader.remaining(); trailing != 0) {
    return fail_format(cat("bm25 file has ", trailing, " trailing bytes"));
  }
  // Checked only while still canonical; the first step that is not strictly ascending ends both
  // loops.
  for (std::size_t i = 1; i < length_count && layout.canonical; ++i) {
    layout.canonical = layout.length_chunk_id(i - 1) < layout.length_chunk_id(i);
  }
  for (std::size_t i = 1; i < active_count && layout.canonical; ++i) {
    layout.canonical = layout.active_chunk_id(i - 1) < layout.active_chunk_id(i);
  }
  return layout;
}

// i must be below length_count(); the record starts 12 × i bytes in.
std::uint64_t Bm25PayloadLayout::length_chunk_id(std::size_t i) const { return le_u64(&length_records[12 * i]); }
std::uint32_t Bm25PayloadLayout::length(std::size_t i) const { return le_u32(&length_records[12 * i + 8]); }
std::uint64_t Bm25PayloadLayout::active_chunk_id(std::size_t i) const { return le_u64(&active_records[8 * i]); }
std::uint64_t Bm25TermRecord::chunk_id(std::size_t i) const { return le_u64(&postings[12 * i]); }
std::uint32_t Bm25TermRecord::term_frequency(std::size_t i) const { return le_u32(&postings[12 * i + 8]); }

// Offset 12 is just past magic, version and term count, where the first term record begins.
Bm25TermRecordReader::Bm25TermRecordReader(const Bm25PayloadLayout& layout) : bytes_(layout.bytes), offset_(12) {}

Bm25TermRecord Bm25TermRecordReader::next() {
  // Bm25PayloadLayout::read made these reads already, so none can fail.
  ByteReader reader(bytes_, kMessages, offset_);
  // The Results are unwrapped unchecked, which holds only for the bytes Bm25PayloadLayout::read
  // accepted and at most term_count calls.
  const std::uint32_t length = *reader.read_u32();
  const auto text = *reader.read_exact(length);
  const std::uint32_t posting_count = *reader.read_u32();
  const auto postings = *reader.read_exact(std::size_t{posting_count} * 12);
  // Saved so the next call starts at the following record.
  offset_ = reader.offset();
  return Bm25TermRecord{std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), postings};
}

Result<Bm25ChunkIds> check_bm25_payload(std::span<const std::uint8_t> bytes) {
  // First pass: the decoder's reads in its order (so the same read failures), noting whether
  // every sequence is strictly ascending and keeping only the chunk ids.
  ByteReader reader(bytes, kMessages);
  LF_TRY(read_header(reader));
  // Set false by any term, posting, length or active id that is not strictly above its
  // predecessor.
  bool canonical = true;
  LF_ASSIGN_OR_RETURN(std::uint32_t term_count, reader.read_u32());
  std::string_view previous_term;
  for (std::uint32_t t = 0; t < term_count; ++t) {
    LF_ASSIGN_OR_RETURN(std::uint32_t length, reader.read_u32());
    LF_ASSIGN_OR_RETURN(auto term_bytes, reader.read_exact(length));
    const std::string_view term(reinterpret_cast<const char*>(term_bytes.data()), term_bytes.size());
    if (auto error = utf8_error(term)) return fail_format(cat("invalid UTF-8 string in bm25 file: ", *error));
    if (t > 0 && !(previous_term < term)) canonical = false;
    previous_term = term;
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, reader.read_u32());
    // Reset per term: postings are compared only within one term.
    std::uint64_t previous_id = 0;
    for (std::uint32_t p = 0; p < posting_count; ++p) {
      LF_ASSIGN_OR_RETURN(std::uint64_t chunk_id, reader.read_u64());
      LF_ASSIGN_OR_RETURN(std::uint32_t frequency, reader.read_u32());
      (void)frequency;
      if (p > 0 && !(previous_id < chunk_id)) canonical = false;
      previous_id = chunk_id;
    }
  }
  Bm25ChunkIds ids;
  LF_ASSIGN_OR_RETURN(std::uint32_t length_count, reader.read_u32());
  // Reservation is bounded by the remaining bytes, never by the claimed count alone.
  ids.with_length.reserve(std::min<std::size_t>(length_count, reader.remaining() / 12));
  for (std::uint32_t i = 0; i < length_count; ++i) {
    LF_ASSIGN_OR_RETURN(std::uint64_t chunk_id, reader.read_u64());
    LF_ASSIGN_OR_RETURN(std::uint32_t length, reader.read_u32());
    (void)length;
    if (i > 0 && !(ids.with_length.back() < chunk_id)) canonical = false;
    ids.with_length.push_back(chunk_id);
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t active_count, reader.read_u32());
  ids.active.reserve(std::min<std::size_t>(active_count, reader.remaining() / 8));
  for (std::uint32_t i = 0; i < active_count; ++i) {
    LF_ASSIGN_OR_RETURN(std::uint64_t chunk_id, reader.read_u64());
    if (i > 0 && !(ids.active.back() < chunk_id)) canonical = false;
    ids.active.push_back(chunk_id);
  }
  if (std::size_t trailing = reader.remaining(); trailing != 0) {
    return fail_format(cat("bm25 file has ", trailing, " trailing bytes"));
  }

  // Unordered or repeated records need the flat decoder's sort-and-keep-last semantics, so its
  // result (and its failures) are returned instead.
  if (!canonical) {
    // Repeated or unordered records follow the map rules; the flat decoder has them.
    LF_ASSIGN_OR_RETURN(FlatBm25State flat, FlatBm25State::from_payload_bytes(bytes));
    Bm25ChunkIds decoded;
    decoded.with_length.reserve(flat.chunk_lengths.size());
    for (const auto& entry : flat.chunk_lengths) decoded.with_length.push_back(entry.chunk_id);
    // Already sorted and free of repeats from the flat decoder.
    decoded.active = std::move(flat.active_chunks);
    return decoded;
  }

  // Second pass: FlatBm25State::validate on the same (canonical, so already sorted) records.
  const LengthKeys has_length(ids.with_length);
  for (std::uint64_t chunk_id : ids.active) {
    if (!has_length.contains(chunk_id)) {
      return fail_format(cat("bm25 active chunk ", chunk_id, " has no stored chunk length"));
    }
  }
  // The first pass read these same bytes successfully, so the unchecked reads below cannot fail.
  ByteReader again(bytes, kMessages, 12);  // after magic, version and term count
  for (std::uint32_t t = 0; t < term_count; ++t) {
    const std::uint32_t length = *again.read_u32();
    const auto term_bytes = *again.read_exact(length);
    const std::string_view term(reinterpret_cast<const char*>(term_bytes.data()), term_bytes.size());
    // Empty terms and zero frequencies are only checked now, because validate reports them after
    // every read has succeeded.
    if (term.empty()) return fail_format("bm25 term cannot be empty");
    const std::uint32_t posting_count = *again.read_u32();
    for (std::uint32_t p = 0; p < posting_count; ++p) {
      const std::uint64_t chunk_id = *again.read_u64();
      const std::uint32_t frequency = *again.read_u32();
      if (frequency == 0) return fail_format(cat("bm25 term '", term, "' has zero frequency for chunk ", chunk_id));
      if (!has_length.contains(chunk_id)) {
        return fail_format(cat("bm25 term '", term, "' references missing chunk ", chunk_id));
      }
    }
  }
  // The ids from the first pass, already ascending and without repeats.
  return ids;
}

}  // namespace lanternfolio
