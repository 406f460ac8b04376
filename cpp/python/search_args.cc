/*
 * Turns the arguments of the three search methods into engine queries in two steps, then runs
 * them. A bind function only parses the argument shapes into object pointers and leaves absent
 * optional arguments null. The matching convert function checks and converts those pointers in
 * signature order and stops at the first failure, with its exception set. A run function searches
 * with the interpreter lock released; once the lock is back, it builds the hit dictionaries,
 * looking up each hit's chunk in the same index.
 */
#include "python/search_args.h"

#include <utility>

#include "python/convert.h"
#include "python/errors.h"
#include "python/filter_parse.h"
#include "python/hit_dicts.h"
#include "python/py_ref.h"

namespace lanternfolio::py {
namespace {

// Appends the method name after a colon so that PyArg_ParseTupleAndKeywords names the calling
// method in its errors; for example, "O|$OO" and "search" give "O|$OO:search".
std::string format_for(const char* pattern, const char* name) { return std::string(pattern) + ":" + name; }

// Two levels of optional: the outer one is empty only when parse_filter failed, while absent or
// None gives an engaged outer value holding no filter, so callers test the outer level for failure
// and the inner one for presence.
std::optional<std::optional<Filter>> convert_where(PyObject* where) {
  if (where == nullptr || where == Py_None) return std::optional<Filter>();
  auto filter = parse_filter(where);
  if (!filter) return std::nullopt;
  return std::optional<Filter>(std::move(*filter));
}

// An optional candidate count: None or absent gives the default of 50.
std::optional<std::size_t> convert_candidates(const char* name, PyObject* value) {
  if (value == nullptr || value == Py_None) return kDefaultCandidates;
  auto count = convert_size_argument(name, value);
  if (!count) return std::nullopt;
  return static_cast<std::size_t>(*count);
}

// limit: absent means the default.
std::optional<std::size_t> convert_limit(PyObject* limit) {
  // Only an absent limit takes the default; None is handed to convert_size_argument like any other
  // value, unlike a candidate count.
  if (limit == nullptr) return kDefaultLimit;
  auto value = convert_size_argument("limit", limit);
  if (!value) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

}  // namespace

std::optional<VectorSearchArgs> bind_vector_search_args(PyObject* args, PyObject* kwargs, const char* name) {
  static const char* keywords[] = {"embedding", "limit", "where", nullptr};
  VectorSearchArgs bound;
  const std::string format = format_for("O|$OO", name);
  // The "O" format stores borrowed references into bound, and optional arguments that were not
  // passed keep their nullptr, which the convert functions read as absent.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bound.embedding,
                                   &bound.limit, &bound.where)) {
    return std::nullopt;
  }
  return bound;
}

std::optional<SearchQuery> convert_vector_search_args(const VectorSearchArgs& args) {
  // Each conversion returns before the next one runs, so when several arguments are bad the error
  // names the earliest one in the signature.
  auto embedding = convert_argument("embedding", [&] { return to_embedding(args.embedding); });
  if (!embedding) return std::nullopt;
  auto limit = convert_limit(args.limit);
  if (!limit) return std::nullopt;
  auto filter = convert_where(args.where);
  if (!filter) return std::nullopt;
  return SearchQuery{std::move(*embedding), std::move(*filter), *limit};
}

std::optional<KeywordSearchArgs> bind_keyword_search_args(PyObject* args, PyObject* kwargs, const char* name) {
  static const char* keywords[] = {"text", "limit", "where", nullptr};
  KeywordSearchArgs bound;
  const std::string format = format_for("O|$OO", name);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bound.text,
                                   &bound.limit, &bound.where)) {
    return std::nullopt;
  }
  return bound;
}

std::optional<KeywordRequest> convert_keyword_search_args(const KeywordSearchArgs& args) {
  auto text = convert_argument("text", [&] { return to_text(args.text); });
  if (!text) return std::nullopt;
  auto limit = convert_limit(args.limit);
  if (!limit) return std::nullopt;
  auto filter = convert_where(args.where);
  if (!filter) return std::nullopt;
  return KeywordRequest{std::move(*text), *limit, std::move(*filter)};
}

std::optional<HybridSearchArgs> bind_hybrid_search_args(PyObject* args, PyObject* kwargs, const char* name) {
  static const char* keywords[] = {"text",      "embedding", "limit", "where", "vector_candidates",
                                   "keyword_candidates", "alpha", nullptr};
  HybridSearchArgs bound;
  const std::string format = format_for("OO|$OOOOO", name);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &bound.text,
                                   &bound.embedding, &bound.limit, &bound.where, &bound.vector_candidates,
                                   &bound.keyword_candidates, &bound.alpha)) {
    return std::nullopt;
  }
  return bound;
}

std::optional<HybridRequest> convert_hybrid_search_args(const HybridSearchArgs& args) {
  auto text = convert_argument("text", [&] { return to_text(args.text); });
  if (!text) return std::nullopt;
  auto embedding = convert_argument("embedding", [&] { return to_embedding(args.embedding); });
  if (!embedding) return std::nullopt;
  auto limit = convert_limit(args.limit);
  if (!limit) return std::nullopt;
  auto vector_candidates = convert_candidates("vector_candidates", args.vector_candidates);
  if (!vector_candidates) return std::nullopt;
  auto keyword_candidates = convert_candidates("keyword_candidates", args.keyword_candidates);
  if (!keyword_candidates) return std::nullopt;
  // alpha stays at the default only when the keyword was not given; any passed value, None
  // included, goes through to_float32.
  float alpha = kDefaultAlpha;
  if (args.alpha != nullptr) {
    auto value = convert_argument("alpha", [&] { return to_float32(args.alpha); });
    if (!value) return std::nullopt;
    alpha = *value;
  }
  auto filter = convert_where(args.where);
  if (!filter) return std::nullopt;
  // The query is built with the default weights HybridFusion{0.6, 0.4}; try_with_alpha below
  // derives the query that is actually run from the caller's alpha, and an alpha it rejects comes
  // back as an engine error for py_error.
  HybridQuery query{std::move(*text), std::move(*embedding), std::nullopt,      *limit,
                    *vector_candidates, *keyword_candidates, HybridFusion{kDefaultAlpha, 1.0f - kDefaultAlpha}};
  // with_filter is applied only when a filter was given; otherwise the query keeps its
  // std::nullopt filter.
  if (*filter) query = std::move(query).with_filter(std::move(**filter));
  auto weighted = std::move(query).try_with_alpha(alpha);
  if (!weighted) {
    py_error(weighted.error());
    return std::nullopt;
  }
  return HybridRequest{std::move(*weighted), alpha};
}

PyObject* run_vector_search(const ExactVectorIndex& index, const SearchQuery& query) {
  Result<std::vector<SearchHit>> hits;
  {
    // No Python object may be touched inside this block. hits is declared outside it so the result
    // survives the lock being taken back, which must happen before py_error or hits_to_py create
    // Python objects.
    GilRelease release;
    hits = index.search(query);
  }
  if (!hits) return py_error(hits.error());
  // Each hit's chunk is fetched by id from the same index, with the given message for an id that
  // has no chunk.
  return hits_to_py(
      *hits, [&](std::uint64_t id) { return index.chunk(id); }, vector_hit_to_py,
      "search hit referenced a missing chunk");
}

PyObject* run_keyword_search(const ExactVectorIndex& index, const KeywordRequest& request,
                             const Bm25CollectionStatistics* statistics) {
  Result<std::vector<KeywordHit>> hits;
  {
    GilRelease release;
    hits = index.keyword_search_candidates(request.text, request.limit, request.filter, statistics);
  }
  if (!hits) return py_error(hits.error());
  return hits_to_py(
      *hits, [&](std::uint64_t id) { return index.chunk(id); }, keyword_hit_to_py,
      "keyword hit referenced a missing chunk");
}

PyObject* run_hybrid_search(const ExactVectorIndex& index, const HybridRequest& request) {
  Result<std::vector<HybridHit>> hits;
  {
    GilRelease release;
    hits = index.hybrid_search(request.query);
  }
  if (!hits) return py_error(hits.error());
  // alpha is copied out so that every hit dictionary echoes the caller's narrowed alpha.
  const float alpha = request.alpha;
  return hits_to_py(
      *hits, [&](std::uint64_t id) { return index.chunk(id); },
      [&](const HybridHit& hit, const StoredChunk& chunk) { return hybrid_hit_to_py(hit, chunk, alpha); },
      "hybrid hit referenced a missing chunk");
}

}  // namespace lanternfolio::py
