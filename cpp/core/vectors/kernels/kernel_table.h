// Internal: the per-level kernel tables, the scalar references and the run-time selection.
// A table is a set of plain function pointers; the active one is chosen once from cpuid. Tests
// and benchmarks that compare levels take a level's table (kernel_table) and pass it in.
// Not for engine callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lanternfolio::kernels {

enum class KernelLevel { kScalar, kAvx2, kAvxVnni, kAvx512 };

// A batch of rows to score against one query. Row r of the flat `data` (value_count values)
// starts at r x dimension; a row whose offset or end overflows or runs past value_count gets
// out_present false and out_scores 0. The query has exactly `dimension` elements. The rows are
// rows[0..n) or, when `rows` is null, the run first_row, first_row + 1, ..., first_row + n - 1
// (an unfiltered scan), which needs no list of row numbers at all; a run must not wrap around
// (first_row + n fits in a size_t).
struct RowBatch {
  const void* data;
  std::size_t value_count;
  std::size_t dimension;
  const std::size_t* rows;
  std::size_t n;
  float* out_scores;
  bool* out_present;
  std::size_t first_row = 0;
};

// Helpers for the batch routines. `static`: each kernel file, compiled for its own instruction
// set, keeps its own copy, so the linker can never hand one file's copy to another.
// Bounds rule shared by every batch routine; false when the row cannot be scored.
static inline bool batch_row_offset(std::size_t row, std::size_t dimension, std::size_t value_count, std::size_t* offset) {
  std::size_t end = 0;
  return !__builtin_mul_overflow(row, dimension, offset) && !__builtin_add_overflow(*offset, dimension, &end) &&
         end <= value_count;
}

// Rows a scan requests ahead so that about 8 KiB of row data is in flight.
static inline std::size_t batch_prefetch_rows(std::size_t row_bytes) {
  const std::size_t rows = row_bytes == 0 ? 64 : 8192 / row_bytes;
  return rows < 1 ? 1 : (rows > 64 ? 64 : rows);
}

// Row i of the batch.
static inline std::size_t batch_row(const RowBatch& b, std::size_t i) {
  return b.rows != nullptr ? b.rows[i] : b.first_row + i;
}

// For a run (rows null): how many of its leading rows lie inside the data; the others are
// absent. Settles the bounds rule for the whole run at once.
static inline std::size_t batch_run_rows_inside(const RowBatch& b) {
  if (b.dimension == 0) return b.n;  // every row is empty, so inside
  const std::size_t rows_inside = b.value_count / b.dimension;
  if (b.first_row >= rows_inside) return 0;
  return b.n < rows_inside - b.first_row ? b.n : rows_inside - b.first_row;
}

// True when the batch's rows are one run of consecutive row numbers (an unfiltered scan, or a
// dense stretch of a filtered one). Such a run is a stream the hardware prefetcher follows by
// itself; requesting its rows in software as well only competes with it.
static inline bool batch_rows_consecutive(const RowBatch& b) {
  if (b.rows == nullptr) return true;
  return b.n != 0 && b.rows[b.n - 1] >= b.rows[0] && b.rows[b.n - 1] - b.rows[0] == b.n - 1;
}

struct KernelTable {
  KernelLevel level;
  std::int32_t (*dot_i8)(const std::int8_t* a, const std::int8_t* b, std::size_t n);
  std::int32_t (*dot_i8_prepared)(const std::int8_t* row, const std::int8_t* query, std::size_t n,
                                  std::int32_t query_sum);
  // Lengths are already known to be equal.
  double (*dot_f32)(const float* a, const float* b, std::size_t n);
  double (*dot_f16)(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
  double (*dot_bf16)(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
  // The same products with the query already widened to float once per search; summation
  // order as in dot_f16 / dot_bf16, so the results are identical.
  double (*dot_f16_widened)(const std::uint16_t* row, const float* query, std::size_t n);
  double (*dot_bf16_widened)(const std::uint16_t* row, const float* query, std::size_t n);

  // Batch scans with the row kernel inlined (no call per row). I8: complete scores
  // scales[row] x (float(dot) x query_scale), also absent when row >= scale_count.
  void (*score_i8_rows)(const RowBatch& batch, const float* scales, std::size_t scale_count,
                        const std::int8_t* query, std::int32_t query_sum, float query_scale);
  // F32 / F16 / BF16 (the 16-bit queries widened): the double dot product rounded to float,
  // exactly as dot_f32(query, row) / dot_f16_widened / dot_bf16_widened give it; the caller
  // applies the rules for non-finite results.
  void (*dot_f32_rows)(const RowBatch& batch, const float* query);
  void (*dot_f16_rows)(const RowBatch& batch, const float* query);
  void (*dot_bf16_rows)(const RowBatch& batch, const float* query);
};

// Batch routines built from a level's one-row kernels, for levels without dedicated ones.
template <std::int32_t (*Dot)(const std::int8_t*, const std::int8_t*, std::size_t, std::int32_t)>
void score_i8_rows_by_row(const RowBatch& b, const float* scales, std::size_t scale_count, const std::int8_t* query,
                          std::int32_t query_sum, float query_scale) {
  const auto* codes = static_cast<const std::int8_t*>(b.data);
  for (std::size_t i = 0; i < b.n; ++i) {
    std::size_t offset = 0;
    const std::size_t row = batch_row(b, i);
    if (!batch_row_offset(row, b.dimension, b.value_count, &offset) || row >= scale_count) {
      b.out_scores[i] = 0.0f;
      b.out_present[i] = false;
      continue;
    }
    const float dot = static_cast<float>(Dot(codes + offset, query, b.dimension, query_sum));
    const float scaled = dot * query_scale;
    b.out_scores[i] = scales[row] * scaled;
    b.out_present[i] = true;
  }
}

template <typename Elem, double (*Dot)(const Elem*, const float*, std::size_t)>
void dot_rows_by_row(const RowBatch& b, const float* query) {
  const auto* data = static_cast<const Elem*>(b.data);
  for (std::size_t i = 0; i < b.n; ++i) {
    std::size_t offset = 0;
    if (!batch_row_offset(batch_row(b, i), b.dimension, b.value_count, &offset)) {
      b.out_scores[i] = 0.0f;
      b.out_present[i] = false;
      continue;
    }
    b.out_scores[i] = static_cast<float>(Dot(data + offset, query, b.dimension));
    b.out_present[i] = true;
  }
}

const KernelTable& scalar_kernels();
const KernelTable& avx2_kernels();
const KernelTable& avx_vnni_kernels();
const KernelTable& avx512_kernels();

// Whether this processor (and operating system) can run the given level.
bool kernel_level_supported(KernelLevel level);
// The best supported level.
KernelLevel best_kernel_level();
// The table of `level`; call it only where kernel_level_supported(level).
const KernelTable& kernel_table(KernelLevel level);
// The table in use: the best supported level's.
const KernelTable& active_kernels();
const char* kernel_level_name(KernelLevel level);

}  // namespace lanternfolio::kernels
