// The module's exception classes and the conversion of engine errors into Python exceptions.
// The classes are created once by the module initialisation and live in the module state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "core/base/error.h"

namespace lanternfolio::py {

// In registration order; indexes ModuleState::exceptions.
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

struct ModuleState;

// Creates the exception classes into `state` and adds them to `module`, in registration order;
// false with an error set on failure. Called once, by the module initialisation.
bool add_exception_classes(PyObject* module, ModuleState& state);
// Borrowed reference to the class held by the module state; nullptr with an error set when
// the module is not initialised.
PyObject* exception_class(ExceptionClass which);

// The note attached wherever the 'binary' encoding is offered or refused.
extern const char* const kBinaryEncodingNote;

// Raises the Python exception for an engine error (message unchanged); returns nullptr.
PyObject* py_error(const LanternFolioError& error);
// Raises `cls` (a module exception class) with a message; returns nullptr.
PyObject* raise(ExceptionClass cls, const char* message);
// Raises `type` with the message taken byte for byte (a NUL inside it is kept, so caller text
// quoted in it appears exactly as given); returns nullptr.
PyObject* raise_text(PyObject* type, std::string_view message);

// Attaches a note (PEP 678 `add_note`, formatted as by PyUnicode_FromFormat) to the pending
// exception, which stays pending with its message unchanged. If the note cannot be made, the
// exception is left as it was.
void add_note(const char* format, ...);

}  // namespace lanternfolio::py
