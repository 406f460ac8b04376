// Cost of a keyword query on a term that occurs in one chunk, at growing corpus sizes: it
// should stay flat (scratch sized by the postings walked, not the corpus). Plain main; prints
// microseconds per query for each size given on the command line (default 20000 200000).
// Under valgrind --tool=callgrind --toggle-collect='*search_with_limit*' it gives instruction
// counts per query that do not depend on the machine's load.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/bm25/bm25_index.h"

using namespace lanternfolio;

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {20000, 200000};
  constexpr int kQueries = 2000;
  for (std::size_t size : sizes) {
    std::mt19937_64 rng(3);
    Bm25Index index{HybridConfiguration{}};
    for (std::size_t id = 0; id < size; ++id) {
      std::string text;
      for (int w = 0; w < 12; ++w) text += "w" + std::to_string(rng() % 5000) + " ";
      if (id == size / 2) text += "unicorn";
      index.add_chunk(id, text, true);
    }
    std::size_t hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int q = 0; q < kQueries; ++q) hits += index.search_with_limit("unicorn", 10, nullptr).size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu chunks: %.2f us per rare-term query (%zu hits)\n", size, seconds * 1e6 / kQueries, hits);
  }
  return 0;
}
