// The dot-product kernels behind the vector store: the exact int8 dot product and the f32,
// binary16 and bfloat16 dot products delivering a double. The implementation (AVX-512, AVX-VNNI,
// AVX2 with F16C/FMA, or scalar) is chosen once per process from the processor's capabilities on
// first use. All entry points are pure reads of their arguments and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The exact sum of a[i] * b[i] for i < n. Exact (no overflow possible) for n below 131,072
// with codes in -128..127. For longer inputs the result is the exact sum reduced modulo 2^32
// into a signed 32-bit integer (two's complement wrap-around); every implementation agrees.
extern "C" std::int32_t lanternfolio_dot_i8_aarch64_dotprod(const std::int8_t* a, const std::int8_t* b,
                                                             std::size_t n);

namespace lanternfolio {

// Dot products of two sequences; nullopt (a refusal) when the lengths differ. The summation
// order is the kernel's own, so the result may differ from a sequential sum in the last bits.
std::optional<double> dot_f32(std::span<const float> a, std::span<const float> b);
// Both sequences hold binary16 (respectively bfloat16) bit patterns; products are taken of the
// exactly widened values.
std::optional<double> dot_f16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);
std::optional<double> dot_bf16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

// The int8 dot product with the query-side work done in advance: `query_sum` is the sum of the
// query codes (wrapping in 32 bits), which the unsigned-by-signed instructions need to undo the
// sign flip of the row. Results equal lanternfolio_dot_i8_aarch64_dotprod(row, query, n).
using DotI8PreparedFn = std::int32_t (*)(const std::int8_t* row, const std::int8_t* query, std::size_t n,
                                         std::int32_t query_sum);
DotI8PreparedFn dot_i8_prepared_kernel();
std::int32_t sum_i8_codes(const std::int8_t* codes, std::size_t n);

}  // namespace lanternfolio
