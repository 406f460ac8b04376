// The _native module's own function, chunk_text (chunk_text_binding.cc); module.cc registers it
// beside the classes and exceptions. Each text signature is the "name(...)\n--\n\n" docstring
// in the method table that registers the callable; nothing here touches engine state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lanternfolio::py {

PyObject* chunk_text_function(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace lanternfolio::py
