// Module initialisation: creates the module state, then adds the three classes, chunk_text and
// the eight exception classes in their fixed order, stopping at the first failure.
#include "python/module.h"

#include <new>

#include "python/database_binding.h"
#include "python/errors.h"
#include "python/index_binding.h"
#include "python/module_state.h"
#include "python/py_ref.h"

namespace lanternfolio::py {
namespace {

// Held apart from the module definition, whose methods slot is null; init_module builds chunk_text
// from this table's only entry.
PyMethodDef kModuleMethods[] = {
    {"chunk_text", LF_METHOD(chunk_text_function),
     METH_VARARGS | METH_KEYWORDS,
     "chunk_text(text, *, max_characters, overlap_characters=0, strategy=\"sentence\")\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// Reports every strong reference the state holds to the cycle collector; Py_VISIT skips null
// slots, so a module whose initialisation stopped partway is handled too.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = state_of(module);
  if (state == nullptr) return 0;
  Py_VISIT(state->index_type);
  Py_VISIT(state->builder_type);
  Py_VISIT(state->database_type);
  for (PyObject* cls : state->exceptions) Py_VISIT(cls);
  Py_VISIT(state->internal_error);
  return 0;
}

// Py_CLEAR nulls each slot as it drops it, so a second call, such as module_free makes after a
// clear, does nothing more.
int module_clear(PyObject* module) {
  ModuleState* state = state_of(module);
  if (state == nullptr) return 0;
  Py_CLEAR(state->index_type);
  Py_CLEAR(state->builder_type);
  Py_CLEAR(state->database_type);
  for (PyObject*& cls : state->exceptions) Py_CLEAR(cls);
  Py_CLEAR(state->internal_error);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", nullptr, sizeof(ModuleState), nullptr, nullptr,
    module_traverse,       module_clear, module_free,
};

// Adds a class whose text signature lives in tp_doc: its __doc__ is None, not an empty text.
bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return false;
  // __doc__ is written into the type's dictionary directly because the type is immutable, and
  // PyType_Modified then invalidates the attribute cache so the new value is seen.
  if (PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) != 0) return false;
  PyType_Modified(type);
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

PyObject* init_module() {
  PyRef module = PyRef::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  // Placement new gives the members their default values in the block the module allocated from
  // m_size.
  ModuleState* state = new (state_of(module.get())) ModuleState();
  // Registered now so that module_state() finds it while the classes are created.
  if (PyState_AddModule(module.get(), &kModule) != 0) return nullptr;
  state->index_type = create_index_type(module.get());
  if (!add_class(module.get(), "Index", state->index_type)) return nullptr;
  state->builder_type = create_builder_type(module.get());
  if (!add_class(module.get(), "_RetrievalDatabaseBuilder", state->builder_type)) return nullptr;
  state->database_type = create_database_type(module.get());
  if (!add_class(module.get(), "_RetrievalDatabase", state->database_type)) return nullptr;
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  // The function has no self, and the module name becomes its __module__.
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kModuleMethods[0], nullptr, module_name.get()));
  if (!function || PyModule_AddObjectRef(module.get(), "chunk_text", function.get()) != 0) return nullptr;
  // The exception classes are added last, after chunk_text; any failure drops the module reference
  // and returns null.
  if (!add_exception_classes(module.get(), *state)) return nullptr;
  return module.release();
}

}  // namespace

PyModuleDef& module_definition() { return kModule; }

// Found through the interpreter's module registry, so code holding the lock reaches the classes
// without holding the module object.
ModuleState* module_state() {
  PyObject* module = PyState_FindModule(&kModule);  // borrowed; nullptr before registration
  if (module == nullptr) {
    PyErr_SetString(PyExc_SystemError, "lanternfolio._native is not initialised");
    return nullptr;
  }
  return state_of(module);
}

}  // namespace lanternfolio::py

PyMODINIT_FUNC PyInit__native() { return lanternfolio::py::guarded([] { return lanternfolio::py::init_module(); }); }
