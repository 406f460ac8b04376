// Scalar reference kernels: plain loops, the definition the vector kernels are tested against.
#include <cstdint>

#include "core/vectors/conversions.h"
#include "core/vectors/kernels/kernel_table.h"

namespace lanternfolio::kernels {
namespace {

// Each product fits easily in 32 bits (at most -128 x -128 = 16384), and summing in uint32 and
// casting back gives the two's complement wrap that dot_kernels.h promises for long inputs. For
// example, a = {-128, 127} and b = {-128, 1} give 16384 + 127 = 16511.
std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::uint32_t sum = 0;  // unsigned: the wrap-around beyond 2^31 is defined
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]));
  }
  return static_cast<std::int32_t>(sum);
}

// query_sum is ignored because no sign flip happens here. The signature still matches
// DotI8PreparedFn, so this function can fill the table slot and instantiate score_i8_rows_by_row.
std::int32_t dot_i8_prepared(const std::int8_t* row, const std::int8_t* query, std::size_t n, std::int32_t) {
  return dot_i8(row, query, n);
}

// Products of two floats are exact in double; the sum is sequential in double.
double dot_f32(const float* a, const float* b, std::size_t n) {
  // Sums in index order. This sequential order is the reference that the vector kernels may differ
  // from in the last bits.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

// Each half is widened exactly through f16_bits_to_f32. The product of two widened values is exact
// in double, so only the additions round.
double dot_f16(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<double>(f16_bits_to_f32(a[i])) * static_cast<double>(f16_bits_to_f32(b[i]));
  }
  return sum;
}

double dot_bf16(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<double>(bf16_bits_to_f32(a[i])) * static_cast<double>(bf16_bits_to_f32(b[i]));
  }
  return sum;
}

// Same loop and order as dot_f16, so the result matches it bit for bit whenever query[i] is the
// f16_bits_to_f32 of the original query code.
double dot_f16_widened(const std::uint16_t* row, const float* query, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(f16_bits_to_f32(row[i])) * static_cast<double>(query[i]);
  return sum;
}

double dot_bf16_widened(const std::uint16_t* row, const float* query, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(bf16_bits_to_f32(row[i])) * static_cast<double>(query[i]);
  return sum;
}

// Row-first argument order for the batch routine (the product is commutative).
double dot_f32_row_query(const float* row, const float* query, std::size_t n) { return dot_f32(query, row, n); }

// Built at compile time from the one-row kernels. The batch slots come from the generic templates
// in kernel_table.h, and dot_f32_rows goes through dot_f32_row_query so each score equals
// dot_f32(query, row).
constexpr KernelTable kScalarTable{
    .level = KernelLevel::kScalar,
    .dot_i8 = dot_i8,
    .dot_i8_prepared = dot_i8_prepared,
    .dot_f32 = dot_f32,
    .dot_f16 = dot_f16,
    .dot_bf16 = dot_bf16,
    .dot_f16_widened = dot_f16_widened,
    .dot_bf16_widened = dot_bf16_widened,
    .score_i8_rows = score_i8_rows_by_row<dot_i8_prepared>,
    .dot_f32_rows = dot_rows_by_row<float, dot_f32_row_query>,
    .dot_f16_rows = dot_rows_by_row<std::uint16_t, dot_f16_widened>,
    .dot_bf16_rows = dot_rows_by_row<std::uint16_t, dot_bf16_widened>,
};

}  // namespace

// Refers to a namespace-scope constant, so the returned reference stays valid for the whole
// process.
const KernelTable& scalar_kernels() { return kScalarTable; }

}  // namespace lanternfolio::kernels
