// The record-oriented classes of the module: _RetrievalDatabaseBuilder and _RetrievalDatabase.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lanternfolio::py {

// Each class object is created once (borrowed reference; nullptr with an error set).
PyObject* create_builder_type();
PyObject* create_database_type();

}  // namespace lanternfolio::py
