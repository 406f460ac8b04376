// Search requests: a vector query (SearchQuery) and a fused vector + keyword query
// (HybridQuery) with its fusion weights. Plain owned values built per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/filter/filter.h"
#include "core/index/hybrid_fusion.h"

namespace lanternfolio {

struct SearchQuery {
  std::vector<float> embedding;
  std::optional<Filter> filter;
  std::size_t limit = 10;
};

struct HybridQuery {
  std::string text;
  std::vector<float> embedding;
  std::optional<Filter> filter;
  std::size_t limit = 10;
  std::size_t vector_candidates = 50;
  std::size_t keyword_candidates = 50;
  HybridFusion fusion;

  // The query with its filter set, replacing any earlier one.
  HybridQuery with_filter(Filter value) && {
    filter = std::move(value);
    return std::move(*this);
  }

  // The query with weights (alpha, 1 - alpha), or InvalidQueryParameter("alpha", ...).
  Result<HybridQuery> try_with_alpha(float alpha) && {
    LF_ASSIGN_OR_RETURN(fusion, fusion_from_alpha(alpha));
    return std::move(*this);
  }
};

}  // namespace lanternfolio
