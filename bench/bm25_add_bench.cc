// Throughput of keyword-index ingestion (Bm25Index::add_chunk, chunks/s) on synthetic
// English-like chunks: Zipf-distributed pseudo-words over a fixed vocabulary, as
// bench/_common.py makes them for bench_ingest.py. Then, on the last round's index: the load of
// its payload bytes, and the maintenance a deletion and an update need (deactivating every other
// chunk, given its text; replacing a few hundred chunks' texts). Plain main; arguments: chunk
// count (default 200000), words per chunk (default 50), rounds (default 3, each a fresh index;
// the median is printed with every round). Rates are of this thread's CPU time, with the
// wall-time rate beside.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <cstdint>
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
  Bm25Index index(HybridConfiguration{});
  for (int r = 0; r < rounds; ++r) {
    index = Bm25Index(HybridConfiguration{});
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

  // Load: the index built again from its own payload bytes (the fastest of three).
  const std::vector<std::uint8_t> payload = index.to_payload_bytes().value();
  double fastest = 1e300;
  for (int r = 0; r < 3; ++r) {
    const double load0 = thread_seconds();
    auto loaded = Bm25Index::from_payload_bytes(HybridConfiguration{}, payload);
    fastest = std::min(fastest, thread_seconds() - load0);
    if (!loaded || loaded->term_count() != index.term_count()) return 1;
  }
  std::printf("load: %.3f s of CPU time (%.1f MB payload)\n", fastest, payload.size() / 1e6);

  // Deletion: every other chunk, as a record's deletion deactivates its chunks.
  double cpu0 = thread_seconds();
  std::size_t deactivated = 0;
  for (std::size_t i = 0; i < chunks.size(); i += 2, ++deactivated) index.deactivate_chunk(i, chunks[i]);
  double cpu = thread_seconds() - cpu0;
  std::printf("deactivate: %.0f chunks/s of CPU time (%zu chunks)\n", deactivated / cpu, deactivated);
  // Replacement of an indexed chunk's text: its postings are taken out of every list it is in.
  const std::size_t replaced = std::min<std::size_t>(300, chunks.size() / 2);
  cpu0 = thread_seconds();
  for (std::size_t r = 0; r < replaced; ++r) {
    const std::size_t i = 1 + 2 * (r * 7919 % (chunks.size() / 2));
    index.replace_chunk(i, chunks[i], chunks[(i + 1) % chunks.size()], true);
  }
  cpu = thread_seconds() - cpu0;
  std::printf("replace: %.0f chunks/s of CPU time (%zu chunks)\n", replaced / cpu, replaced);
  return 0;
}
