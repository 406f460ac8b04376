// Fuzz target for the vector payload decoder (EncodedVectorStore::from_payload_bytes). A header
// taken from the first bytes gives the encoding, the row count and the dimension; the rest is the
// payload. Any input must decode or fail with a value. A decoded store must write back exactly
// the payload bytes, report the row count, and score every row (plus one past the end) the same
// through score_at and the batch score_rows, bit for bit.
//
// Header: byte 0 low 3 bits select the encoding (modulo 5, so BinaryQuantized is reachable);
// bit 7 clear: rows = byte 1, dimension = byte 2; bit 7 set: rows and dimension are the next two
// little-endian 64-bit words (for the overflow and size checks).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/vectors/encoded_vector_store.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

bool same_float(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  if (size < 3) return 0;
  constexpr VectorEncoding kEncodings[] = {VectorEncoding::kF32, VectorEncoding::kF16, VectorEncoding::kBF16,
                                           VectorEncoding::kI8ScalarQuantized, VectorEncoding::kBinaryQuantized};
  const VectorEncoding encoding = kEncodings[(data[0] & 7u) % 5];
  std::uint64_t rows = data[1];
  std::uint64_t dimension = data[2];
  std::size_t header = 3;
  if ((data[0] & 0x80u) != 0) {
    if (size < 17) return 0;
    rows = read_u64(data + 1);
    dimension = read_u64(data + 9);
    header = 17;
  }
  const std::span<const std::uint8_t> payload(data + header, size - header);
  auto store = EncodedVectorStore::from_payload_bytes(encoding, rows, dimension, payload);
  if (!store) return 0;
  check(store->encoding() == encoding);

  const std::vector<std::uint8_t> written = store->to_payload_bytes();
  check(written.size() == payload.size() && store->estimated_payload_bytes() == payload.size());
  check(written.empty() || std::memcmp(written.data(), payload.data(), payload.size()) == 0);
  if (dimension > 0 || encoding == VectorEncoding::kI8ScalarQuantized) check(store->row_count(dimension) == rows);

  // Score every row with a fixed query of the store's dimension, and one row past the end (only
  // for modest shapes: an empty payload can declare any number of zero-width rows).
  if (rows > 4096 || dimension > 4096) return 0;
  std::vector<float> values(dimension);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) * 0.25f - 0.5f;
  auto query = encode_query_owned(encoding, std::move(values));
  check(query.has_value());
  std::vector<std::size_t> indices;
  for (std::size_t r = 0; r <= rows; ++r) indices.push_back(r);
  std::vector<float> scores(indices.size());
  std::unique_ptr<bool[]> present(new bool[indices.size()]);
  store->score_rows(*query, indices, dimension, scores.data(), present.get());
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const auto single = store->score_at(*query, indices[i], dimension);
    check(single.has_value() == present[i]);
    if (dimension > 0) check(present[i] == (indices[i] < rows));
    if (single) check(same_float(*single, scores[i]));
  }

  // Selecting every row in reverse order and back reproduces the payload.
  std::vector<std::size_t> reversed(indices.rbegin() + 1, indices.rend());
  auto selected = store->select_rows(reversed, dimension);
  check(selected.has_value());
  auto restored = selected->select_rows(reversed, dimension);
  check(restored.has_value() && restored->to_payload_bytes() == written);
  return 0;
}
