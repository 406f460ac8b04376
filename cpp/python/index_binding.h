// The Index class of the module, and the pieces of it that _RetrievalDatabase shares.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "core/index/exact_vector_index.h"

namespace lanternfolio::py {

// The class object, created once (borrowed reference; nullptr with an error set on failure).
PyObject* create_index_type();
// A new Index object owning `index`.
PyObject* wrap_loaded_index(ExactVectorIndex index);
// Saves with the lock released and returns the size report dictionary (or raises).
PyObject* save_directory(const ExactVectorIndex& index, const std::string& path, bool include_bm25);
// Loads `path` with the lock released and drops the result: None or the load's exception.
PyObject* validate_directory(const std::string& path);

}  // namespace lanternfolio::py
