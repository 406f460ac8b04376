// The BM25 formula in 32-bit float, each operation in the fixed order the scores are defined
// by (no contraction into fused multiply-adds; the build sets -ffp-contract=off). Integers are
// first rounded to the nearest float. Pure functions.
#pragma once

#include <cmath>
#include <cstddef>

namespace lanternfolio {

// float(total active length) / float(active chunk count).
inline float bm25_average_length(std::size_t total_active_length, std::size_t active_count) {
  return static_cast<float>(total_active_length) / static_cast<float>(active_count);
}

// ln(((N - df) + 0.5) / (df + 0.5) + 1) with the float natural logarithm.
inline float bm25_idf(std::size_t active_count, std::size_t document_frequency) {
  const float n = static_cast<float>(active_count);
  const float df = static_cast<float>(document_frequency);
  return std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
}

// (idf * ((k1 + 1) * tf)) / (k1 * ((1 - b) + b * (dl / avgdl)) + tf).
inline float bm25_contribution(float idf, std::size_t term_frequency, std::size_t chunk_length, float average_length,
                               float k1, float b) {
  const float tf = static_cast<float>(term_frequency);
  const float dl = static_cast<float>(chunk_length);
  return (idf * ((k1 + 1.0f) * tf)) / (k1 * ((1.0f - b) + b * (dl / average_length)) + tf);
}

// An upper bound of bm25_contribution for this idf, used to prune searches: tf / (k1 * norm + tf)
// <= 1 whenever k1 >= 0 and 0 <= b <= 1, so a contribution never exceeds idf * (k1 + 1); the
// margin covers float rounding.
inline double bm25_contribution_bound(float idf, float k1) {
  return static_cast<double>(idf) * (static_cast<double>(k1) + 1.0) * 1.0001;
}

}  // namespace lanternfolio
