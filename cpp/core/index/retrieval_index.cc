/*
 * Builds the retrieval half of an index from its configuration and gives access to its keyword
 * index, which require_bm25 reports as unavailable whenever it holds no value.
 */
#include "core/index/retrieval_index.h"

namespace lanternfolio {

// Any mode other than kHybrid is named "Semantic".
std::string_view serialized_name(RetrievalMode mode) { return mode == RetrievalMode::kHybrid ? "Hybrid" : "Semantic"; }

Result<RetrievalIndex> RetrievalIndex::create(const RetrievalConfiguration& configuration) {
  Bm25Index keyword_index(configuration.hybrid);
  // Only this step returns an error, which is passed back unchanged.
  LF_ASSIGN_OR_RETURN(EncodedVectorStore vectors, EncodedVectorStore::empty(configuration.encoding));
  return RetrievalIndex{std::move(vectors),          configuration.dimension, MetadataFilterIndex(),
                        std::move(keyword_index),    RetrievalMode::kHybrid,  configuration.metric,
                        configuration.encoding};
}

Result<const Bm25Index*> RetrievalIndex::require_bm25() const {
  if (!keyword_index) return fail(LanternFolioError::capability_unavailable("hybrid"));
  return &*keyword_index;
}

}  // namespace lanternfolio
