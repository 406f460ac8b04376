// Fuzz target: the bm25 payload decoders on arbitrary bytes. The flat decoder, the direct build
// (the loader's) and the save's check must agree with the tree decoder: the same message, or the
// same state. A decoded payload must re-encode to the same canonical form, rebuild into an index
// that persists back to it (and writes the same bytes straight from its live state), and answer
// a search. Deactivating a loaded chunk with a text that need not match its postings must leave
// the statistics of the postings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bm25/bm25_index.h"
#include "core/bm25/persisted_bm25.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  const std::span<const std::uint8_t> input(data, size);
  auto decoded = PersistedBm25Index::from_payload_bytes(input);
  auto flat = FlatBm25State::from_payload_bytes(input);
  auto checked = check_bm25_payload(input);
  auto direct = Bm25Index::from_payload_bytes(HybridConfiguration{}, input);
  if (decoded.has_value() != flat.has_value() || decoded.has_value() != checked.has_value() ||
      decoded.has_value() != direct.has_value()) {
    std::abort();
  }
  if (!decoded) {
    if (decoded.error().to_string() != flat.error().to_string()) std::abort();
    if (decoded.error().to_string() != checked.error().to_string()) std::abort();
    if (decoded.error().to_string() != direct.error().to_string()) std::abort();
    return 0;
  }
  if (!(direct->to_persisted() == *decoded)) std::abort();
  const Bm25ChunkIds direct_ids = direct->chunk_ids();
  if (direct_ids.active != checked->active || direct_ids.with_length != checked->with_length) std::abort();
  if (checked->active != flat->active_chunks || checked->with_length.size() != flat->chunk_lengths.size()) std::abort();
  if (!(flat->to_persisted() == *decoded)) std::abort();
  auto bytes = decoded->to_payload_bytes();
  if (!bytes) std::abort();
  auto again = PersistedBm25Index::from_payload_bytes(*bytes);
  if (!again || !(*again == *decoded)) std::abort();
  auto index = Bm25Index::from_persisted(HybridConfiguration{}, *decoded);
  if (!index || !(index->to_persisted() == *decoded)) std::abort();
  auto from_flat = Bm25Index::from_flat_state(HybridConfiguration{}, *flat);
  if (!from_flat || !(from_flat->to_persisted() == *decoded)) std::abort();
  auto live_bytes = from_flat->to_payload_bytes();
  if (!live_bytes || *live_bytes != *bytes) std::abort();
  for (const auto& [term, postings] : decoded->terms) {
    (void)postings;
    (void)index->search_with_limit(term, 5, nullptr);
    break;
  }
  // The first active chunk deactivated with the first terms as its text: whether or not they
  // are its postings, every statistic must be that of the postings without it.
  if (!decoded->active_chunks.empty()) {
    const std::uint64_t chunk_id = *decoded->active_chunks.begin();
    std::string text;
    for (const auto& [term, postings] : decoded->terms) {
      if (postings.contains(chunk_id) || text.empty()) text += term + " ";
      if (text.size() > 64) break;
    }
    direct->deactivate_chunk(chunk_id, text);
    PersistedBm25Index expected = *decoded;
    expected.active_chunks.erase(chunk_id);
    if (!(direct->to_persisted() == expected)) std::abort();
    auto reference = Bm25Index::from_persisted(HybridConfiguration{}, expected);
    if (!reference) std::abort();
    std::string query;
    for (const auto& [term, postings] : decoded->terms) query += term + " ";
    const Bm25CollectionStatistics got = direct->collection_statistics(query);
    const Bm25CollectionStatistics want = reference->collection_statistics(query);
    if (got.active_count != want.active_count || got.total_active_length != want.total_active_length ||
        got.document_frequencies != want.document_frequencies) {
      std::abort();
    }
  }
  return 0;
}
