// Bm25Index: the keyword index. An inverted index from lower-cased word terms to postings
// (chunk, term frequency), the token count of every chunk ever added (deactivated ones too) and
// the set of active chunks, scored with Okapi BM25 in 32-bit float in a fixed order. Chunks are
// known only by their u64 chunk id. The index keeps no list of a chunk's terms: a caller that
// deactivates or replaces a chunk passes the text it was indexed with, which is tokenized again
// (a per-chunk fingerprint of its postings confirms the match; a mismatch falls back to a sweep
// of every posting list). Mutations need exclusive access; const searches may run concurrently
// (each thread reuses its own search scratch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/bm25/bm25_hit.h"
#include "core/bm25/bm25_statistics.h"
#include "core/bm25/hybrid_configuration.h"
#include "core/bm25/persisted_bm25.h"

namespace lanternfolio {

class RegionWriter;

// The tokens of `text` under `configuration`: word tokens, lower-cased, stop words dropped.
std::vector<std::string> tokenize(std::string_view text, const HybridConfiguration& configuration);

// Which chunks a search may score. Asked by chunk id, at most once per chunk and search, and
// only for active chunks holding a posting of a query term; must not search the index itself.
class Bm25ChunkFilter {
 public:
  virtual bool allows(std::uint64_t chunk_id) const = 0;

 protected:
  ~Bm25ChunkFilter() = default;
};

// Allowed chunks in the form a search tests inline, with no call per chunk: a chunk is allowed
// when `position_of_id[chunk id]` is a position below `universe` whose bit is set in `bits`
// (bit p of word p / 64); ids at or beyond the table are not allowed. This is the caller's
// metadata plan handed over as it is: its chunk id -> offset table and its offset bitmap.
struct Bm25AllowedPositions {
  std::span<const std::uint64_t> position_of_id;
  std::span<const std::uint64_t> bits;
  std::size_t universe = 0;

  bool allows(std::uint64_t chunk_id) const {
    if (chunk_id >= position_of_id.size()) return false;
    const std::uint64_t position = position_of_id[chunk_id];
    return position < universe && ((bits[position >> 6] >> (position & 63)) & 1) != 0;
  }
};

// Heap bytes held by a keyword index, by structure (allocator block sizes included).
struct Bm25MemoryUsage {
  std::size_t postings = 0;   // posting arrays of every term
  std::size_t terms = 0;      // term texts, term table and term-id map
  std::size_t per_chunk = 0;  // per-chunk lengths, flags, fingerprints, ids and the id -> slot maps
};

class Bm25Index {
 public:
  explicit Bm25Index(HybridConfiguration configuration);
  ~Bm25Index();
  Bm25Index(Bm25Index&&) noexcept;
  Bm25Index& operator=(Bm25Index&&) noexcept;
  Bm25Index(const Bm25Index&) = delete;
  Bm25Index& operator=(const Bm25Index&) = delete;

  // Indexes `text` under `chunk_id`. An id indexed before is replaced, its postings found by a
  // sweep of every posting list (O(postings held)); replace_chunk finds them from the text.
  void add_chunk(std::uint64_t chunk_id, std::string_view text, bool active);
  // Indexes `text` under `chunk_id`, replacing what was indexed under it from `indexed_text`
  // (ignored for an id not indexed yet). A text that does not give the chunk's postings (the
  // index was loaded with postings that differ from the texts) falls back to the sweep.
  void replace_chunk(std::uint64_t chunk_id, std::string_view indexed_text, std::string_view text, bool active);
  // Makes a chunk unsearchable, keeping its postings and length; unknown or inactive: no-op.
  // `indexed_text` is the text it was indexed with; the terms whose document frequencies drop
  // are found from it, or by the sweep when it does not give the chunk's postings.
  void deactivate_chunk(std::uint64_t chunk_id, std::string_view indexed_text);

  // Hits for the distinct query terms, sorted by compare_bm25_hits. `limit` absent: every
  // scored chunk. `allowed` (nullptr for none) restricts which chunks may be scored, never the
  // statistics. Scratch is per thread and sized by the postings walked, so a rare term costs
  // the same in a small corpus and in a large one. `statistics` (nullptr: this index's own)
  // supplies N, the total active length and the query terms' document frequencies; every
  // listed frequency must be at most its N.
  std::vector<Bm25Hit> search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                         const Bm25ChunkFilter* allowed,
                                         const Bm25CollectionStatistics* statistics = nullptr) const;
  // The same with the allowed chunks tested inline.
  std::vector<Bm25Hit> search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                         const Bm25AllowedPositions& allowed,
                                         const Bm25CollectionStatistics* statistics = nullptr) const;
  // The same with the allowed chunks as sorted, unique chunk ids.
  std::vector<Bm25Hit> search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                         const std::vector<std::uint64_t>* candidates) const;
  // The same with the allowed chunks as chunk ids in any order (unknown ids are ignored). The
  // ids are turned into one bit per slot first, O(ids), so the test per chunk met is a bit in a
  // table of slots / 8 bytes: the form for an allowed set much smaller than the postings.
  std::vector<Bm25Hit> search_allowed_ids(std::string_view query, std::optional<std::size_t> limit,
                                          std::span<const std::uint64_t> chunk_ids,
                                          const Bm25CollectionStatistics* statistics = nullptr) const;
  std::vector<Bm25Hit> search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                         std::nullptr_t) const {
    return search_with_limit(query, limit, static_cast<const Bm25ChunkFilter*>(nullptr));
  }

  // For every term: term bytes + 8 + 16 x postings; plus 16 per chunk length entry and 8 per
  // active chunk.
  std::size_t estimated_bytes() const;
  // What the index holds in memory, for measurements.
  Bm25MemoryUsage memory_usage() const;
  std::size_t active_count() const;
  // This index's statistics for the distinct terms of `query` (every term listed, 0 for a term
  // it does not hold), as a search would compute them.
  Bm25CollectionStatistics collection_statistics(std::string_view query) const;
  std::size_t term_count() const;
  const HybridConfiguration& configuration() const;

  // The ordered, canonical copy of every posting, length and the active set.
  PersistedBm25Index to_persisted() const;
  // Rebuilds an index from its persisted form after validating it; a frequency or length above
  // u32 (which no payload can hold) fails with "{} does not fit in u32".
  static Result<Bm25Index> from_persisted(HybridConfiguration configuration, const PersistedBm25Index& persisted);
  // Rebuilds an index from the flat form, its keys ascending and unique as
  // FlatBm25State::from_payload_bytes leaves them, failing as FlatBm25State::validate does.
  static Result<Bm25Index> from_flat_state(HybridConfiguration configuration, const FlatBm25State& flat);
  // Builds an index straight from a keyword payload: from_flat_state of
  // FlatBm25State::from_payload_bytes, with the same failures in the same order. Canonical
  // bytes (what every save writes) are read in two passes with no intermediate form; anything
  // else goes through the flat form.
  static Result<Bm25Index> from_payload_bytes(HybridConfiguration configuration, std::span<const std::uint8_t> bytes);
  // The ids of every chunk with a length and of the active ones, each ascending.
  Bm25ChunkIds chunk_ids() const;
  // to_persisted().to_payload_bytes(), byte for byte, without building the tree form.
  Result<std::vector<std::uint8_t>> to_payload_bytes() const;
  // The exact length of to_payload_bytes(), computed without writing it.
  std::size_t payload_size() const;
  // The bytes of to_payload_bytes() (same failures) written into `out`, whose region must hold
  // payload_size() bytes.
  Status write_payload(RegionWriter& out) const;

 private:
  template <typename Writer>
  Status write_payload_to(Writer& out) const;
  struct State;
  explicit Bm25Index(std::unique_ptr<State> state);
  // The search steps, with `admits(slot)` deciding whether a chunk not yet scored may be.
  template <typename Admits>
  std::vector<Bm25Hit> run_search(std::string_view query, std::optional<std::size_t> limit, const Admits& admits,
                                  const Bm25CollectionStatistics* statistics) const;
  std::unique_ptr<State> state_;
};

}  // namespace lanternfolio
