// The _native module: its initialisation and the entry points that other files register.
// Text signatures live in the table in signatures.h; nothing here touches engine state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lanternfolio::py {

PyObject* chunk_text_function(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace lanternfolio::py
