// The plain value types that cross subsystem borders: metric and encoding enumerations,
// ingestion inputs, the stored chunk row, search results and fusion weights. Owned values with no behaviour beyond naming and one validated builder step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/metadata.h"

namespace lanternfolio {

enum class VectorMetric { kDotProduct, kCosine };
enum class VectorEncoding { kF32, kF16, kBF16, kI8ScalarQuantized, kBinaryQuantized };

// Serialized names as written into manifests: "DotProduct", "Cosine", "F32", ...
std::string_view serialized_name(VectorMetric metric);
std::string_view serialized_name(VectorEncoding encoding);
std::optional<VectorMetric> metric_from_serialized_name(std::string_view name);
std::optional<VectorEncoding> encoding_from_serialized_name(std::string_view name);

struct Document {
  std::string id;
  std::string text;
  MetadataMap metadata;
};

struct ChunkInput {
  std::string text;
  std::vector<float> embedding;
  MetadataMap metadata;
};

struct RecordChunkInput {
  std::string key;
  std::string text;
  std::vector<float> embedding;
  MetadataMap metadata;
};

struct StoredChunk {
  std::string document_id;
  std::string text;
  std::uint64_t chunk_id = 0;
  MetadataMap metadata;
  std::uint64_t version = 0;
  bool tombstoned = false;
  friend bool operator==(const StoredChunk&, const StoredChunk&) = default;
};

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

// Weights of the sum of min-max normalized vector and keyword scores.
struct HybridFusion {
  float vector_weight = 0.6f;
  float keyword_weight = 0.4f;
};

inline constexpr std::string_view kAlphaRangeMessage =
    "alpha must be finite and between 0 and 1; use 1 for vector-only or 0 for BM25-only";

// Weights (alpha, 1 - alpha) in 32-bit arithmetic, or InvalidQueryParameter("alpha", ...).
Result<HybridFusion> fusion_from_alpha(float alpha);

}  // namespace lanternfolio
