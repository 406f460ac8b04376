// Fuzz target: the bm25 payload decoder on arbitrary bytes. A decoded payload must re-encode to
// the same canonical form, rebuild into an index that persists back to it, and answer a search.
// Build with -DLF_FUZZ_REPLAY_MAIN for a plain main that replays files given on the command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

#ifdef LF_FUZZ_REPLAY_MAIN
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %d inputs\n", argc - 1);
  return 0;
}
#endif
