// The Index class of the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lanternfolio::py {

// The class object for `module` (new reference; nullptr with an error set on failure).
PyTypeObject* create_index_type(PyObject* module);

}  // namespace lanternfolio::py
