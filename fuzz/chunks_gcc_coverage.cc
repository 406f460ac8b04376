// Coverage bridge for building the chunk fuzz target with GCC (the engine needs C++23 library
// features clang-14 cannot compile) and linking clang's libFuzzer runtime. The fuzzed objects
// are compiled with -fsanitize-coverage=trace-pc and their __sanitizer_cov_trace_pc calls are
// renamed to lf_cov_trace_pc (objcopy --redefine-sym); this file, compiled without coverage,
// hashes each caller address into an 8-bit counter table registered with libFuzzer.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 16;
std::uint8_t g_counters[kCounters];
std::uintptr_t g_pcs[2 * kCounters];
std::uintptr_t g_previous = 0;

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) g_pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
    __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kCounters);
  }
} g_register;
}  // namespace

extern "C" void lf_cov_trace_pc() {
  // Edge-like coverage: the current block mixed with the previous one.
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc ^ (pc >> 15)) * 0x9E3779B1u;
  ++g_counters[(block ^ g_previous) & (kCounters - 1)];
  g_previous = block >> 1;
}
