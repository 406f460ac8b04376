// Scan throughput of the encoded vector store against a plain read of the same bytes.
// For every encoding and dimension in {128, 384, 768, 1536} it scores all N rows of a store
// whose row data exceeds the caches against one query, and reports GB/s of row data for
//   read  : a plain sum over the store's bytes (AVX-512 where present, else AVX2; the memory-bandwidth floor),
//   batch : EncodedVectorStore::score_rows over blocks of row numbers,
//   run   : EncodedVectorStore::score_row_range over blocks of 256 consecutive rows, as the
//           index's unfiltered search scans,
//   i8fast: (I8 only) the inline scan helper score_i8_row, as the index's I8 path uses it.
// Usage: vector_scan_bench [working-set MiB, default 1024] [repetitions, default 3] [i8|f16|bf16|f32|all]
//        [dimension, default all four]
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "core/vectors/encoded_vector_store.h"
#include "core/vectors/kernels/kernel_table.h"

namespace lf = lanternfolio;

namespace {

__attribute__((target("avx2"))) std::uint64_t plain_read_256(const std::uint8_t* p, std::size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
  std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) sum += p[i];
  return sum;
}

// The same sum with 64-byte loads and eight accumulators: the faster of the two plain reads is
// the floor a scan is compared with.
__attribute__((target("avx512f"))) std::uint64_t plain_read_512(const std::uint8_t* p, std::size_t n) {
  __m512i a[8];
  for (auto& v : a) v = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 512 <= n; i += 512) {
    for (int k = 0; k < 8; ++k) a[k] = _mm512_add_epi64(a[k], _mm512_loadu_si512(p + i + 64 * k));
  }
  for (int k = 1; k < 8; ++k) a[0] = _mm512_add_epi64(a[0], a[k]);
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, a[0]);  // not _mm512_reduce_add_epi64: GCC 12's header trips -Wuninitialized
  std::uint64_t sum = 0;
  for (std::uint64_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += p[i];
  return sum;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double best_seconds(int repetitions, F&& f) {
  double best = 1e30;
  for (int r = 0; r < repetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

std::size_t bytes_per_value(lf::VectorEncoding e) {
  switch (e) {
    case lf::VectorEncoding::kF32: return 4;
    case lf::VectorEncoding::kF16:
    case lf::VectorEncoding::kBF16: return 2;
    default: return 1;
  }
}

// A store of `rows` rows built from 64 distinct random rows repeated (the content does not
// matter for bandwidth; building a gigabyte of distinct rows would dominate the run).
lf::EncodedVectorStore build_store(lf::VectorEncoding e, std::size_t rows, std::size_t d, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  auto seed = *lf::EncodedVectorStore::empty(e);
  for (int r = 0; r < 64; ++r) {
    std::vector<float> row(d);
    for (auto& x : row) x = dist(rng);
    lf::normalize_unit_l2(row);
    seed.push(row);
  }
  const auto seed_bytes = seed.to_payload_bytes();
  const std::size_t row_bytes = d * bytes_per_value(e);
  std::vector<std::uint8_t> payload(rows * row_bytes + (e == lf::VectorEncoding::kI8ScalarQuantized ? rows * 4 : 0));
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(payload.data() + r * row_bytes, seed_bytes.data() + (r % 64) * row_bytes, row_bytes);
  if (e == lf::VectorEncoding::kI8ScalarQuantized) {
    const std::uint8_t* scales = seed_bytes.data() + 64 * row_bytes;
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(payload.data() + rows * row_bytes + r * 4, scales + (r % 64) * 4, 4);
  }
  return *lf::EncodedVectorStore::from_payload_bytes(e, rows, d, payload);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("kernel level: %s, working set %zu MiB, best of %d\n",
              lf::kernels::kernel_level_name(lf::kernels::active_kernels().level), mib, repetitions);
  std::printf("%-5s %5s %9s %9s %9s %9s %9s %7s %7s %7s\n", "enc", "d", "rows", "read", "batch", "run", "i8fast", "batch%",
              "run%", "fast%");
  std::mt19937 rng(42);
  volatile float sink = 0.0f;
  volatile std::uint64_t sink_read = 0;
  const lf::VectorEncoding encodings[] = {lf::VectorEncoding::kI8ScalarQuantized, lf::VectorEncoding::kF16,
                                          lf::VectorEncoding::kBF16, lf::VectorEncoding::kF32};
  const char* names[] = {"i8", "f16", "bf16", "f32"};
  constexpr std::size_t kBlock = 2048;
  std::vector<std::size_t> ids(kBlock);
  std::vector<float> scores(kBlock);
  std::unique_ptr<bool[]> present(new bool[kBlock]);
  for (std::size_t ei = 0; ei < 4; ++ei) {
    const auto e = encodings[ei];
    if (argc > 3 && std::strcmp(argv[3], "all") != 0 && std::strcmp(argv[3], names[ei]) != 0) continue;
    for (std::size_t d : {128u, 384u, 768u, 1536u}) {
      if (argc > 4 && d != std::strtoull(argv[4], nullptr, 10)) continue;
      const std::size_t row_bytes = d * bytes_per_value(e) + (e == lf::VectorEncoding::kI8ScalarQuantized ? 4 : 0);
      const std::size_t rows = (mib << 20) / row_bytes;
      auto store = build_store(e, rows, d, rng);
      std::vector<float> qv(d);
      std::normal_distribution<float> dist(0.0f, 1.0f);
      for (auto& x : qv) x = dist(rng);
      lf::normalize_unit_l2(qv);
      const auto query = *lf::encode_query_owned(e, qv);
      const double total = static_cast<double>(rows * row_bytes);

      const bool wide_read = __builtin_cpu_supports("avx512f");
      auto read_all = [&] {
        auto* plain_read = wide_read ? &plain_read_512 : &plain_read_256;
        std::uint64_t s = 0;
        if (e == lf::VectorEncoding::kF32) {
          s += plain_read(reinterpret_cast<const std::uint8_t*>(store.f32_values().data()), store.f32_values().size_bytes());
        } else if (e == lf::VectorEncoding::kI8ScalarQuantized) {
          s += plain_read(reinterpret_cast<const std::uint8_t*>(store.i8_codes().data()), store.i8_codes().size_bytes());
          s += plain_read(reinterpret_cast<const std::uint8_t*>(store.i8_scales().data()), store.i8_scales().size_bytes());
        } else {
          s += plain_read(reinterpret_cast<const std::uint8_t*>(store.patterns().data()), store.patterns().size_bytes());
        }
        sink_read = s;
      };
      auto batch_scan = [&] {
        float best = -1e30f;
        for (std::size_t base = 0; base < rows; base += kBlock) {
          const std::size_t n = std::min(kBlock, rows - base);
          for (std::size_t i = 0; i < n; ++i) ids[i] = base + i;
          store.score_rows(query, std::span(ids).first(n), d, scores.data(), present.get());
          for (std::size_t i = 0; i < n; ++i) best = std::max(best, scores[i]);
        }
        sink = best;
      };
      auto run_scan = [&] {
        constexpr std::size_t kRun = 256;
        float best = -1e30f;
        for (std::size_t base = 0; base < rows; base += kRun) {
          const std::size_t n = std::min(kRun, rows - base);
          store.score_row_range(query, base, n, d, scores.data(), present.get());
          for (std::size_t i = 0; i < n; ++i) best = std::max(best, scores[i]);
        }
        sink = best;
      };
      const bool is_i8 = e == lf::VectorEncoding::kI8ScalarQuantized;
      const auto view = is_i8 ? *store.i8_rows() : lf::I8RowsView{};
      const auto prepared = is_i8 ? *lf::prepare_i8_query(query) : lf::I8PreparedQuery{};
      const std::size_t ahead = lf::i8_prefetch_distance(d);
      auto fast_scan = [&] {
        float best = -1e30f;
        for (std::size_t r = 0; r < rows; ++r) {
          if (r + ahead < rows) lf::prefetch_i8_row(view, r + ahead, d);
          const auto s = lf::score_i8_row(view, prepared, r, d);
          if (s && *s > best) best = *s;
        }
        sink = best;
      };
      // Interleaved repetitions, best time of each: the machine is shared, so the three are
      // measured side by side rather than one after the other.
      double t_read = 1e30, t_batch = 1e30, t_run = 1e30, t_fast = 0.0;
      if (is_i8) t_fast = 1e30;
      for (int rep = 0; rep < repetitions; ++rep) {
        t_read = std::min(t_read, best_seconds(1, read_all));
        t_batch = std::min(t_batch, best_seconds(1, batch_scan));
        t_run = std::min(t_run, best_seconds(1, run_scan));
        if (is_i8) t_fast = std::min(t_fast, best_seconds(1, fast_scan));
      }
      const double g_read = total / t_read / 1e9, g_batch = total / t_batch / 1e9, g_run = total / t_run / 1e9;
      const double g_fast = t_fast > 0 ? total / t_fast / 1e9 : 0.0;
      std::printf("%-5s %5zu %9zu %9.2f %9.2f %9.2f %9.2f %6.0f%% %6.0f%% %6.0f%%\n", names[ei], d, rows, g_read, g_batch,
                  g_run, g_fast, 100.0 * g_batch / g_read, 100.0 * g_run / g_read,
                  g_fast > 0 ? 100.0 * g_fast / g_read : 0.0);
      std::fflush(stdout);
    }
  }
  return 0;
}
