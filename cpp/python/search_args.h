// The search methods shared by Index and _RetrievalDatabase: argument binding (Python's rules
// for the signature), conversion in signature order ("argument '{}': {}" for type errors), and
// running a converted query with the interpreter lock released into hit dictionaries.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/filter/filter.h"
#include "core/index/exact_vector_index.h"
#include "core/index/queries.h"
#include "python/borrow.h"

namespace lanternfolio::py {

// The defaults of the search parameters. The text signatures spell limit and alpha; a
// candidate count of None (the signature's default) means kDefaultCandidates.
inline constexpr std::size_t kDefaultLimit = 10;
inline constexpr std::size_t kDefaultCandidates = 50;
inline constexpr float kDefaultAlpha = 0.6f;

// search(embedding, *, limit=10, where=...) / semantic_search(...)
struct VectorSearchArgs {
  PyObject* embedding = nullptr;
  PyObject* limit = nullptr;
  PyObject* where = nullptr;
};
std::optional<VectorSearchArgs> bind_vector_search_args(PyObject* args, PyObject* kwargs, const char* name);
std::optional<SearchQuery> convert_vector_search_args(const VectorSearchArgs& args);

// keyword_search(text, *, limit=10, where=...)
struct KeywordSearchArgs {
  PyObject* text = nullptr;
  PyObject* limit = nullptr;
  PyObject* where = nullptr;
};
struct KeywordRequest {
  std::string text;
  std::size_t limit = kDefaultLimit;
  std::optional<Filter> filter;
};
std::optional<KeywordSearchArgs> bind_keyword_search_args(PyObject* args, PyObject* kwargs, const char* name);
std::optional<KeywordRequest> convert_keyword_search_args(const KeywordSearchArgs& args);

// hybrid_search(text, embedding, *, limit=10, where=..., vector_candidates=None,
//               keyword_candidates=None, alpha=0.6)
struct HybridSearchArgs {
  PyObject* text = nullptr;
  PyObject* embedding = nullptr;
  PyObject* limit = nullptr;
  PyObject* where = nullptr;
  PyObject* vector_candidates = nullptr;
  PyObject* keyword_candidates = nullptr;
  PyObject* alpha = nullptr;
};
struct HybridRequest {
  HybridQuery query;
  float alpha = kDefaultAlpha;  // the caller's alpha narrowed to 32 bits, echoed in each hit's trace
};
std::optional<HybridSearchArgs> bind_hybrid_search_args(PyObject* args, PyObject* kwargs, const char* name);
std::optional<HybridRequest> convert_hybrid_search_args(const HybridSearchArgs& args);

// Run the search with the interpreter lock released and build the hit list (new reference, or
// nullptr with the engine's or a conversion's exception set). The caller holds a shared borrow.
PyObject* run_vector_search(const ExactVectorIndex& index, const SearchQuery& query);
// `statistics` (nullptr: the index's own) are the collection statistics BM25 scores with.
PyObject* run_keyword_search(const ExactVectorIndex& index, const KeywordRequest& request,
                             const Bm25CollectionStatistics* statistics = nullptr);
PyObject* run_hybrid_search(const ExactVectorIndex& index, const HybridRequest& request);

// The three search kinds as bind / convert / run triples for search_method.
struct VectorSearchKind {
  static constexpr auto bind = bind_vector_search_args;
  static constexpr auto convert = convert_vector_search_args;
  static constexpr auto run = run_vector_search;
};
struct KeywordSearchKind {
  static constexpr auto bind = bind_keyword_search_args;
  static constexpr auto convert = convert_keyword_search_args;
  static PyObject* run(const ExactVectorIndex& index, const KeywordRequest& request) {
    return run_keyword_search(index, request);
  }
};
struct HybridSearchKind {
  static constexpr auto bind = bind_hybrid_search_args;
  static constexpr auto convert = convert_hybrid_search_args;
  static constexpr auto run = run_hybrid_search;
};

// One search method, in the order every method follows: bind the arguments, take a shared
// borrow of `flag`, convert them, find the index (`find_index()` returns nullptr with an
// exception set when there is none) and run the search. A new reference, or nullptr with an
// exception set.
template <typename Kind, typename FindIndex>
PyObject* search_method(PyObject* args, PyObject* kwargs, const char* name, BorrowFlag& flag, FindIndex&& find_index) {
  auto bound = Kind::bind(args, kwargs, name);
  if (!bound) return nullptr;
  SharedBorrow borrow(flag);
  if (!borrow.ok()) return nullptr;
  auto request = Kind::convert(*bound);
  if (!request) return nullptr;
  const ExactVectorIndex* index = find_index();
  if (index == nullptr) return nullptr;
  return Kind::run(*index, *request);
}

}  // namespace lanternfolio::py
