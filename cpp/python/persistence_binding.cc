/*
 * Binds one `path` argument for save, load and validate, runs the persistence call inside a
 * GilRelease scope, and raises any failure only after that scope ends and the lock is back.
 * save_directory returns the size report dictionary, load_directory_argument hands the loaded
 * engine to its caller to wrap, and validate_directory_method loads and drops the index, returning
 * None.
 */
#include "python/persistence_binding.h"

#include <utility>

#include "core/persist/index_persistence.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/hit_dicts.h"
#include "python/py_ref.h"

namespace lanternfolio::py {

std::optional<std::string> bind_path_argument(PyObject* args, PyObject* kwargs, const char* name) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path = nullptr;
  // The text after ':' names the method in PyArg_ParseTupleAndKeywords error messages, so "O:load"
  // reports its errors for load().
  const std::string format = std::string("O:") + name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &path)) {
    return std::nullopt;
  }
  return convert_argument("path", [&] { return to_path(path); });
}

PyObject* save_directory(const ExactVectorIndex& index, const std::string& path, bool include_bm25) {
  Result<IndexFileSizeReport> report;
  {
    GilRelease release;
    report = save_to_dir_with_options(index, path, include_bm25);
  }
  if (!report) return py_error(report.error());
  return file_size_report_to_py(*report);
}

std::optional<ExactVectorIndex> load_directory_argument(PyObject* args, PyObject* kwargs, const char* name) {
  auto path = bind_path_argument(args, kwargs, name);
  if (!path) return std::nullopt;
  std::optional<Result<ExactVectorIndex>> loaded;
  {
    GilRelease release;
    loaded.emplace(load_from_dir(*path));
  }
  if (!*loaded) {
    py_error(loaded->error());
    return std::nullopt;
  }
  // The engine is moved out of the Result rather than copied.
  return std::move(**loaded);
}

PyObject* validate_directory_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto path = bind_path_argument(args, kwargs, "validate");
    if (!path) return nullptr;
    std::optional<LanternFolioError> error;
    {
      GilRelease release;
      auto loaded = load_from_dir(*path);  // the index is dropped here, lock still released
      if (!loaded) error = std::move(loaded).error();
    }
    if (error) return py_error(*error);
    Py_RETURN_NONE;
  });
}

}  // namespace lanternfolio::py
