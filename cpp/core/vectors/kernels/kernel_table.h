// Internal: the per-level kernel tables, the scalar references and the run-time selection.
// A table is a set of plain function pointers; the active one is chosen once from cpuid and
// can be replaced by tests through set_kernel_level_for_testing. Not for engine callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lanternfolio::kernels {

enum class KernelLevel { kScalar, kAvx2, kAvxVnni, kAvx512 };

struct KernelTable {
  KernelLevel level;
  std::int32_t (*dot_i8)(const std::int8_t* a, const std::int8_t* b, std::size_t n);
  std::int32_t (*dot_i8_prepared)(const std::int8_t* row, const std::int8_t* query, std::size_t n,
                                  std::int32_t query_sum);
  // Four rows against one query in one pass (results as dot_i8_prepared for each row); lets
  // short rows share the query loads and overlap their memory reads.
  void (*dot_i8_prepared_x4)(const std::int8_t* const* rows, const std::int8_t* query, std::size_t n,
                             std::int32_t query_sum, std::int32_t* out);
  // Lengths are already known to be equal.
  double (*dot_f32)(const float* a, const float* b, std::size_t n);
  double (*dot_f16)(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
  double (*dot_bf16)(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
  // The same products with the query already widened to float once per search; summation
  // order as in dot_f16 / dot_bf16, so the results are identical.
  double (*dot_f16_widened)(const std::uint16_t* row, const float* query, std::size_t n);
  double (*dot_bf16_widened)(const std::uint16_t* row, const float* query, std::size_t n);
};

// dot_i8_prepared_x4 built from the one-row kernel, for levels without a dedicated one.
template <std::int32_t (*One)(const std::int8_t*, const std::int8_t*, std::size_t, std::int32_t)>
void dot_i8_prepared_x4_by_row(const std::int8_t* const* rows, const std::int8_t* query, std::size_t n,
                               std::int32_t query_sum, std::int32_t* out) {
  for (int j = 0; j < 4; ++j) out[j] = One(rows[j], query, n, query_sum);
}

const KernelTable& scalar_kernels();
const KernelTable& avx2_kernels();
const KernelTable& avx_vnni_kernels();
const KernelTable& avx512_kernels();

// Whether this processor (and operating system) can run the given level.
bool kernel_level_supported(KernelLevel level);
// The best supported level.
KernelLevel best_kernel_level();
// The table in use.
const KernelTable& active_kernels();
// Tests only: makes `level` the active level (it must be supported; returns false otherwise).
bool set_kernel_level_for_testing(KernelLevel level);
const char* kernel_level_name(KernelLevel level);

}  // namespace lanternfolio::kernels
