// Python dictionaries for search hits, the compaction report and the save size report,
// shared by Index and _RetrievalDatabase. Each returns a new reference or nullptr.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "core/base/types.h"
#include "core/index/hits.h"
#include "core/persist/index_persistence.h"

namespace lanternfolio::py {

PyObject* vector_hit_to_py(const SearchHit& hit, const StoredChunk& chunk);
PyObject* keyword_hit_to_py(const KeywordHit& hit, const StoredChunk& chunk);
// `alpha` is the caller's alpha narrowed to 32 bits.
PyObject* hybrid_hit_to_py(const HybridHit& hit, const StoredChunk& chunk, float alpha);
PyObject* file_size_report_to_py(const IndexFileSizeReport& report);

// Builds the hit list; `find` maps a chunk id to its stored chunk (or nullptr), and a missing
// chunk raises LanternFolioError `missing_message` for the whole call.
template <typename Hit, typename Find, typename Convert>
PyObject* hits_to_py(const std::vector<Hit>& hits, Find&& find, Convert&& convert, const char* missing_message);

}  // namespace lanternfolio::py

#include "python/errors.h"
#include "python/py_ref.h"

namespace lanternfolio::py {

template <typename Hit, typename Find, typename Convert>
PyObject* hits_to_py(const std::vector<Hit>& hits, Find&& find, Convert&& convert, const char* missing_message) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const StoredChunk* chunk = find(hits[i].chunk_id);
    if (chunk == nullptr) return raise(ExceptionClass::kLanternFolioError, missing_message);
    PyObject* item = convert(hits[i], *chunk);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace lanternfolio::py
