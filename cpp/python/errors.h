// The module's exception classes and the conversion of engine errors into Python exceptions.
// Each class is created once per process on first use and reused afterwards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "core/base/error.h"

namespace lanternfolio::py {

enum class ExceptionClass {
  kLanternFolioError,
  kDimensionMismatchError,
  kPersistenceError,
  kFilterError,
  kUnsupportedFormatError,
  kCorruptIndexError,
  kInvalidIdentityError,
  kRetrievalCapabilityUnavailableError,
};

// Borrowed reference to the class, created on first use; nullptr with an error set on failure.
PyObject* exception_class(ExceptionClass which);
// The class for internal invariant violations; derives from BaseException.
PyObject* internal_error_class();

// Raises the Python exception for an engine error (message unchanged); returns nullptr.
PyObject* py_error(const LanternFolioError& error);
// Raises `cls` (a module exception class) with a message; returns nullptr.
PyObject* raise(ExceptionClass cls, const char* message);
// Raises `type` with the message taken byte for byte (a NUL inside it is kept, so caller text
// quoted in it appears exactly as given); returns nullptr.
PyObject* raise_text(PyObject* type, std::string_view message);

}  // namespace lanternfolio::py
