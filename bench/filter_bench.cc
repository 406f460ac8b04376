// Measures the metadata filter index at a million chunks with five fields: plan time for an
// equality, ranges from 1% to 90% over few and over unique keys, and an And of two, plus insert and remove cost per chunk.
// Plain timing main (no framework); prints microseconds per plan and nanoseconds per chunk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/filter/metadata_filter_index.h"

using namespace lanternfolio;

namespace {

using Clock = std::chrono::steady_clock;

// Resident set size in bytes, from /proc/self/statm (0 where unavailable).
std::size_t resident_bytes() {
  // Reads the second field of statm, the resident page count, and counts each page as 4096 bytes;
  // a file that cannot be opened, or fewer than two parsed numbers, gives 0.
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long total = 0, resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &total, &resident);
  std::fclose(file);
  return read == 2 ? resident * 4096 : 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Repeats the plan until at least half a second has passed and at least three runs are done, then
// prints the mean time per run; the answer is 0 when the result or the set it holds tests false.
void time_plan(const MetadataFilterIndex& index, const char* name, const Filter& filter) {
  std::size_t answer = 0;
  int runs = 0;
  const auto start = Clock::now();
  do {
    auto result = index.candidate_set(filter);
    answer = result && *result ? (*result)->size() : 0;
    ++runs;
  } while (seconds_since(start) < 0.5 || runs < 3);
  std::printf("%-34s %10.1f us/plan  answer %zu\n", name, seconds_since(start) * 1e6 / runs, answer);
}

}  // namespace

// The only argument is the chunk count (default one million); `std::stoul` throws on text that is
// not a number.
int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 1000000;
  std::mt19937_64 rng(42);
  std::vector<MetadataMap> metadata(chunks);
  for (std::size_t offset = 0; offset < chunks; ++offset) {
    MetadataMap& m = metadata[offset];
    // About 1% of chunks share any one category, which is why "c7" stands for a 1% equality.
    m["category"] = std::string("c") + std::to_string(rng() % 100);                 // 100 strings
    m["year"] = static_cast<std::int64_t>(rng() % 1000);                             // 1,000 integers
    // Drawn from a billion steps in [0, 1), so keys are nearly unique and a score range of width w
    // selects about w of the chunks.
    m["score"] = static_cast<double>(rng() % 1000000000) / 1e9;                      // ~unique floats
    // Grows by 1000 per offset, so `published < base + chunks * 10` holds exactly for the first
    // chunks/100 offsets: at a million chunks, offsets 0 to 9999.
    m["published"] = TimestampMillis{1700000000000 + static_cast<std::int64_t>(offset) * 1000};  // grows
    m["draft"] = rng() % 2 == 0;                                                     // two booleans
  }

  MetadataFilterIndex index;
  const std::size_t resident_before = resident_bytes();
  auto start = Clock::now();
  for (std::size_t offset = 0; offset < chunks; ++offset) index.insert(offset, metadata[offset]);
  const double insert_seconds = seconds_since(start);
  std::printf("chunks %zu, five fields\n", chunks);
  std::printf("insert                             %10.1f ns/chunk\n", insert_seconds * 1e9 / chunks);
  std::printf("index resident growth              %10.1f MB (postings heap %.1f MB, estimate %.1f MB)\n",
              static_cast<double>(resident_bytes() - resident_before) / 1e6, index.postings_heap_bytes() / 1e6,
              index.estimated_payload_bytes() / 1e6);

  const Filter eq = Filter::eq("category", std::string("c7"));
  const double published_1pct = 1700000000000.0 + static_cast<double>(chunks) * 10.0;  // first 1% of offsets
  time_plan(index, "eq category (1%)", eq);
  // Years 0 to 9 are 10 of the 1000 equally likely values, so about 1%.
  time_plan(index, "range year 1% (10 int keys)", Filter::range("year", std::int64_t{0}, std::int64_t{9}));
  time_plan(index, "range score 1% (~10k float keys)", Filter::range("score", 0.0, 0.01));
  time_plan(index, "range published 1% (ordered keys)",
            Filter::range("published", std::nullopt, published_1pct));
  time_plan(index, "range year 50%", Filter::range("year", std::int64_t{0}, std::int64_t{499}));
  time_plan(index, "range score 50%", Filter::range("score", 0.0, 0.5));
  // The lower bound `base + chunks * 100` is reached at offset chunks/10, so the last 90% of
  // offsets match.
  time_plan(index, "range published 90% (ordered keys)",
            Filter::range("published", 1700000000000.0 + static_cast<double>(chunks) * 100.0, std::nullopt));
  time_plan(index, "range score 10-90% (~unique keys)", Filter::range("score", 0.1, 0.9));
  // A 1% set intersected with a 50% set, so about 0.5% of chunks are expected.
  time_plan(index, "and eq + range year 50%",
            Filter::all_of({eq, Filter::range("year", std::int64_t{0}, std::int64_t{499})}));
  time_plan(index, "and eq + eq draft", Filter::all_of({eq, Filter::eq("draft", true)}));
  time_plan(index, "ne draft (50%)", Filter::ne("draft", true));

  // Tombstone a tenth of the chunks in random order.
  std::vector<std::size_t> victims(chunks);
  // The shuffle continues the generator that made the metadata, so the run picks the same victims
  // each time.
  for (std::size_t k = 0; k < chunks; ++k) victims[k] = k;
  std::shuffle(victims.begin(), victims.end(), rng);
  victims.resize(chunks / 10);
  start = Clock::now();
  // Each removal is given the same map its chunk was inserted with.
  for (std::size_t offset : victims) index.remove(offset, metadata[offset]);
  std::printf("remove (random 10%%)                %10.1f ns/chunk\n", seconds_since(start) * 1e9 / victims.size());
  time_plan(index, "eq category after removals", eq);
  return 0;
}
