// _RetrievalDatabaseBuilder and _RetrievalDatabase: the record-oriented front. The builder
// parses JSON record batches with the interpreter lock held and applies them with it
// released; `build` consumes it. The database has no Python constructor; it comes from `build`
// or from the static `load`, and once closed it refuses searches and saves.
#include "python/database_binding.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/str_cat.h"
#include "core/database/records_batch.h"
#include "core/database/retrieval_database.h"
#include "core/records/identifiers.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/engine_object.h"
#include "python/errors.h"
#include "python/module_state.h"
#include "python/persistence_binding.h"
#include "python/py_ref.h"
#include "python/search_args.h"

namespace lanternfolio::py {
namespace {

// Messages for a builder whose engine has been taken by build, and for a database whose engine has
// been deleted by close. Both are raised as RuntimeError.
constexpr const char* kConsumed = "retrieval builder has already been consumed";
constexpr const char* kClosed = "retrieval database has been closed";

using BuilderObject = EngineObject<RetrievalDatabaseBuilder>;
using DatabaseObject = EngineObject<RetrievalDatabase>;

// The engine pointer is null once the builder is consumed or the database is closed. Each method
// that reads or changes the engine first takes the object's borrow flag.
BuilderObject* as_builder(PyObject* self) { return BuilderObject::of(self); }
DatabaseObject* as_database(PyObject* self) { return DatabaseObject::of(self); }

// Sets the error and returns nullptr, so a method can end with return raise_runtime(...).
PyObject* raise_runtime(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return nullptr;
}

// ---- builder ------------------------------------------------------------------------------

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Every argument is type-checked before any value is checked: corpus_id, metric and encoding are
  // converted first, then the corpus id is validated and metric and encoding are parsed. So
  // _RetrievalDatabaseBuilder(5, metric="x") reports the TypeError for corpus_id, not the bad
  // metric.
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"corpus_id", "metric", "encoding", nullptr};
    PyObject *corpus_obj = nullptr, *metric_obj = nullptr, *encoding_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:_RetrievalDatabaseBuilder", const_cast<char**>(keywords),
                                     &corpus_obj, &metric_obj, &encoding_obj)) {
      return nullptr;
    }
    auto corpus = convert_argument("corpus_id", [&] { return to_text(corpus_obj); });
    if (!corpus) return nullptr;
    auto texts = convert_metric_and_encoding(metric_obj, encoding_obj);
    if (!texts) return nullptr;
    auto corpus_id = CorpusId::create(std::move(*corpus));
    if (!corpus_id) return py_error(corpus_id.error());
    auto parsed = parse_metric_and_encoding(*texts);
    if (!parsed) return nullptr;
    return BuilderObject::wrap(
        type, std::make_unique<RetrievalDatabaseBuilder>(std::move(*corpus_id), parsed->first, parsed->second));
  });
}

// Produces one list of chunk ids per record, in input order. On failure the partly built outer
// list is released.
PyObject* chunk_id_lists_to_py(const std::vector<std::vector<std::uint64_t>>& lists) {
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    PyObject* item = ids_to_py_list(lists[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
  }
  return result.release();
}

PyObject* builder_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"records_json", nullptr};
    PyObject* text_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add", const_cast<char**>(keywords), &text_obj)) return nullptr;
    // The exclusive borrow is held through the upserts, which run without the interpreter lock. A
    // concurrent add, upsert_document or build on this builder fails at once with RuntimeError,
    // and dimension fails with "Already mutably borrowed".
    ExclusiveBorrow borrow(as_builder(self)->borrow);
    if (!borrow.ok()) return nullptr;
    auto text = convert_argument("records_json", [&] { return to_text(text_obj); });
    if (!text) return nullptr;
    // The whole JSON batch is parsed before anything is applied, so malformed text raises
    // ValueError and nothing is upserted.
    auto batches = parse_records_batch(*text);
    if (!batches) {
      return raise_text(PyExc_ValueError, cat("invalid retrieval records: ", batches.error().to_string()));
    }
    RetrievalDatabaseBuilder* builder = as_builder(self)->engine;
    // This check comes after parsing, so invalid JSON is reported even on a consumed builder.
    if (builder == nullptr) return raise_runtime(kConsumed);
    std::vector<std::vector<std::uint64_t>> chunk_ids;
    chunk_ids.reserve(batches->size());
    std::optional<LanternFolioError> error;
    {
      GilRelease release;
      // Records are upserted in order, and the loop stops at the first failure; the records before
      // it have already been passed to the builder.
      for (const auto& batch : *batches) {
        auto ids = builder->upsert_record(batch.record, batch.projected_metadata, batch.chunks);
        if (!ids) {
          error = std::move(ids).error();
          break;
        }
        chunk_ids.push_back(std::move(*ids));
      }
    }
    if (error) {
      // The failing element is the first one without chunk ids.
      const std::size_t position = chunk_ids.size();
      // With three records where the second fails, chunk_ids holds one list, so position is 1 and
      // the note reads "while adding record 1 (id 'b')". If the id text cannot be built, that
      // error is cleared and the engine error is raised without the note.
      PyRef id = PyRef::steal(text_to_py((*batches)[position].record.id.str()));
      PyErr_Clear();
      py_error(*error);
      if (id) add_note("while adding record %zd (id %R)", static_cast<Py_ssize_t>(position), id.get());
      return nullptr;
    }
    return chunk_id_lists_to_py(chunk_ids);
  });
}

PyObject* builder_upsert_document(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"document_id", "text", "metadata", "embedding", nullptr};
    PyObject *id_obj = nullptr, *text_obj = nullptr, *metadata_obj = nullptr, *embedding_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:upsert_document", const_cast<char**>(keywords), &id_obj,
                                     &text_obj, &metadata_obj, &embedding_obj)) {
      return nullptr;
    }
    // The borrow is taken before the conversions because to_embedding and parse_metadata can run
    // Python code, such as __float__ or attribute lookups. If that code calls back into this
    // builder, the call fails with RuntimeError instead of changing the builder mid-call.
    ExclusiveBorrow borrow(as_builder(self)->borrow);
    if (!borrow.ok()) return nullptr;
    // Arguments are converted in the order document_id, text, embedding, metadata, and the first
    // bad one in that order is reported.
    auto id = convert_argument("document_id", [&] { return to_text(id_obj); });
    if (!id) return nullptr;
    auto text = convert_argument("text", [&] { return to_text(text_obj); });
    if (!text) return nullptr;
    auto embedding = convert_argument("embedding", [&] { return to_embedding(embedding_obj); });
    if (!embedding) return nullptr;
    auto metadata = parse_metadata(metadata_obj);
    if (!metadata) return nullptr;
    RetrievalDatabaseBuilder* builder = as_builder(self)->engine;
    if (builder == nullptr) return raise_runtime(kConsumed);
    const Document document{std::move(*id), std::move(*text), std::move(*metadata)};
    Result<std::vector<std::uint64_t>> ids;
    {
      GilRelease release;
      ids = builder->upsert_document(document, *embedding);
    }
    if (!ids) return py_error(ids.error());
    return ids_to_py_list(*ids);
  });
}

// The database type has no tp_new, so its objects are made here from the type stored in the module
// state. Returns nullptr when that state is unavailable.
PyObject* wrap_database(RetrievalDatabase database) {
  ModuleState* state = module_state();
  if (state == nullptr) return nullptr;
  return DatabaseObject::wrap(state->database_type, std::make_unique<RetrievalDatabase>(std::move(database)));
}

PyObject* builder_build(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ExclusiveBorrow borrow(as_builder(self)->borrow);
    if (!borrow.ok()) return nullptr;
    // The engine pointer is cleared before building, so the builder counts as consumed even if the
    // build fails. A second call raises "retrieval builder has already been consumed".
    std::unique_ptr<RetrievalDatabaseBuilder> builder(std::exchange(as_builder(self)->engine, nullptr));
    if (!builder) return raise_runtime(kConsumed);
    std::optional<Result<RetrievalDatabase>> database;
    {
      GilRelease release;
      // Both building and destroying the old builder happen without the interpreter lock. The
      // optional lets the result be created inside this block and read after it.
      database.emplace(std::move(*builder).build());
      builder.reset();
    }
    if (!*database) return py_error(database->error());
    return wrap_database(std::move(**database));
  });
}

PyObject* builder_dimension(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(as_builder(self)->borrow);
    if (!borrow.ok()) return nullptr;
    const RetrievalDatabaseBuilder* builder = as_builder(self)->engine;
    // Returns None both when the builder has been consumed and when it has no dimension yet.
    std::optional<std::size_t> dimension = builder != nullptr ? builder->dimension() : std::nullopt;
    if (!dimension) Py_RETURN_NONE;
    return PyLong_FromSize_t(*dimension);
  });
}

// Each docstring begins with a signature line ending in "--" and a blank line; Python exposes that
// signature as __text_signature__.
PyMethodDef kBuilderMethods[] = {
    {"add", LF_METHOD(builder_add), METH_VARARGS | METH_KEYWORDS, "add($self, records_json)\n--\n\n"},
    {"upsert_document", LF_METHOD(builder_upsert_document), METH_VARARGS | METH_KEYWORDS,
     "upsert_document($self, document_id, text, metadata, embedding)\n--\n\n"},
    {"build", LF_METHOD(builder_build), METH_NOARGS, "build($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBuilderProperties[] = {
    {"dimension", builder_dimension, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBuilderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(BuilderObject::dealloc)},
    {Py_tp_methods, kBuilderMethods},
    {Py_tp_getset, kBuilderProperties},
    {Py_tp_doc, const_cast<char*>("_RetrievalDatabaseBuilder(corpus_id, metric=\"cosine\", encoding=\"i8\")\n--\n\n")},
    {0, nullptr},
};

// An immutable type: attributes cannot be set on the class from Python.
PyType_Spec kBuilderSpec = {"_native._RetrievalDatabaseBuilder", sizeof(BuilderObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kBuilderSlots};

// ---- database -----------------------------------------------------------------------------

PyObject* database_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // A static method: the shared persistence helper parses the path and loads the directory, and
    // the result is wrapped in a new database object.
    auto loaded = load_directory_argument(args, kwargs, "load");
    if (!loaded) return nullptr;
    return wrap_database(RetrievalDatabase(std::move(*loaded)));
  });
}

PyObject* database_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"path", nullptr};
    PyObject* path_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:save", const_cast<char**>(keywords), &path_obj)) return nullptr;
    // Saving only reads the database, so a shared borrow is enough; it still makes close fail
    // while a save is running.
    SharedBorrow borrow(as_database(self)->borrow);
    if (!borrow.ok()) return nullptr;
    auto path = convert_argument("path", [&] { return to_path(path_obj); });
    if (!path) return nullptr;
    const RetrievalDatabase* database = as_database(self)->engine;
    if (database == nullptr) return raise_runtime(kClosed);
    return save_directory(database->index(), *path, true);
  });
}

// The index of an open database, or nullptr with the closed-object error set.
const ExactVectorIndex* open_database_index(PyObject* self) {
  // The search methods receive this as a callback instead of the index itself, so the closed check
  // uses the engine pointer as it is when the callback runs.
  const RetrievalDatabase* database = as_database(self)->engine;
  if (database == nullptr) {
    raise_runtime(kClosed);
    return nullptr;
  }
  return &database->index();
}

PyObject* database_semantic_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // The borrow flag and the index callback are handed to the shared search_method, instantiated
    // here with VectorSearchKind and below with HybridSearchKind.
    return search_method<VectorSearchKind>(args, kwargs, "semantic_search", as_database(self)->borrow,
                                           [&] { return open_database_index(self); });
  });
}

PyObject* database_hybrid_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return search_method<HybridSearchKind>(args, kwargs, "hybrid_search", as_database(self)->borrow,
                                           [&] { return open_database_index(self); });
  });
}

PyObject* database_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The borrow is exclusive, so close raises "Already borrowed" while a search or save holds a
    // shared borrow. Closing twice is allowed: the second close deletes nullptr and still returns
    // None.
    ExclusiveBorrow borrow(as_database(self)->borrow);
    if (!borrow.ok()) return nullptr;
    delete std::exchange(as_database(self)->engine, nullptr);
    Py_RETURN_NONE;
  });
}

PyObject* database_closed(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(as_database(self)->borrow);
    if (!borrow.ok()) return nullptr;
    // True once close has run.
    return PyBool_FromLong(as_database(self)->engine == nullptr);
  });
}

PyMethodDef kDatabaseMethods[] = {
    {"load", LF_METHOD(database_load), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "load(path)\n--\n\n"},
    {"validate", LF_METHOD(validate_directory_method), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "validate(path)\n--\n\n"},
    {"save", LF_METHOD(database_save), METH_VARARGS | METH_KEYWORDS, "save($self, path)\n--\n\n"},
    {"semantic_search", LF_METHOD(database_semantic_search), METH_VARARGS | METH_KEYWORDS,
     "semantic_search($self, embedding, *, limit=10, where=...)\n--\n\n"},
    {"hybrid_search", LF_METHOD(database_hybrid_search), METH_VARARGS | METH_KEYWORDS,
     "hybrid_search($self, text, embedding, *, limit=10, where=..., vector_candidates=None, "
     "keyword_candidates=None, alpha=0.6)\n--\n\n"},
    {"close", LF_METHOD(database_close), METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kDatabaseProperties[] = {
    {"closed", database_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kDatabaseSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(DatabaseObject::dealloc)},
    {Py_tp_methods, kDatabaseMethods},
    {Py_tp_getset, kDatabaseProperties},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python code from calling the class. Objects come only from build
// and load, through wrap_database.
PyType_Spec kDatabaseSpec = {"_native._RetrievalDatabase", sizeof(DatabaseObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             kDatabaseSlots};

}  // namespace

PyTypeObject* create_builder_type(PyObject* module) {
  // The type is bound to the module, so its methods can reach the module state. Returns a new
  // reference, or nullptr with an error set.
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kBuilderSpec, nullptr));
}

PyTypeObject* create_database_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kDatabaseSpec, nullptr));
}

}  // namespace lanternfolio::py
