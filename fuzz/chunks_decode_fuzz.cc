// Fuzz target for the chunk file decoder. Any input must decode or fail with a value, never
// crash; a table that decodes must re-encode to bytes that decode to the same encoding again
// (byte comparison, so NaN metadata values are compared by their bits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/persist/chunk_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  auto decoded = decode_chunks(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  auto encoded = encode_chunks(*decoded);
  if (!encoded) std::abort();
  auto again = decode_chunks(*encoded);
  if (!again || again->size() != decoded->size()) std::abort();
  auto reencoded = encode_chunks(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
