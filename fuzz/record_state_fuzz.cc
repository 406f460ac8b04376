// Fuzz target for the records.bin reader (record_state_from_json): any text must decode or fail
// with a value, never crash. A decoded state whose store validates and whose chunk identities are
// distinct must be written by record_state_to_json and read back to the same store and the same
// pairs (the writer emits them in identity order).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "core/persist/records_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = record_state_from_json(text);
  if (!state) return 0;
  // NaN is written as null, so only stores that validate are expected to round trip.
  if (!state->record_store.validate()) return 0;
  ChunkIdentityTable identities;
  if (!identities.restore(state->chunk_identities)) return 0;

  const std::string written = record_state_to_json(state->record_store, identities);
  auto again = record_state_from_json(written);
  check(again.has_value());
  check(again->record_store == state->record_store);
  ChunkIdentityList expected = state->chunk_identities;
  std::sort(expected.begin(), expected.end());
  check(again->chunk_identities == expected);
  check(record_state_to_json(again->record_store, identities) == written);
  return 0;
}
