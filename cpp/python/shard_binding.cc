/*
 * Python entry points for a collection spread over several indexes. BM25 statistics leave one
 * index as a dict, and keyword search takes back that same dict shape, while hybrid fusion scores
 * candidate lists the caller has merged. Every body runs inside guarded, so a C++ exception
 * becomes a Python error. The index methods keep the search methods' order: parse, take a shared
 * borrow of the object's flag, convert, call the engine with the interpreter lock released, then
 * build the result with the lock held. fuse_hybrid_function reads no index and takes no borrow.
 */
#include "python/shard_binding.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bm25/bm25_statistics.h"
#include "core/index/exact_vector_index.h"
#include "core/index/hybrid_fusion.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/engine_object.h"
#include "python/errors.h"
#include "python/hit_dicts.h"
#include "python/py_ref.h"
#include "python/search_args.h"

namespace lanternfolio::py {
namespace {

using IndexObject = EngineObject<ExactVectorIndex>;

// Every object is held by a PyRef, so an early nullptr return after a failed allocation or
// insertion drops the partial dicts. PyDict_SetItem takes its own references, so key and value are
// released at the end of each iteration.
PyObject* statistics_to_py(const Bm25CollectionStatistics& statistics) {
  PyRef frequencies = PyRef::steal(PyDict_New());
  if (!frequencies) return nullptr;
  for (const auto& [term, df] : statistics.document_frequencies) {
    PyRef key = PyRef::steal(text_to_py(term));
    PyRef value = PyRef::steal(PyLong_FromSize_t(df));
    if (!key || !value || PyDict_SetItem(frequencies.get(), key.get(), value.get()) < 0) return nullptr;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !dict_set_steal(dict.get(), "active_chunk_count", PyLong_FromSize_t(statistics.active_count)) ||
      !dict_set_steal(dict.get(), "total_active_length", PyLong_FromSize_t(statistics.total_active_length)) ||
      !dict_set_steal(dict.get(), "document_frequencies", frequencies.release())) {
    return nullptr;
  }
  return dict.release();
}

// The inverse of statistics_to_py. TypeError "statistics must be ..." for a wrong shape,
// ValueError when a document frequency exceeds the active chunk count.
std::optional<Bm25CollectionStatistics> statistics_from_py(PyObject* object) {
  auto shape_error = [] {
    PyErr_SetString(PyExc_TypeError,
                    "statistics must be a dict with 'active_chunk_count', 'total_active_length' and "
                    "'document_frequencies' (a dict of str to int)");
    return std::nullopt;
  };
  if (!PyDict_Check(object)) return shape_error();
  // Yields nothing, without setting an error, when the key is missing or its value is not an int,
  // because PyDict_GetItemString returns a borrowed pointer or nullptr; only to_size can set an
  // error here.
  auto size_item = [&](const char* key) -> std::optional<std::uint64_t> {
    PyObject* value = PyDict_GetItemString(object, key);
    if (value == nullptr || !PyLong_Check(value)) return std::nullopt;
    return to_size(value);
  };
  Bm25CollectionStatistics statistics;
  auto active = size_item("active_chunk_count");
  // An error that is already set came from to_size and is kept; otherwise the missing or non-int
  // entry is reported as the shape TypeError.
  if (!active) return PyErr_Occurred() ? std::nullopt : shape_error();
  auto total = size_item("total_active_length");
  if (!total) return PyErr_Occurred() ? std::nullopt : shape_error();
  statistics.active_count = static_cast<std::size_t>(*active);
  statistics.total_active_length = static_cast<std::size_t>(*total);
  PyObject* frequencies = PyDict_GetItemString(object, "document_frequencies");
  if (frequencies == nullptr || !PyDict_Check(frequencies)) return shape_error();
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(frequencies, &position, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyLong_Check(value)) return shape_error();
    auto term = to_text(key);
    if (!term) return std::nullopt;
    auto df = to_size(value);
    if (!df) return std::nullopt;
    // A term can occur in at most every active chunk: with an active count of 3, a frequency of 3
    // is kept and a frequency of 4 raises ValueError.
    if (*df > statistics.active_count) {
      PyErr_Format(PyExc_ValueError, "document frequency %S of %R exceeds the active chunk count %zu", value, key,
                   statistics.active_count);
      return std::nullopt;
    }
    statistics.document_frequencies.emplace_back(std::move(*term), static_cast<std::size_t>(*df));
  }
  // Dict keys are unique, so no term repeats; sorting makes the list independent of the order in
  // which the caller inserted the terms.
  std::sort(statistics.document_frequencies.begin(), statistics.document_frequencies.end());
  return statistics;
}

// None or a real number into `out`; false with an exception set.
bool read_optional_score(PyObject* value, std::optional<float>& out) {
  // None leaves out as it was, which for a freshly constructed candidate is empty.
  if (value == Py_None) return true;
  auto score = to_float32(value);
  if (!score) return false;
  out = *score;
  return true;
}

// None or an int >= 0 into `out`; false with an exception set.
bool read_optional_rank(PyObject* value, std::optional<std::size_t>& out) {
  if (value == Py_None) return true;
  auto rank = to_size(value);
  if (!rank) return false;
  out = static_cast<std::size_t>(*rank);
  return true;
}

}  // namespace

PyObject* index_keyword_statistics(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"text", nullptr};
    PyObject* text_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_keyword_statistics", const_cast<char**>(keywords),
                                     &text_obj)) {
      return nullptr;
    }
    // The borrow is taken after parsing and before conversion, as in search_method, and is held
    // until the result is built, so the engine stays borrowed while the lock is released.
    SharedBorrow borrow(IndexObject::of(self)->borrow);
    if (!borrow.ok()) return nullptr;
    auto text = convert_argument("text", [&] { return to_text(text_obj); });
    if (!text) return nullptr;
    Result<Bm25CollectionStatistics> statistics;
    {
      GilRelease release;
      statistics = IndexObject::of(self)->engine->keyword_statistics(*text);
    }
    if (!statistics) return py_error(statistics.error());
    return statistics_to_py(*statistics);
  });
}

PyObject* index_keyword_search_with_statistics(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"text", "statistics", "limit", "where", nullptr};
    KeywordSearchArgs bound;
    PyObject* statistics_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO:_keyword_search_with_statistics",
                                     const_cast<char**>(keywords), &bound.text, &statistics_obj, &bound.limit,
                                     &bound.where)) {
      return nullptr;
    }
    SharedBorrow borrow(IndexObject::of(self)->borrow);
    if (!borrow.ok()) return nullptr;
    auto request = convert_keyword_search_args(bound);
    if (!request) return nullptr;
    // The statistics are converted after the keyword arguments, so a bad text, limit or where is
    // reported before a bad statistics dict; the address passed below points at this local, which
    // lives until the search returns.
    auto statistics = statistics_from_py(statistics_obj);
    if (!statistics) return nullptr;
    return run_keyword_search(*IndexObject::of(self)->engine, *request, &*statistics);
  });
}

PyObject* index_estimated_bytes(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(IndexObject::of(self)->borrow);
    if (!borrow.ok()) return nullptr;
    std::uint64_t bytes;
    {
      GilRelease release;
      bytes = IndexObject::of(self)->engine->size_estimate().total();
    }
    return PyLong_FromUnsignedLongLong(bytes);
  });
}

PyObject* fuse_hybrid_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"candidates", "alpha", "limit", nullptr};
    PyObject *candidates_obj = nullptr, *alpha_obj = nullptr, *limit_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_fuse_hybrid", const_cast<char**>(keywords), &candidates_obj,
                                     &alpha_obj, &limit_obj)) {
      return nullptr;
    }
    auto alpha = convert_argument("alpha", [&] { return to_float32(alpha_obj); });
    if (!alpha) return nullptr;
    auto limit = convert_size_argument("limit", limit_obj);
    if (!limit) return nullptr;
    // The weights exactly as a hybrid search derives them from alpha.
    auto fusion = fusion_from_alpha(*alpha);
    // An alpha that fusion_from_alpha rejects raises the engine's error before the candidates are
    // read.
    if (!fusion) return py_error(fusion.error());
    // PySequence_Fast returns a list or tuple as a new reference, or raises TypeError with the
    // given message; the items are borrowed from it, so sequence must outlive the loop.
    PyRef sequence = PyRef::steal(PySequence_Fast(candidates_obj, "candidates must be a sequence of 4-tuples"));
    if (!sequence) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    std::vector<HybridCandidate> candidates(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4) {
        PyErr_SetString(PyExc_TypeError,
                        "each candidate must be a tuple (vector_score, keyword_score, vector_rank, keyword_rank)");
        return nullptr;
      }
      HybridCandidate& c = candidates[static_cast<std::size_t>(i)];
      if (!read_optional_score(PyTuple_GET_ITEM(item, 0), c.vector_score) ||
          !read_optional_score(PyTuple_GET_ITEM(item, 1), c.keyword_score) ||
          !read_optional_rank(PyTuple_GET_ITEM(item, 2), c.vector_rank) ||
          !read_optional_rank(PyTuple_GET_ITEM(item, 3), c.keyword_rank)) {
        return nullptr;
      }
      c.chunk_id = static_cast<std::uint64_t>(i);  // the caller's position: its last tie-break
    }
    // The candidates are scored against the fusion weights, and an engine error stops here.
    // stable_sort then orders them with compare_hybrid_candidates.
    if (auto scored = score_hybrid_candidates(candidates, *fusion); !scored) return py_error(scored.error());
    std::stable_sort(candidates.begin(), candidates.end(), compare_hybrid_candidates);
    // With 5 candidates and a limit of 3, the first 3 after sorting are kept; a limit of 0 returns
    // an empty list.
    if (candidates.size() > *limit) candidates.resize(static_cast<std::size_t>(*limit));
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(candidates.size())));
    if (!result) return nullptr;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const HybridCandidate& c = candidates[i];
      PyRef entry = PyRef::steal(PyTuple_New(4));
      if (!entry) return nullptr;
      // All four values are created before any is stored. If one is nullptr, the values before it
      // are already owned by entry and freed with it, and the later ones are released here; with
      // values[1] null, values[2] and values[3] are decref'd.
      PyObject* values[] = {PyLong_FromUnsignedLongLong(c.chunk_id), PyFloat_FromDouble(c.fused_score),
                            optional_float_to_py(c.normalized_vector_score),
                            optional_float_to_py(c.normalized_keyword_score)};
      for (int k = 0; k < 4; ++k) {
        if (values[k] == nullptr) {
          for (int j = k + 1; j < 4; ++j) Py_XDECREF(values[j]);
          return nullptr;
        }
        PyTuple_SET_ITEM(entry.get(), k, values[k]);
      }
      // PyList_SET_ITEM steals the entry, so release keeps the PyRef from dropping it as well.
      PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    return result.release();
  });
}

}  // namespace lanternfolio::py
