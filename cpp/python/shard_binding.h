// Entry points beside the Index API for a collection split over several indexes (the sharded
// index of lanternfolio.distributed): BM25 statistics of a query and keyword search with
// caller-supplied statistics, and the engine's hybrid fusion over candidate lists merged by the
// caller (all of them underscore-prefixed members of Index, so the module's contents stay as
// they are). They run with the same conversion, borrow and
// interpreter-lock rules as the methods they sit beside.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lanternfolio::py {

// Index._keyword_statistics(text) -> {"active_chunk_count", "total_active_length",
// "document_frequencies": {term: df}}
PyObject* index_keyword_statistics(PyObject* self, PyObject* args, PyObject* kwargs);
// Index._keyword_search_with_statistics(text, statistics, *, limit=10, where=...) -> keyword hits
PyObject* index_keyword_search_with_statistics(PyObject* self, PyObject* args, PyObject* kwargs);
// Index._estimated_bytes() -> int: the in-memory size estimate (the compaction report's terms)
PyObject* index_estimated_bytes(PyObject* self, PyObject*);
// Index._fuse_hybrid(candidates, alpha, limit) -> [(position, fused, normalized vector, normalized keyword)]
PyObject* fuse_hybrid_function(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace lanternfolio::py
