// The plain value types that cross subsystem borders: metric and encoding enumerations with
// their serialized names, ingestion inputs and the stored chunk row. Owned values with no
// behaviour beyond naming. Search results live with the searches (core/index/hits.h), fusion
// weights with the fusion (core/index/hybrid_fusion.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/compact_metadata.h"
#include "core/base/error.h"
#include "core/base/metadata.h"
#include "core/base/shared_text.h"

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

// One row of the chunk table. The document id is shared by the rows of one record.
struct StoredChunk {
  SharedText document_id;
  SharedText text;
  std::uint64_t chunk_id = 0;
  // The record's and the chunk's fields merged, in one block (see compact_metadata.h).
  CompactMetadata metadata;
  std::uint64_t version = 0;
  bool tombstoned = false;
  friend bool operator==(const StoredChunk&, const StoredChunk&) = default;
};

}  // namespace lanternfolio
