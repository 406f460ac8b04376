// The record-oriented classes of the module: _RetrievalDatabaseBuilder and _RetrievalDatabase.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lanternfolio::py {

// The class objects for `module` (new references; nullptr with an error set on failure).
PyTypeObject* create_builder_type(PyObject* module);
PyTypeObject* create_database_type(PyObject* module);

}  // namespace lanternfolio::py
