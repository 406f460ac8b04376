// The module's exception classes and the conversion of engine errors into Python exceptions.
// Each class is created once per process on first use and reused afterwards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

// The note attached wherever the 'binary' encoding is offered or refused.
extern const char* const kBinaryEncodingNote;

// Raises the Python exception for an engine error (message unchanged); returns nullptr.
PyObject* py_error(const LanternFolioError& error);
// Raises `cls` (a module exception class) with a message; returns nullptr.
PyObject* raise(ExceptionClass cls, const char* message);

// Attaches a note (PEP 678 `add_note`, formatted as by PyUnicode_FromFormat) to the pending
// exception, which stays pending with its message unchanged. If the note cannot be made, the
// exception is left as it was.
void add_note(const char* format, ...);

}  // namespace lanternfolio::py
