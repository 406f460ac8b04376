// Module initialisation: adds the classes, chunk_text and the eight exception classes in
// their fixed order, stopping at the first failure.
#include "python/module.h"

#include "python/errors.h"
#include "python/database_binding.h"
#include "python/index_binding.h"
#include "python/py_ref.h"

namespace lanternfolio::py {
namespace {

PyMethodDef kModuleMethods[] = {
    {"chunk_text", LF_METHOD(chunk_text_function),
     METH_VARARGS | METH_KEYWORDS,
     "chunk_text(text, *, max_characters, overlap_characters=0, strategy=\"sentence\")\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds a class whose text signature lives in tp_doc: its __doc__ is None, not an empty text.
bool add_class(PyObject* module, const char* name, PyObject* type) {
  if (type == nullptr) return false;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  if (PyDict_SetItemString(dict, "__doc__", Py_None) != 0) return false;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, type) != 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

bool add_object(PyObject* module, const char* name, PyObject* object) {
  if (object == nullptr) return false;
  Py_INCREF(object);
  if (PyModule_AddObject(module, name, object) != 0) {
    Py_DECREF(object);
    return false;
  }
  return true;
}

constexpr struct {
  const char* name;
  ExceptionClass cls;
} kExceptionOrder[] = {
    {"LanternFolioError", ExceptionClass::kLanternFolioError},
    {"DimensionMismatchError", ExceptionClass::kDimensionMismatchError},
    {"PersistenceError", ExceptionClass::kPersistenceError},
    {"FilterError", ExceptionClass::kFilterError},
    {"UnsupportedFormatError", ExceptionClass::kUnsupportedFormatError},
    {"CorruptIndexError", ExceptionClass::kCorruptIndexError},
    {"InvalidIdentityError", ExceptionClass::kInvalidIdentityError},
    {"RetrievalCapabilityUnavailableError", ExceptionClass::kRetrievalCapabilityUnavailableError},
};

PyObject* init_module() {
  PyRef module = PyRef::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  if (!add_class(module.get(), "Index", create_index_type()) ||
      !add_class(module.get(), "_RetrievalDatabaseBuilder", create_builder_type()) ||
      !add_class(module.get(), "_RetrievalDatabase", create_database_type())) {
    return nullptr;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kModuleMethods[0], nullptr, module_name.get()));
  if (!add_object(module.get(), "chunk_text", function.get())) return nullptr;
  for (const auto& entry : kExceptionOrder) {
    if (!add_object(module.get(), entry.name, exception_class(entry.cls))) return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace lanternfolio::py

PyMODINIT_FUNC PyInit__native() { return lanternfolio::py::guarded([] { return lanternfolio::py::init_module(); }); }
