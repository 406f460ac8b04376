// save / load / validate as Index and _RetrievalDatabase share them: the path argument, the
// engine call with the interpreter lock released, and the size report or error. Each runs with
// the interpreter lock held on entry and exit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "core/index/exact_vector_index.h"

namespace lanternfolio::py {

// A single `path` parameter (str or os.PathLike of str) of the method `name`.
std::optional<std::string> bind_path_argument(PyObject* args, PyObject* kwargs, const char* name);
// Saves with the lock released; the size report dictionary, or nullptr with the error raised.
PyObject* save_directory(const ExactVectorIndex& index, const std::string& path, bool include_bm25);
// Binds `path` of the method `name` and loads it with the lock released; nothing with the
// error raised on failure.
std::optional<ExactVectorIndex> load_directory_argument(PyObject* args, PyObject* kwargs, const char* name);
// The static `validate(path)` of both classes: loads and drops the index (lock released);
// None, or nullptr with the load's error raised.
PyObject* validate_directory_method(PyObject* unused, PyObject* args, PyObject* kwargs);

}  // namespace lanternfolio::py
