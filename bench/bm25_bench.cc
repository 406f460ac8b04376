// Throughput of the tokenizer (MB/s) and of BM25 top-10 queries (queries/s) on real text:
// every regular file under the directories given (default: the Python standard library),
// cut into chunks of about 400 bytes at white space. Plain main; prints one line per figure.
// Usage: bm25_bench [--rounds R] [directory...]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/bm25/bm25_index.h"
#include "core/text/tokenizer.h"

using namespace lanternfolio;
using Clock = std::chrono::steady_clock;

static double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      roots.emplace_back(argv[i]);
    }
  }
  if (roots.empty()) roots = {"/usr/lib/python3.11", "/usr/share/doc"};
  const std::size_t target = 200000;
  std::vector<std::string> chunks;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::end(it) && chunks.size() < target; it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      auto ext = it->path().extension().string();
      if (ext != ".py" && ext != ".txt" && ext != ".md" && ext != ".rst" && ext != "") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (std::size_t pos = 0; pos < text.size() && chunks.size() < target;) {
        std::size_t end = std::min(text.size(), pos + 400);
        while (end < text.size() && text[end] != ' ' && text[end] != '\n' && end < pos + 500) ++end;
        chunks.push_back(text.substr(pos, end - pos));
        pos = end;
      }
    }
  }
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  std::printf("corpus: %zu chunks, %.1f MB\n", chunks.size(), bytes / 1e6);

  std::size_t tokens = 0;
  auto t0 = Clock::now();
  for (const auto& c : chunks) for_each_token(c, [&](std::string_view) { ++tokens; });
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("tokenizer (mixed corpus): %.1f MB/s, %zu tokens\n", bytes / 1e6 / secs, tokens);
  std::string mixed;
  for (int i = 0; i < 20000; ++i) mixed += "Ελληνικά κείμενα ΟΔΥΣΣΕΥΣ, 中文文本 и русский текст; naïve café 3.14 ";
  t0 = Clock::now();
  tokens = 0;
  for (int r = 0; r < 5; ++r) for_each_token(mixed, [&](std::string_view) { ++tokens; });
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("tokenizer (non-ASCII text): %.1f MB/s\n", 5 * mixed.size() / 1e6 / secs);

  Bm25Index index(HybridConfiguration{});
  t0 = Clock::now();
  for (std::size_t i = 0; i < chunks.size(); ++i) index.add_chunk(i, chunks[i], true);
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("index build: %.2f s (%zu terms, estimated %zu bytes)\n", secs, index.term_count(), index.estimated_bytes());

  std::mt19937 rng(3);
  std::vector<std::string> queries;
  for (int q = 0; q < 2000; ++q) {
    auto words = tokenize_words(chunks[rng() % chunks.size()]);
    std::string query;
    for (int w = 0; w < 3 && !words.empty(); ++w) query += words[rng() % words.size()] + " ";
    queries.push_back(query);
  }
  // Rounds of the whole query set, each timed in this thread's CPU time (a shared machine's
  // other load does not count); the median and the best rate are printed, with a digest of every hit
  // (chunk id, score bits, matched terms) so two builds can be checked for identical results.
  std::vector<double> rates;
  std::size_t hits = 0;
  std::uint64_t digest = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) { digest = (digest ^ v) * 1099511628211ull; };
  for (int round = 0; round < rounds; ++round) {
    const double start = thread_seconds();
    for (const auto& q : queries) {
      const auto found = index.search_with_limit(q, 10, nullptr);
      if (round > 0) continue;
      hits += found.size();
      for (const auto& hit : found) {
        mix(hit.chunk_id);
        mix(std::bit_cast<std::uint32_t>(hit.score));
        for (const auto& term : hit.matched_terms) mix(std::hash<std::string>{}(term));
      }
    }
    rates.push_back(queries.size() / (thread_seconds() - start));
  }
  std::sort(rates.begin(), rates.end());
  std::printf("top-10 queries (3 words from the corpus): %.0f queries/s, best %.0f (%zu hits, digest %016llx)\n",
              rates[rates.size() / 2], rates.back(), hits, static_cast<unsigned long long>(digest));
  return 0;
}
