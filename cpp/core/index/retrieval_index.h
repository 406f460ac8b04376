// The retrieval half of an exact vector index: the encoded vector store, the metadata filter
// index over the active chunks and the BM25 keyword index, with the dimension, metric,
// encoding and retrieval mode they were built for. Built from a RetrievalConfiguration;
// changed only under the exclusive access of its owning index.
#pragma once

#include <cstddef>
#include <optional>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/bm25/bm25_index.h"
#include "core/bm25/hybrid_configuration.h"
#include "core/filter/metadata_filter_index.h"
#include "core/vectors/encoded_vector_store.h"

namespace lanternfolio {

enum class RetrievalMode { kSemantic, kHybrid };

std::string_view serialized_name(RetrievalMode mode);  // "Semantic" / "Hybrid"

struct RetrievalConfiguration {
  HybridConfiguration hybrid;
  std::size_t dimension = 0;
  VectorEncoding encoding = VectorEncoding::kI8ScalarQuantized;
  VectorMetric metric = VectorMetric::kCosine;

  // The configuration with its keyword settings replaced; everything else kept.
  RetrievalConfiguration with_hybrid_configuration(HybridConfiguration value) && {
    hybrid = std::move(value);
    return std::move(*this);
  }
};

// Empty stop words, k1 1.2, b 0.75: the keyword settings of every index this system creates.
inline HybridConfiguration default_hybrid_configuration() { return HybridConfiguration{}; }

struct RetrievalIndex {
  EncodedVectorStore vectors;
  std::size_t dimension = 0;
  MetadataFilterIndex metadata_index;
  std::optional<Bm25Index> keyword_index;
  RetrievalMode mode = RetrievalMode::kHybrid;
  VectorMetric metric = VectorMetric::kCosine;
  VectorEncoding encoding = VectorEncoding::kI8ScalarQuantized;

  // An empty index in Hybrid mode with a keyword index; UnsupportedEncoding for BinaryQuantized.
  static Result<RetrievalIndex> create(const RetrievalConfiguration& configuration);

  // The keyword index, or CapabilityUnavailable("hybrid").
  Result<const Bm25Index*> require_bm25() const;
};

}  // namespace lanternfolio
