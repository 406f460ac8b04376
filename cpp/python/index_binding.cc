// The Index class: construction, count properties, add / delete_document / compact, the
// three searches and save / load / validate. Each method binds and converts its arguments with
// the interpreter lock held, takes the object's borrow, releases the lock for the engine call
// and builds the Python result after taking the lock back.
#include "python/index_binding.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/index/exact_vector_index.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/engine_object.h"
#include "python/errors.h"
#include "python/hit_dicts.h"
#include "python/module_state.h"
#include "python/persistence_binding.h"
#include "python/py_ref.h"
#include "python/search_args.h"
#include "python/shard_binding.h"

namespace lanternfolio::py {

// Declared here because index_compact calls it, while its definition comes after the type tables,
// outside the anonymous namespace.
PyObject* compaction_report_to_py(const CompactionReport& report);

namespace {

using IndexObject = EngineObject<ExactVectorIndex>;

// Both accessors require self to be an Index instance; index_of also requires its engine to be
// set, since it dereferences it directly.
ExactVectorIndex& index_of(PyObject* self) { return *IndexObject::of(self)->engine; }
BorrowFlag& borrow_of(PyObject* self) { return IndexObject::of(self)->borrow; }

// Construction happens entirely here, since the slots table has no init slot: dimension is
// required, metric and encoding are optional positional or keyword arguments, and each stage
// returns nullptr with its own error set, so no Index object exists until every stage passes.
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"dimension", "metric", "encoding", nullptr};
    PyObject *dimension_obj = nullptr, *metric_obj = nullptr, *encoding_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:Index", const_cast<char**>(keywords), &dimension_obj,
                                     &metric_obj, &encoding_obj)) {
      return nullptr;
    }
    auto dimension = convert_size_argument("dimension", dimension_obj);
    if (!dimension) return nullptr;
    auto texts = convert_metric_and_encoding(metric_obj, encoding_obj);
    if (!texts) return nullptr;
    // The texts are checked as Python objects first, then mapped to the metric and encoding
    // values, which are the pair's first and second members.
    auto parsed = parse_metric_and_encoding(*texts);
    if (!parsed) return nullptr;
    // The engine makes the last check of dimension, metric and encoding together; a rejection
    // becomes a Python error through py_error.
    auto index = ExactVectorIndex::try_with_config(static_cast<std::size_t>(*dimension), parsed->first, parsed->second);
    if (!index) return py_error(index.error());
    return IndexObject::wrap(type, std::make_unique<ExactVectorIndex>(std::move(*index)));
  });
}

// ---- properties -------------------------------------------------------------------------

template <std::size_t (ExactVectorIndex::*Count)() const>
PyObject* count_property(PyObject* self, void*) {
  // One getter per count accessor, chosen at compile time by the member pointer; the count is read
  // under a shared borrow, and when that borrow can't be taken nullptr is returned without
  // reading.
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(borrow_of(self));
    if (!borrow.ok()) return nullptr;
    return PyLong_FromSize_t((index_of(self).*Count)());
  });
}

// Every setter slot is null, so the four counts are read-only from Python; the all-null entry ends
// the table.
PyGetSetDef kIndexProperties[] = {
    {"dimension", count_property<&ExactVectorIndex::dimension>, nullptr, nullptr, nullptr},
    {"total_chunk_count", count_property<&ExactVectorIndex::total_chunk_count>, nullptr, nullptr, nullptr},
    {"active_chunk_count", count_property<&ExactVectorIndex::active_chunk_count>, nullptr, nullptr, nullptr},
    {"tombstoned_chunk_count", count_property<&ExactVectorIndex::tombstoned_chunk_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- ingestion --------------------------------------------------------------------------

struct ConvertedDocument {
  Document document;
  std::vector<ChunkInput> chunks;
};

// Lookup of a required key, held by a strong reference (conversions may run Python code that
// changes the dictionary); KeyError "missing required key '{}'" when absent.
PyRef required_item(PyObject* dict, const char* key) {
  // A null result with no exception pending is the absent-key case, and only then is KeyError set.
  PyRef value = PyRef::borrow(PyDict_GetItemString(dict, key));
  if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "missing required key '%s'", key);
  return value;
}

// An absent 'metadata' key gives an empty map rather than an error; an exception raised during the
// lookup still ends the conversion.
std::optional<MetadataMap> optional_metadata(PyObject* dict) {
  PyRef value = PyRef::borrow(PyDict_GetItemString(dict, "metadata"));
  if (!value) {
    if (PyErr_Occurred()) return std::nullopt;
    return MetadataMap{};
  }
  return parse_metadata(value.get());
}

// Converts in the order text, embedding, metadata, so the first bad field is the one reported.
std::optional<ChunkInput> convert_chunk(PyObject* chunk) {
  if (!PyDict_Check(chunk)) {
    PyErr_SetString(PyExc_TypeError, "each chunk must be a dictionary");
    return std::nullopt;
  }
  PyRef text_obj = required_item(chunk, "text");
  if (!text_obj) return std::nullopt;
  auto text = to_text(text_obj.get());
  if (!text) return std::nullopt;
  PyRef embedding_obj = required_item(chunk, "embedding");
  if (!embedding_obj) return std::nullopt;
  auto embedding = to_embedding(embedding_obj.get());
  if (!embedding) {
    // Only a TypeError is replaced by the uniform message; other errors from to_embedding keep
    // their own class and text.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "'embedding' must be a sequence of floats");
    }
    return std::nullopt;
  }
  auto metadata = optional_metadata(chunk);
  if (!metadata) return std::nullopt;
  return ChunkInput{std::move(*text), std::move(*embedding), std::move(*metadata)};
}

// Converts documents[position]. A failure gets a note saying where it happened: "while adding
// document {position}", then " (id '{id}')" once the id is known, then ", chunk {i}".
std::optional<ConvertedDocument> convert_document(PyObject* document, Py_ssize_t position) {
  if (!PyDict_Check(document)) {
    PyErr_SetString(PyExc_TypeError, "each document must be a dictionary");
    add_note("while adding document %zd", position);
    return std::nullopt;
  }
  PyRef id_obj = required_item(document, "id");
  // Without a usable id the note can't name it, so both the missing-key and the non-text cases get
  // the position only.
  std::optional<std::string> id = id_obj ? to_text(id_obj.get()) : std::nullopt;
  if (!id) {
    add_note("while adding document %zd", position);
    return std::nullopt;
  }
  // From here on every failure names the id by its repr, so position 2 with id 'a' gives "while
  // adding document 2 (id 'a')".
  auto fail = [&] {
    add_note("while adding document %zd (id %R)", position, id_obj.get());
    return std::nullopt;
  };
  auto metadata = optional_metadata(document);
  if (!metadata) return fail();
  PyRef chunks_ref = required_item(document, "chunks");
  if (!chunks_ref) return fail();
  PyObject* chunks_obj = chunks_ref.get();
  if (!PyList_Check(chunks_obj)) {
    PyErr_SetString(PyExc_TypeError, "'chunks' must be a list");
    return fail();
  }
  ConvertedDocument converted{Document{std::move(*id), std::string(), std::move(*metadata)}, {}};
  converted.chunks.reserve(static_cast<std::size_t>(PyList_GET_SIZE(chunks_obj)));
  // The size is reread each pass because chunk conversion can run Python code that changes the
  // list; the item is held strongly for the same reason.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks_obj); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(chunks_obj, i));
    auto chunk = convert_chunk(item.get());
    if (!chunk) {
      // A chunk failure gets this longer note instead: document 0 with id 'a' failing at its chunk
      // 3 gives "while adding document 0 (id 'a'), chunk 3".
      add_note("while adding document %zd (id %R), chunk %zd", position, id_obj.get(), i);
      return std::nullopt;
    }
    converted.chunks.push_back(std::move(*chunk));
  }
  return converted;
}

PyObject* index_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"documents", nullptr};
    PyObject* documents = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add", const_cast<char**>(keywords), &documents)) return nullptr;
    // The exclusive borrow is held from here to the return, across conversion, the upserts and the
    // building of the result.
    ExclusiveBorrow borrow(borrow_of(self));
    if (!borrow.ok()) return nullptr;
    if (!PyList_Check(documents)) {
      PyErr_SetString(PyExc_TypeError, "documents must be a list of document dictionaries");
      return nullptr;
    }
    // The loop is bounded by this entry size, so documents appended during conversion are never
    // added.
    const Py_ssize_t n = PyList_GET_SIZE(documents);
    std::vector<ConvertedDocument> converted;
    converted.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Conversion may run Python code that shrinks the list; re-check the size each time.
      if (i >= PyList_GET_SIZE(documents)) break;
      PyRef item = PyRef::borrow(PyList_GET_ITEM(documents, i));
      auto document = convert_document(item.get(), i);
      if (!document) return nullptr;
      converted.push_back(std::move(*document));
    }
    // Gets one entry per document the engine accepted, in order, so its size is also the position
    // of the first rejected document.
    std::vector<std::vector<std::uint64_t>> chunk_ids;
    chunk_ids.reserve(converted.size());
    std::optional<LanternFolioError> error;
    {
      // Every document is converted before the lock is released, so a conversion failure applies
      // nothing, while an engine failure leaves the documents before it upserted.
      GilRelease release;
      for (const auto& document : converted) {
        auto ids = index_of(self).upsert_document(document.document, document.chunks);
        if (!ids) {
          error = std::move(ids).error();
          break;
        }
        chunk_ids.push_back(std::move(*ids));
      }
    }
    if (error) {
      // The failing document is the first one without chunk ids.
      PyRef id = PyRef::steal(text_to_py(converted[chunk_ids.size()].document.id));
      // Clears any error from building the id text so that py_error raises the engine error, and
      // the note is skipped when the id couldn't be built. With three documents and the second
      // rejected, chunk_ids holds one entry, so converted[1] is named at position 1.
      PyErr_Clear();
      py_error(*error);
      if (id) add_note("while adding document %zd (id %R)", static_cast<Py_ssize_t>(chunk_ids.size()), id.get());
      return nullptr;
    }
    // The result is one {'id', 'chunk_ids'} dictionary per document, in input order.
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(chunk_ids.size())));
    if (!result) return nullptr;
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
      PyRef entry = PyRef::steal(PyDict_New());
      if (!entry || !dict_set_steal(entry.get(), "id", text_to_py(converted[i].document.id)) ||
          !dict_set_steal(entry.get(), "chunk_ids", ids_to_py_list(chunk_ids[i]))) {
        return nullptr;
      }
      PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    return result.release();
  });
}

// (position, the pending exception, engine_error) as a new tuple; clears the exception.
PyObject* failure_tuple(Py_ssize_t position, bool engine_error) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns the pending value into an exception instance, which the tuple needs and
  // which can then carry the traceback.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Attaching the traceback keeps it on the instance, since only the instance goes into the tuple.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
  if (!owned_value) return nullptr;
  // Py_BuildValue's O codes add their own references, so the owned handles can release theirs when
  // they go out of scope.
  return Py_BuildValue("(nOO)", position, owned_value.get(), engine_error ? Py_True : Py_False);
}

// _check_documents(documents): what add(documents) would raise, without changing the index.
// None when add would succeed; otherwise (position, exception, engine_error): the document the
// failure belongs to, the exception add would raise (class, message and notes), and whether it
// is an engine rejection (add applies the documents before it) or a conversion failure (add
// applies nothing).
PyObject* index_check_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Follows index_add's conversion and note rules but takes only a shared borrow and calls
  // check_document, so no document is applied.
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"documents", nullptr};
    PyObject* documents = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_check_documents", const_cast<char**>(keywords), &documents)) {
      return nullptr;
    }
    SharedBorrow borrow(borrow_of(self));
    if (!borrow.ok()) return nullptr;
    if (!PyList_Check(documents)) {
      PyErr_SetString(PyExc_TypeError, "documents must be a list of document dictionaries");
      // A non-list argument is reported as a conversion failure at position 0, with the same
      // TypeError add raises.
      return failure_tuple(0, false);
    }
    std::vector<ConvertedDocument> converted;
    converted.reserve(static_cast<std::size_t>(PyList_GET_SIZE(documents)));
    // Unlike add there is no entry size here: the condition rereads the list size on each pass.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(documents, i));
      auto document = convert_document(item.get(), i);
      if (!document) return failure_tuple(i, false);
      converted.push_back(std::move(*document));
    }
    std::optional<LanternFolioError> error;
    std::size_t failed = 0;
    {
      GilRelease release;
      // After a break, failed is the rejected document's position; three documents with the third
      // rejected leave failed at 2.
      for (; failed < converted.size(); ++failed) {
        auto checked = index_of(self).check_document(converted[failed].document, converted[failed].chunks);
        if (!checked) {
          error = std::move(checked).error();
          break;
        }
      }
    }
    if (!error) Py_RETURN_NONE;
    PyRef id = PyRef::steal(text_to_py(converted[failed].document.id));
    // If the id text can't be built, that error is returned as it is, not wrapped in a tuple.
    if (!id) return nullptr;
    // Raises the engine error and adds the same note add would, then failure_tuple fetches it back
    // as the pending exception with engine_error true.
    py_error(*error);
    add_note("while adding document %zd (id %R)", static_cast<Py_ssize_t>(failed), id.get());
    return failure_tuple(static_cast<Py_ssize_t>(failed), true);
  });
}

PyObject* index_delete_document(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"document_id", nullptr};
    PyObject* id_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:delete_document", const_cast<char**>(keywords), &id_obj)) {
      return nullptr;
    }
    ExclusiveBorrow borrow(borrow_of(self));
    if (!borrow.ok()) return nullptr;
    auto id = convert_argument("document_id", [&] { return to_text(id_obj); });
    if (!id) return nullptr;
    // Declared outside the released-lock scope so the count survives it; it is the engine's own
    // count, returned as an int.
    std::size_t removed;
    {
      GilRelease release;
      removed = index_of(self).delete_document(*id);
    }
    return PyLong_FromSize_t(removed);
  });
}

PyObject* index_compact(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ExclusiveBorrow borrow(borrow_of(self));
    if (!borrow.ok()) return nullptr;
    // Default-constructed so it can be assigned with the lock released and read after the lock is
    // back.
    Result<CompactionReport> report;
    {
      GilRelease release;
      report = index_of(self).compact();
    }
    if (!report) return py_error(report.error());
    return compaction_report_to_py(*report);
  });
}

// ---- searches ---------------------------------------------------------------------------

PyObject* index_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The three searches differ only in the kind tag and method name passed to search_method,
  // together with this object's borrow and a lambda that yields the engine.
  return guarded([&] {
    return search_method<VectorSearchKind>(args, kwargs, "search", borrow_of(self), [&] { return &index_of(self); });
  });
}

PyObject* index_keyword_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return search_method<KeywordSearchKind>(args, kwargs, "keyword_search", borrow_of(self),
                                            [&] { return &index_of(self); });
  });
}

PyObject* index_hybrid_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return search_method<HybridSearchKind>(args, kwargs, "hybrid_search", borrow_of(self),
                                           [&] { return &index_of(self); });
  });
}

// ---- persistence ------------------------------------------------------------------------

PyObject* index_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"path", "include_bm25", nullptr};
    PyObject *path_obj = nullptr, *include_obj = nullptr;
    // The '$' in the format makes include_bm25 keyword-only; when it's omitted it stays True.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:save", const_cast<char**>(keywords), &path_obj,
                                     &include_obj)) {
      return nullptr;
    }
    // The exclusive borrow spans the whole save, including the part save_directory runs with the
    // lock released.
    ExclusiveBorrow borrow(borrow_of(self));
    if (!borrow.ok()) return nullptr;
    auto path = convert_argument("path", [&] { return to_path(path_obj); });
    if (!path) return nullptr;
    bool include_bm25 = true;
    if (include_obj != nullptr) {
      auto flag = convert_argument("include_bm25", [&] { return to_flag(include_obj); });
      if (!flag) return nullptr;
      include_bm25 = *flag;
    }
    return save_directory(index_of(self), *path, include_bm25);
  });
}

// Static, so the first parameter is null; the class comes from module state rather than from the
// caller, so the result is always a plain Index.
PyObject* index_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto loaded = load_directory_argument(args, kwargs, "load");
    if (!loaded) return nullptr;
    ModuleState* state = module_state();
    if (state == nullptr) return nullptr;
    return IndexObject::wrap(state->index_type, std::make_unique<ExactVectorIndex>(std::move(*loaded)));
  });
}

// Each docstring starts with the signature Python reads as __text_signature__, ended by "--" and a
// blank line; load, validate and _fuse_hybrid are static and can be called on the class itself.
PyMethodDef kIndexMethods[] = {
    {"add", LF_METHOD(index_add), METH_VARARGS | METH_KEYWORDS, "add($self, documents)\n--\n\n"},
    {"delete_document", LF_METHOD(index_delete_document), METH_VARARGS | METH_KEYWORDS,
     "delete_document($self, document_id)\n--\n\n"},
    {"compact", LF_METHOD(index_compact), METH_NOARGS, "compact($self)\n--\n\n"},
    {"search", LF_METHOD(index_search), METH_VARARGS | METH_KEYWORDS,
     "search($self, embedding, *, limit=10, where=...)\n--\n\n"},
    {"keyword_search", LF_METHOD(index_keyword_search), METH_VARARGS | METH_KEYWORDS,
     "keyword_search($self, text, *, limit=10, where=...)\n--\n\n"},
    {"hybrid_search", LF_METHOD(index_hybrid_search), METH_VARARGS | METH_KEYWORDS,
     "hybrid_search($self, text, embedding, *, limit=10, where=..., vector_candidates=None, "
     "keyword_candidates=None, alpha=0.6)\n--\n\n"},
    {"_check_documents", LF_METHOD(index_check_documents), METH_VARARGS | METH_KEYWORDS,
     "_check_documents($self, documents)\n--\n\n"},
    {"_keyword_statistics", LF_METHOD(index_keyword_statistics), METH_VARARGS | METH_KEYWORDS,
     "_keyword_statistics($self, text)\n--\n\n"},
    {"_keyword_search_with_statistics", LF_METHOD(index_keyword_search_with_statistics), METH_VARARGS | METH_KEYWORDS,
     "_keyword_search_with_statistics($self, text, statistics, *, limit=10, where=...)\n--\n\n"},
    {"_estimated_bytes", LF_METHOD(index_estimated_bytes), METH_NOARGS, "_estimated_bytes($self)\n--\n\n"},
    {"_fuse_hybrid", LF_METHOD(fuse_hybrid_function), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_fuse_hybrid(candidates, alpha, limit)\n--\n\n"},
    {"save", LF_METHOD(index_save), METH_VARARGS | METH_KEYWORDS, "save($self, path, *, include_bm25=True)\n--\n\n"},
    {"load", LF_METHOD(index_load), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "load(path)\n--\n\n"},
    {"validate", LF_METHOD(validate_directory_method), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "validate(path)\n--\n\nVerifies a saved index without changing it."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no init slot, so every Index is fully built by index_new; tp_doc holds only the
// signature, and module.cc sets __doc__ to None.
PyType_Slot kIndexSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(IndexObject::dealloc)},
    {Py_tp_methods, kIndexMethods},
    {Py_tp_getset, kIndexProperties},
    {Py_tp_doc, const_cast<char*>("Index(dimension, metric=\"cosine\", encoding=\"i8\")\n--\n\n")},
    {0, nullptr},
};

// The immutable flag stops attribute assignment on the class, and without the base-type flag
// Python code can't subclass it.
PyType_Spec kIndexSpec = {
    "_native.Index",
    sizeof(IndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kIndexSlots,
};

}  // namespace

// Tying the type to the module lets the module be found from the type; the result is a new
// reference, or null with the error set.
PyTypeObject* create_index_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kIndexSpec, nullptr));
}

// Six fixed keys in a fixed order, each value converted from an unsigned 64-bit count to a Python
// int.
PyObject* compaction_report_to_py(const CompactionReport& report) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::uint64_t> entries[] = {
      {"chunks_before", report.chunks_before},
      {"chunks_after", report.chunks_after},
      {"chunks_removed", report.chunks_removed},
      {"estimated_bytes_before", report.estimated_bytes_before},
      {"estimated_bytes_after", report.estimated_bytes_after},
      {"estimated_bytes_reclaimed", report.estimated_bytes_reclaimed},
  };
  for (const auto& [key, value] : entries) {
    // On the first failed conversion or set, nullptr is returned and the dictionary is dropped.
    if (!dict_set_steal(dict.get(), key, PyLong_FromUnsignedLongLong(value))) return nullptr;
  }
  return dict.release();
}

}  // namespace lanternfolio::py
