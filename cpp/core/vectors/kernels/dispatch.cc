// Run-time kernel selection: the best level this processor supports is chosen once, on first
// use, from cpuid (through the compiler's CPU-feature probe, which also checks that the
// operating system saves the wide registers). Nothing changes it afterwards.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "core/vectors/kernels/dot_kernels.h"
#include "core/vectors/kernels/kernel_table.h"

namespace lanternfolio::kernels {

const KernelTable& kernel_table(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return avx512_kernels();
    case KernelLevel::kAvxVnni: return avx_vnni_kernels();
    case KernelLevel::kAvx2: return avx2_kernels();
    case KernelLevel::kScalar: break;
  }
  return scalar_kernels();
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// F16C (leaf 1, ECX bit 29) and AVX-VNNI (leaf 7 subleaf 1, EAX bit 4) read from cpuid directly:
// clang's feature probe does not know their names. Only consulted once the AVX2 probe, which
// also checks that the operating system saves the YMM registers, has succeeded.
bool cpuid_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
}
bool cpuid_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4)) != 0;
}
#endif

}  // namespace

bool kernel_level_supported(KernelLevel level) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpuid_f16c();
  switch (level) {
    case KernelLevel::kScalar: return true;
    case KernelLevel::kAvx2: return avx2;
    case KernelLevel::kAvxVnni: return avx2 && cpuid_avx_vnni();
    case KernelLevel::kAvx512:
      return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  }
  return false;
#else
  return level == KernelLevel::kScalar;
#endif
}

KernelLevel best_kernel_level() {
  for (KernelLevel level : {KernelLevel::kAvx512, KernelLevel::kAvxVnni, KernelLevel::kAvx2}) {
    if (kernel_level_supported(level)) return level;
  }
  return KernelLevel::kScalar;
}

const KernelTable& active_kernels() {
  static const KernelTable& best = kernel_table(best_kernel_level());
  return best;
}

const char* kernel_level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return "avx512";
    case KernelLevel::kAvxVnni: return "avx_vnni";
    case KernelLevel::kAvx2: return "avx2";
    case KernelLevel::kScalar: break;
  }
  return "scalar";
}

}  // namespace lanternfolio::kernels

extern "C" std::int32_t lanternfolio_dot_i8_aarch64_dotprod(const std::int8_t* a, const std::int8_t* b,
                                                             std::size_t n) {
  return lanternfolio::kernels::active_kernels().dot_i8(a, b, n);
}

namespace lanternfolio {

std::optional<double> dot_f32(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  return kernels::active_kernels().dot_f32(a.data(), b.data(), a.size());
}

std::optional<double> dot_f16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  if (a.size() != b.size()) return std::nullopt;
  return kernels::active_kernels().dot_f16(a.data(), b.data(), a.size());
}

std::optional<double> dot_bf16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  if (a.size() != b.size()) return std::nullopt;
  return kernels::active_kernels().dot_bf16(a.data(), b.data(), a.size());
}

DotI8PreparedFn dot_i8_prepared_kernel() { return kernels::active_kernels().dot_i8_prepared; }

std::int32_t sum_i8_codes(const std::int8_t* codes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(codes[i]));
  return static_cast<std::int32_t>(sum);
}

}  // namespace lanternfolio
