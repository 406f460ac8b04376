// The results of the three searches over an index, as the binding turns them into hit
// dictionaries: document id and chunk id of the hit, its score, and what each kind adds
// (the vector score, the matched terms, the two sides of a fused hit with their ranks and
// normalized scores). Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternfolio {

struct SearchHit {
  std::string document_id;
  std::uint64_t chunk_id = 0;
  float score = 0.0f;
  float vector_score = 0.0f;
};

struct KeywordHit {
  std::string document_id;
  std::vector<std::string> matched_terms;
  std::uint64_t chunk_id = 0;
  float score = 0.0f;
};

struct HybridHit {
  std::string document_id;
  std::uint64_t chunk_id = 0;
  float score = 0.0f;
  std::optional<float> vector_score;
  std::optional<float> keyword_score;
  std::vector<std::string> matched_terms;
  std::optional<std::size_t> vector_rank;
  std::optional<std::size_t> keyword_rank;
  std::optional<float> normalized_vector_score;
  std::optional<float> normalized_keyword_score;
};

}  // namespace lanternfolio
