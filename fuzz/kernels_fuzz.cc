// Differential fuzz target for the dot-product kernels: every kernel level this processor can run
// must agree with the scalar reference, exactly for int8 (including the 32-bit wrap-around of
// long inputs) and within a float-summation error bound for f32, binary16 and bfloat16; the
// widened-query forms must equal the plain forms of the same level bit for bit.
//
// Input: byte 0 picks the element type (low 2 bits) and, for int8, a repeat factor (bits 2-7: the
// rest of the input is repeated 1 + 16 x that many times, at most 512 KiB in all, so inputs can
// pass 131,072 elements); the rest is split into two equal halves, the two sequences.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/vectors/conversions.h"
#include "core/vectors/kernels/dot_kernels.h"
#include "core/vectors/kernels/kernel_table.h"

namespace {

using lanternfolio::kernels::KernelLevel;
using lanternfolio::kernels::KernelTable;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<const KernelTable*> supported_tables() {
  using namespace lanternfolio::kernels;
  std::vector<const KernelTable*> tables;
  if (kernel_level_supported(KernelLevel::kAvx2)) tables.push_back(&avx2_kernels());
  if (kernel_level_supported(KernelLevel::kAvxVnni)) tables.push_back(&avx_vnni_kernels());
  if (kernel_level_supported(KernelLevel::kAvx512)) tables.push_back(&avx512_kernels());
  return tables;
}

template <typename T>
std::vector<T> elements(const std::uint8_t* bytes, std::size_t count) {
  std::vector<T> out(count);
  if (count > 0) std::memcpy(out.data(), bytes, count * sizeof(T));
  return out;
}

// A float kernel result against the double-precision sequential reference. `magnitude` is the
// sum of |a[i] x b[i]| over the finite products and `finite_inputs` whether every input was
// finite. Kernels accumulate in float lanes, so a finite result may differ from the reference by
// the float summation bound; non-finite inputs must give the same class of result (NaN, or the
// same infinity). When the finite products could overflow a float accumulator nothing is checked.
void check_close(double kernel, double reference, double magnitude, bool finite_inputs, std::size_t n) {
  if (!(magnitude <= static_cast<double>(FLT_MAX) / 4)) return;
  if (!finite_inputs) {
    if (std::isnan(reference)) {
      check(std::isnan(kernel));
    } else if (std::isinf(reference)) {
      check(kernel == reference);
    }
    if (!std::isfinite(reference)) return;
  }
  check(std::isfinite(kernel));
  const double bound = 2.0 * static_cast<double>(n + 16) * FLT_EPSILON * magnitude +
                       static_cast<double>(n + 1) * static_cast<double>(FLT_MIN);
  check(std::fabs(kernel - reference) <= bound);
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

void fuzz_i8(const std::uint8_t* bytes, std::size_t n, const std::vector<const KernelTable*>& tables) {
  const auto a = elements<std::int8_t>(bytes, n);
  const auto b = elements<std::int8_t>(bytes + n, n);
  const auto& scalar = lanternfolio::kernels::scalar_kernels();
  const std::int32_t reference = scalar.dot_i8(a.data(), b.data(), n);
  std::int64_t exact = 0;
  for (std::size_t i = 0; i < n; ++i) exact += static_cast<std::int64_t>(a[i]) * b[i];
  check(reference == static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(exact))));
  const std::int32_t query_sum = lanternfolio::sum_i8_codes(b.data(), n);
  check(scalar.dot_i8_prepared(a.data(), b.data(), n, query_sum) == reference);
  for (const KernelTable* table : tables) {
    check(table->dot_i8(a.data(), b.data(), n) == reference);
    check(table->dot_i8_prepared(a.data(), b.data(), n, query_sum) == reference);
  }
  check(lanternfolio_dot_i8_aarch64_dotprod(a.data(), b.data(), n) == reference);
  check(lanternfolio::dot_i8_prepared_kernel()(a.data(), b.data(), n, query_sum) == reference);
}

void fuzz_f32(const std::uint8_t* bytes, std::size_t n, const std::vector<const KernelTable*>& tables) {
  const auto a = elements<float>(bytes, n);
  const auto b = elements<float>(bytes + n * sizeof(float), n);
  double magnitude = 0.0;
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    finite = finite && std::isfinite(a[i]) && std::isfinite(b[i]);
    const double p = static_cast<double>(a[i]) * static_cast<double>(b[i]);
    if (std::isfinite(p)) magnitude += std::fabs(p);
  }
  const double reference = lanternfolio::kernels::scalar_kernels().dot_f32(a.data(), b.data(), n);
  for (const KernelTable* table : tables) check_close(table->dot_f32(a.data(), b.data(), n), reference, magnitude, finite, n);
  auto through_dispatch = lanternfolio::dot_f32(a, b);
  check(through_dispatch.has_value());
  check_close(*through_dispatch, reference, magnitude, finite, n);
}

void fuzz_u16(bool bf16, const std::uint8_t* bytes, std::size_t n, const std::vector<const KernelTable*>& tables) {
  const auto a = elements<std::uint16_t>(bytes, n);
  const auto b = elements<std::uint16_t>(bytes + n * sizeof(std::uint16_t), n);
  auto widen = [bf16](std::uint16_t bits) {
    return bf16 ? lanternfolio::bf16_bits_to_f32(bits) : lanternfolio::f16_bits_to_f32(bits);
  };
  std::vector<float> query(n);
  double magnitude = 0.0;
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    query[i] = widen(b[i]);
    const float x = widen(a[i]);
    finite = finite && std::isfinite(x) && std::isfinite(query[i]);
    const double p = static_cast<double>(x) * static_cast<double>(query[i]);
    if (std::isfinite(p)) magnitude += std::fabs(p);
  }
  const auto& scalar = lanternfolio::kernels::scalar_kernels();
  auto plain = [bf16](const KernelTable& t, const std::uint16_t* x, const std::uint16_t* y, std::size_t m) {
    return bf16 ? t.dot_bf16(x, y, m) : t.dot_f16(x, y, m);
  };
  auto widened = [bf16](const KernelTable& t, const std::uint16_t* x, const float* y, std::size_t m) {
    return bf16 ? t.dot_bf16_widened(x, y, m) : t.dot_f16_widened(x, y, m);
  };
  const double reference = plain(scalar, a.data(), b.data(), n);
  check(same_double(widened(scalar, a.data(), query.data(), n), reference));
  for (const KernelTable* table : tables) {
    const double result = plain(*table, a.data(), b.data(), n);
    check_close(result, reference, magnitude, finite, n);
    check(same_double(widened(*table, a.data(), query.data(), n), result));
  }
  auto through_dispatch = bf16 ? lanternfolio::dot_bf16(a, b) : lanternfolio::dot_f16(a, b);
  check(through_dispatch.has_value());
  check_close(*through_dispatch, reference, magnitude, finite, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const KernelTable*> tables = supported_tables();
  if (size < 1) return 0;
  const unsigned kind = data[0] & 3u;
  constexpr std::size_t kMaxBody = std::size_t{512} << 10;
  const std::size_t repeat = kind == 0 ? 1 + 16 * static_cast<std::size_t>(data[0] >> 2) : 1;
  std::vector<std::uint8_t> body(data + 1, data + size);
  for (std::size_t r = 1; r < repeat && body.size() + (size - 1) <= kMaxBody; ++r) {
    body.insert(body.end(), data + 1, data + size);
  }
  const std::size_t width = kind == 0 ? 1 : kind == 1 ? 4 : 2;
  const std::size_t n = body.size() / (2 * width);
  switch (kind) {
    case 0: fuzz_i8(body.data(), n, tables); break;
    case 1: fuzz_f32(body.data(), n, tables); break;
    case 2: fuzz_u16(false, body.data(), n, tables); break;
    default: fuzz_u16(true, body.data(), n, tables); break;
  }
  return 0;
}
