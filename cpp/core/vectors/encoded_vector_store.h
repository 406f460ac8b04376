// EncodedVectorStore: the embedding rows of one index in one of four encodings (F32, F16, BF16,
// I8 codes plus one scale per row), held back to back in one flat 64-byte-aligned buffer, so
// row r is the slice starting at r x dimension. The store keeps no dimension or row count; the
// owning index passes the dimension to every call. EncodedQuery is a query encoded once per
// search. No internal locking: const members may run concurrently, mutation needs exclusion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/vectors/aligned_allocator.h"
#include "core/vectors/conversions.h"
#include "core/vectors/kernels/dot_kernels.h"

namespace lanternfolio {

namespace kernels {
struct KernelTable;
}  // namespace kernels

// The four storable encodings (BinaryQuantized has no store).
enum class StoreVariant : std::uint8_t { kF32, kF16, kBF16, kI8 };

class EncodedQuery {
 public:
  StoreVariant variant() const { return variant_; }
  VectorEncoding encoding() const;
  // Number of encoded elements (values, patterns or codes).
  std::size_t size() const;
  // The variant's data; empty spans for the other variants.
  std::span<const float> f32_values() const { return f32_; }
  std::span<const std::uint16_t> patterns() const { return patterns_; }  // F16 and BF16
  // F16 and BF16: the patterns widened (exactly) to float once, for the row kernels.
  std::span<const float> widened_patterns() const { return widened_; }
  std::span<const std::int8_t> i8_codes() const { return codes_; }
  float i8_scale() const { return scale_; }
  // Sum of the I8 codes (wrapping in 32 bits), computed once for the int8 kernels.
  std::int32_t i8_code_sum() const { return code_sum_; }

 private:
  friend Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> values);
  explicit EncodedQuery(StoreVariant variant) : variant_(variant) {}

  StoreVariant variant_;
  std::vector<float> f32_;
  std::vector<std::uint16_t> patterns_;
  std::vector<float> widened_;
  std::vector<std::int8_t> codes_;
  float scale_ = 0.0f;
  std::int32_t code_sum_ = 0;
};

// Encodes a query for scoring: F32 keeps the values, F16/BF16 convert each value, I8 quantizes
// the whole query into codes and a query scale. BinaryQuantized fails with UnsupportedEncoding
// ("BinaryQuantized"). The caller has normalized the values already when the metric is cosine.
Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> values);

// What an I8 scan loop in the index needs to score rows one at a time without going through
// the store: the flat code and scale sequences. (score_rows over blocks of candidates is at least
// as fast; use these where candidates must be handled one by one.)
struct I8RowsView {
  const std::int8_t* codes = nullptr;
  std::size_t code_count = 0;
  const float* scales = nullptr;
  std::size_t scale_count = 0;
};

// An I8 query prepared for the scan: its codes, scale, code sum and the int8 kernel selected
// for this processor (whose results equal lanternfolio_dot_i8_aarch64_dotprod).
struct I8PreparedQuery {
  const std::int8_t* codes = nullptr;
  std::size_t code_count = 0;
  float scale = 0.0f;
  std::int32_t code_sum = 0;
  DotI8PreparedFn dot = nullptr;
};

// nullopt unless the query is I8. The query must outlive the result. The second form takes the
// int8 kernel from the given table instead of the one selected for this processor.
std::optional<I8PreparedQuery> prepare_i8_query(const EncodedQuery& query);
std::optional<I8PreparedQuery> prepare_i8_query(const EncodedQuery& query, const kernels::KernelTable& table);

// Sum of float(q[i]) * float(r[i]) in float, in element order, starting from -0.0.
float i8_sequential_dot(const std::int8_t* query, const std::int8_t* row, std::size_t n);

// The I8 score of one row, identical to EncodedVectorStore::score_at for an I8 store and query:
// absent when row x dimension (+ dimension) overflows, runs past the codes, or the row has no
// scale; the exact integer dot product when the query has `dimension` codes, otherwise the
// sequential float sum over min(dimension, query codes); then scale x (dot x query scale).
inline std::optional<float> score_i8_row(const I8RowsView& rows, const I8PreparedQuery& query, std::size_t row,
                                         std::size_t dimension) {
  std::size_t offset = 0;
  std::size_t end = 0;
  if (__builtin_mul_overflow(row, dimension, &offset) || __builtin_add_overflow(offset, dimension, &end)) {
    return std::nullopt;
  }
  if (end > rows.code_count || row >= rows.scale_count) return std::nullopt;
  const std::int8_t* codes = rows.codes + offset;
  float dot;
  if (query.code_count == dimension) {
    dot = static_cast<float>(query.dot(codes, query.codes, dimension, query.code_sum));
  } else {
    dot = i8_sequential_dot(query.codes, codes, dimension < query.code_count ? dimension : query.code_count);
  }
  const float scaled = dot * query.scale;
  return rows.scales[row] * scaled;
}

// How many rows ahead an I8 scan requests rows so that about 8 KiB of codes are in flight
// (1 to 64), and the request for every cache line of one row (nothing when the row is outside
// the codes). A hint to the processor only: it never faults and changes no result.
inline std::size_t i8_prefetch_distance(std::size_t dimension) {
  const std::size_t rows = dimension == 0 ? 64 : 8192 / dimension;
  return rows < 1 ? 1 : (rows > 64 ? 64 : rows);
}
inline void prefetch_i8_row(const I8RowsView& rows, std::size_t row, std::size_t dimension) {
  std::size_t offset = 0;
  std::size_t end = 0;
  if (__builtin_mul_overflow(row, dimension, &offset) || __builtin_add_overflow(offset, dimension, &end) ||
      end > rows.code_count) {
    return;
  }
  const char* p = reinterpret_cast<const char*>(rows.codes + offset);
  for (std::size_t o = 0; o < dimension; o += 64) __builtin_prefetch(p + o);
}

class EncodedVectorStore {
 public:
  // An empty store of the matching variant; BinaryQuantized fails with UnsupportedEncoding.
  static Result<EncodedVectorStore> empty(VectorEncoding encoding);
  // Decodes a vector payload (little-endian, rows back to back, I8 scales after all codes).
  // Fails with InvalidIndexFormat "vector count and dimension overflow", then UnsupportedEncoding
  // for BinaryQuantized, then InvalidIndexFormat "vector payload size mismatch: expected {}
  // bytes, got {}". Values are not checked further.
  static Result<EncodedVectorStore> from_payload_bytes(VectorEncoding encoding, std::uint64_t rows,
                                                       std::uint64_t dimension,
                                                       std::span<const std::uint8_t> bytes);
  // The checks of from_payload_bytes on a payload of `byte_count` bytes, without decoding it.
  static Status check_payload_size(VectorEncoding encoding, std::uint64_t rows, std::uint64_t dimension,
                                   std::size_t byte_count);

  StoreVariant variant() const { return variant_; }
  VectorEncoding encoding() const;

  // Reserves room for rows x dimension further values (saturating; I8 also `rows` scales).
  // A hint only: a saturated or otherwise impossible request reserves nothing. Capacity grows
  // at least geometrically, so one call per appended document stays amortized.
  void reserve_rows(std::size_t rows, std::size_t dimension);
  // Appends one row, encoded. The caller checked its length and normalized it if needed.
  void push(std::span<const float> row);

  // The similarity of `query` and row `row`; absent when the row is outside the store or the
  // query's variant differs. F32 recomputes sequentially in float when the kernel result is not
  // finite; F16/BF16 score 0.0 for a non-finite product; I8 is scale x (dot x query scale).
  std::optional<float> score_at(const EncodedQuery& query, std::size_t row, std::size_t dimension) const;
  // The same with the kernels of the given table instead of the ones selected for this processor.
  std::optional<float> score_at(const EncodedQuery& query, std::size_t row, std::size_t dimension,
                                const kernels::KernelTable& table) const;

  // Batch form of score_at for a scan: for each i < rows.size(), out_present[i] says whether
  // row rows[i] has a score and out_scores[i] holds it (0.0 when absent). Results are bit-for-bit
  // those of score_at (including the F32 recompute and the F16/BF16 0.0 rule). The kernel level
  // is resolved once per call, the row kernel is inlined into the loop over rows, rows ahead are
  // prefetched, and nothing is allocated. Both outputs must have room for rows.size() entries.
  // Meant for blocks of candidates (a few hundred to a few thousand) offered to the top-k after.
  void score_rows(const EncodedQuery& query, std::span<const std::size_t> rows, std::size_t dimension,
                  float* out_scores, bool* out_present) const;
  void score_rows(const EncodedQuery& query, std::span<const std::size_t> rows, std::size_t dimension,
                  float* out_scores, bool* out_present, const kernels::KernelTable& table) const;
  // score_rows for the rows first_row, first_row + 1, ..., first_row + count - 1 (a row number
  // beyond the largest size_t is absent): the same results without a list of row numbers, and
  // with no software prefetch (the hardware streams consecutive rows by itself).
  void score_row_range(const EncodedQuery& query, std::size_t first_row, std::size_t count, std::size_t dimension,
                       float* out_scores, bool* out_present) const;
  void score_row_range(const EncodedQuery& query, std::size_t first_row, std::size_t count, std::size_t dimension,
                       float* out_scores, bool* out_present, const kernels::KernelTable& table) const;

  // A new store of the same variant with the listed rows in list order; a row outside the store
  // fails with InvalidIndexFormat "vector row {} is unavailable for compaction at dimension {};
  // reload the index from its last saved snapshot before retrying compaction".
  Result<EncodedVectorStore> select_rows(std::span<const std::size_t> rows, std::size_t dimension) const;

  // A store of `rows` rows at `dimension` to be filled in place from its payload (a load reads
  // the file straight into it), its values zero until then; fails as check_payload_size does
  // when `payload_bytes` is not the length of that store's payload.
  static Result<EncodedVectorStore> sized_for_payload(VectorEncoding encoding, std::uint64_t rows,
                                                      std::uint64_t dimension, std::uint64_t payload_bytes);
  // The store's flat sequences in payload order as writable bytes (I8: codes, then scales; one
  // part empty otherwise). They are the payload's bytes on a little-endian host only.
  std::array<std::span<std::uint8_t>, 2> writable_payload_parts();

  std::vector<std::uint8_t> to_payload_bytes() const;
  // The length to_payload_bytes would produce (I8: code count + 4 x scale count).
  std::size_t estimated_payload_bytes() const;
  // Number of whole rows at `dimension` (I8: limited by the scale count; 0 for dimension 0
  // except I8, whose rows are its scales).
  std::size_t row_count(std::size_t dimension) const;
  // Number of stored values (codes for I8).
  std::size_t value_count() const;

  // Read access to the flat sequences (empty for other variants).
  std::span<const float> f32_values() const { return f32_; }
  std::span<const std::uint16_t> patterns() const { return patterns_; }
  std::span<const std::int8_t> i8_codes() const { return codes_; }
  std::span<const float> i8_scales() const { return scales_; }
  // The I8 scan view; nullopt unless the store is I8.
  std::optional<I8RowsView> i8_rows() const;

 private:
  explicit EncodedVectorStore(StoreVariant variant) : variant_(variant) {}
  // score_rows and score_row_range: `rows` null means the run starting at first_row, which
  // must not wrap around.
  void score_batch(const EncodedQuery& query, const std::size_t* rows, std::size_t first_row, std::size_t n,
                   std::size_t dimension, float* out_scores, bool* out_present, const kernels::KernelTable& k) const;

  StoreVariant variant_;
  AlignedVector<float> f32_;
  AlignedVector<std::uint16_t> patterns_;  // F16 or BF16
  AlignedVector<std::int8_t> codes_;
  std::vector<float> scales_;
};

}  // namespace lanternfolio
