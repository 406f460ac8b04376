// The state of the _native module: its three classes and its exception classes, created once by
// the module initialisation and released with the module (no process-wide globals). Reached
// through module_state() wherever the interpreter lock is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

namespace lanternfolio::py {

inline constexpr std::size_t kExceptionClassCount = 8;

struct ModuleState {
  PyTypeObject* index_type = nullptr;
  PyTypeObject* builder_type = nullptr;
  PyTypeObject* database_type = nullptr;
  // Indexed by ExceptionClass (errors.h), in registration order.
  std::array<PyObject*, kExceptionClassCount> exceptions{};
  // Internal invariant violations; derives from BaseException and is not exported.
  PyObject* internal_error = nullptr;
};

// The module definition (its m_size is sizeof(ModuleState)).
PyModuleDef& module_definition();
// The state of the imported module; nullptr with SystemError set before the initialisation
// has registered the module.
ModuleState* module_state();

}  // namespace lanternfolio::py
