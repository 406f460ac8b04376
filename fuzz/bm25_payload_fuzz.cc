// Fuzz target: the bm25 payload decoder on arbitrary bytes. A decoded payload must re-encode to
// the same canonical form, rebuild into an index that persists back to it, and answer a search.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/bm25/bm25_index.h"
#include "core/bm25/persisted_bm25.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  auto decoded = PersistedBm25Index::from_payload_bytes(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  auto bytes = decoded->to_payload_bytes();
  if (!bytes) std::abort();
  auto again = PersistedBm25Index::from_payload_bytes(*bytes);
  if (!again || !(*again == *decoded)) std::abort();
  auto index = Bm25Index::from_persisted(HybridConfiguration{}, *decoded);
  if (!index || !(index->to_persisted() == *decoded)) std::abort();
  for (const auto& [term, postings] : decoded->terms) {
    (void)postings;
    (void)index->search_with_limit(term, 5, nullptr);
    break;
  }
  return 0;
}
