// Fuzz target for the decoding of compressed payload files (decode_payload). A header gives the
// uncompressed size a manifest would announce and whether a payload magic is expected; the rest
// is the stored file. Any input must decode or fail with a value. A decode of an announced size
// (one pass into mapped memory when it can) must agree with the streaming decode of the same
// bytes with no size announced: the same bytes when the sizes agree, a failure otherwise.
//
// Header: byte 0 bit 0 set: the output must start with the magic {0x00, 0x01}; bit 1 set: the
// announced size is the next little-endian 64-bit word, else the next 3 bytes (little-endian).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/persist/payload_files.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  if (size < 4) return 0;
  const bool wide = (data[0] & 2u) != 0;
  const std::size_t header = wide ? 9 : 4;
  if (size < header) return 0;
  std::uint64_t expected = 0;
  for (std::size_t i = header - 1; i >= 1; --i) expected = (expected << 8) | data[i];
  static const std::uint8_t kMagicBytes[] = {0x00, 0x01};
  static const PayloadMagic kMagic{kMagicBytes, "payload magic mismatch"};
  const PayloadMagic* magic = (data[0] & 1u) != 0 ? &kMagic : nullptr;
  const std::vector<std::uint8_t> stored(data + header, data + size);

  auto streamed = decode_payload("p", stored, true, 0, magic);
  auto announced = decode_payload("p", stored, true, expected, magic);
  if (announced) {
    check(streamed.has_value());
    if (expected != 0) check(announced->size() == expected);
    check(std::ranges::equal(announced->bytes(), streamed->bytes()));
  } else if (streamed && (expected == 0 || streamed->size() == expected)) {
    std::abort();  // the same bytes decode without an announced size that they match
  }
  // The copy every other caller takes holds the same bytes.
  if (announced) {
    auto copy = decode_payload_bytes("p", stored, true, expected, magic);
    check(copy.has_value() && std::ranges::equal(*copy, announced->bytes()));
  }
  return 0;
}
