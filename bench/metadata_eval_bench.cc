// Per-chunk filter evaluation on the two forms of a chunk's metadata: the MetadataMap of the
// inputs and the CompactMetadata block that chunks store (what an unplannable filter or a plan
// narrowed by evaluation reads for each candidate). N chunks with the memory benchmark's three
// fields (`source`, `year`, `position`), then with 17 more integer fields; an And of an equality
// and a range, evaluated over every chunk, three rounds. Prints nanoseconds per chunk.
//
//   metadata_eval_bench [chunks]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/filter/filter.h"

using namespace lanternfolio;

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const Filter filter = Filter::all_of({Filter::eq("source", std::string("corpus_3")),
                                        Filter::range("year", std::int64_t{2005}, std::int64_t{2010})});
  for (int fields : {3, 20}) {
    std::vector<MetadataMap> maps;
    std::vector<CompactMetadata> blocks;
    for (std::size_t i = 0; i < chunks; ++i) {
      MetadataMap map;
      map.emplace("source", std::string("corpus_") + std::to_string(i % 7));
      map.emplace("year", static_cast<std::int64_t>(2000 + i % 25));
      map.emplace("position", static_cast<std::int64_t>(i % 10));
      for (int f = 3; f < fields; ++f) map.emplace("field_" + std::to_string(f), static_cast<std::int64_t>(i % (f + 1)));
      blocks.push_back(CompactMetadata::from_map(map));
      maps.push_back(std::move(map));
    }
    for (int round = 0; round < 3; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      std::size_t matched_maps = 0, matched_blocks = 0;
      for (const MetadataMap& map : maps) matched_maps += filter.matches(map).value_or(false) ? 1 : 0;
      const auto t1 = std::chrono::steady_clock::now();
      for (const CompactMetadata& block : blocks) matched_blocks += filter.matches(block).value_or(false) ? 1 : 0;
      const auto t2 = std::chrono::steady_clock::now();
      if (matched_maps != matched_blocks) {
        std::fprintf(stderr, "the two forms disagree: %zu against %zu\n", matched_maps, matched_blocks);
        return 1;
      }
      const double per = 1e9 / static_cast<double>(chunks);
      std::printf("%d fields, round %d: map %.1f ns/chunk, compact %.1f ns/chunk (%zu matched)\n", fields, round + 1,
                  std::chrono::duration<double>(t1 - t0).count() * per,
                  std::chrono::duration<double>(t2 - t1).count() * per, matched_blocks);
    }
  }
  return 0;
}
