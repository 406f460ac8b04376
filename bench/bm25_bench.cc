// Throughput of the tokenizer (MB/s) and of BM25 top-10 queries (queries/s) on real text:
// every regular file under the directories given (default: the Python standard library),
// cut into chunks of about 400 bytes at white space. Plain main; prints one line per figure.
#include <chrono>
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

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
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
  std::size_t hits = 0;
  t0 = Clock::now();
  for (const auto& q : queries) hits += index.search_with_limit(q, 10, nullptr).size();
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("top-10 queries (3 words from the corpus): %.0f queries/s (%zu hits)\n", queries.size() / secs, hits);
  return 0;
}
