// Throughput of keyword-index ingestion (Bm25Index::add_chunk, chunks/s) on synthetic
// English-like chunks: Zipf-distributed pseudo-words over a fixed vocabulary, as
// bench/_common.py makes them for bench_ingest.py. Plain main; arguments: chunk count (default
// 200000), words per chunk (default 50), rounds (default 3, each a fresh index; the median is
// printed with every round). Rates are of this thread's CPU time, with the wall-time rate beside.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/bm25/bm25_index.h"

using namespace lanternfolio;
using Clock = std::chrono::steady_clock;

// This thread's CPU time: on a shared machine, the time it was not running does not count.
static double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t words = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  std::mt19937_64 rng(5);
  const char* letters = "etaoinshrdlucmfwypvbgkjqxz";
  std::vector<std::string> vocabulary(50000);
  for (auto& word : vocabulary) {
    const int length = 2 + static_cast<int>(rng() % 8);
    for (int i = 0; i < length; ++i) word.push_back(letters[rng() % 26]);
  }
  // Zipf(1.2) ranks by inverting the continuous approximation of the distribution.
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::string> chunks(count);
  for (auto& chunk : chunks) {
    for (std::size_t w = 0; w < words; ++w) {
      const double u = uniform(rng);
      const auto rank = static_cast<std::size_t>(std::pow(1.0 - u, -1.0 / 0.2));
      if (w > 0) chunk.push_back(' ');
      chunk += vocabulary[std::min(rank, vocabulary.size()) - 1];
    }
  }
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  std::printf("corpus: %zu chunks of %zu words, %.1f MB\n", count, words, bytes / 1e6);

  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    Bm25Index index(HybridConfiguration{});
    const auto t0 = Clock::now();
    const double cpu0 = thread_seconds();
    for (std::size_t i = 0; i < chunks.size(); ++i) index.add_chunk(i, chunks[i], true);
    const double cpu = thread_seconds() - cpu0;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rates.push_back(count / cpu);
    std::printf("round %d: %.0f chunks/s of CPU time, %.0f of wall time (%zu terms)\n", r + 1, count / cpu,
                count / secs, index.term_count());
  }
  std::sort(rates.begin(), rates.end());
  std::printf("median: %.0f chunks/s of CPU time\n", rates[rates.size() / 2]);
  return 0;
}
