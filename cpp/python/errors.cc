/*
 * Builds the module's exception classes from one table and turns engine errors and C++ exceptions
 * into pending Python exceptions. add_exception_classes fills ModuleState::exceptions once, at
 * initialisation; exception_class, raise and py_error read those slots through module_state(), so
 * they must run after it. py_error picks a class for each ErrorKind, sets the message as a str
 * and, for one kind, attaches a note through add_note. set_error_from_current_exception must be
 * called inside a catch handler, because it rethrows the active exception to sort it by type.
 */
#include "python/errors.h"

#include <cstdarg>
#include <cstddef>
#include <iterator>
#include <exception>
#include <new>
#include <string>

#include "python/module_state.h"
#include "python/py_ref.h"

namespace lanternfolio::py {
namespace {

// Pairs an enumerator with the attribute name under which its class is added to the module.
struct ExceptionEntry {
  ExceptionClass cls;
  const char* name;  // in the module; the qualified name is "_native.{name}"
};

// The one table of exception classes, in registration order: the first derives from Exception,
// every other one from the first.
constexpr ExceptionEntry kExceptionClasses[] = {
    {ExceptionClass::kLanternFolioError, "LanternFolioError"},
    {ExceptionClass::kDimensionMismatchError, "DimensionMismatchError"},
    {ExceptionClass::kPersistenceError, "PersistenceError"},
    {ExceptionClass::kFilterError, "FilterError"},
    {ExceptionClass::kUnsupportedFormatError, "UnsupportedFormatError"},
    {ExceptionClass::kCorruptIndexError, "CorruptIndexError"},
    {ExceptionClass::kInvalidIdentityError, "InvalidIdentityError"},
    {ExceptionClass::kRetrievalCapabilityUnavailableError, "RetrievalCapabilityUnavailableError"},
};

// Compile-time check that the table has one entry per enumerator and that entry i holds enumerator
// i. The state slots are indexed by both, so changing the order of the enum or of the table alone
// stops the build.
constexpr bool table_matches_enum() {
  if (std::size(kExceptionClasses) != kExceptionClassCount) return false;
  for (std::size_t i = 0; i < std::size(kExceptionClasses); ++i) {
    if (static_cast<std::size_t>(kExceptionClasses[i].cls) != i) return false;
  }
  return true;
}
static_assert(table_matches_enum(), "kExceptionClasses is indexed by ExceptionClass");

}  // namespace

const char* const kBinaryEncodingNote =
    "the 'binary' encoding is not implemented yet; use encoding 'i8' (the default), 'f32', 'f16' or 'bf16'";

// The loop follows table order, so slot 0 (LanternFolioError, based on Exception) already exists
// when every later class takes it as its base. On the first failure it returns at once with the
// error set, and classes created so far stay in the state. PyModule_AddObjectRef adds its own
// reference, so the state keeps its reference too.
bool add_exception_classes(PyObject* module, ModuleState& state) {
  for (const ExceptionEntry& entry : kExceptionClasses) {
    const std::string qualified = std::string("_native.") + entry.name;
    const auto i = static_cast<std::size_t>(entry.cls);
    PyObject* base = i == 0 ? PyExc_Exception : state.exceptions[0];
    state.exceptions[i] = PyErr_NewException(qualified.c_str(), base, nullptr);
    if (state.exceptions[i] == nullptr || PyModule_AddObjectRef(module, entry.name, state.exceptions[i]) != 0) {
      return false;
    }
  }
  // InternalError derives from BaseException, so a Python `except Exception` does not catch it; it
  // is kept in the state and is not added to the module.
  state.internal_error = PyErr_NewException("_native.InternalError", PyExc_BaseException, nullptr);
  return state.internal_error != nullptr;
}

// Returns a borrowed reference. Both null paths leave an error set: module_state() reports a
// missing state itself, and an empty slot gets a SystemError.
PyObject* exception_class(ExceptionClass which) {
  ModuleState* state = module_state();
  if (state == nullptr) return nullptr;
  PyObject* cls = state->exceptions[static_cast<std::size_t>(which)];
  if (cls == nullptr) PyErr_SetString(PyExc_SystemError, "lanternfolio._native exception classes are not created");
  return cls;
}

// Always returns nullptr, so a caller can write `return raise(...)`.
PyObject* raise(ExceptionClass cls, const char* message) {
  PyObject* type = exception_class(cls);
  if (type != nullptr) PyErr_SetString(type, message);
  return nullptr;
}

// The size is passed explicitly, so an embedded NUL does not cut the text. If the bytes are not
// valid UTF-8, creating the str fails and that decoding error stays pending in place of `type`.
PyObject* raise_text(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

// Does nothing when no exception is pending. The exception is fetched and normalised so that an
// instance exists to receive `add_note`. Any failure in building or adding the note is cleared,
// and the original exception is restored unchanged.
void add_note(const char* format, ...) {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalising separates the traceback from the instance, so it is set on the instance again
  // before the exception is restored.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (value != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    PyRef note = PyRef::steal(PyUnicode_FromFormatV(format, arguments));
    va_end(arguments);
    PyRef added = PyRef::steal(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
    if (!added) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// Several kinds share a class: kInvalidRecordValue and kMissingEmbedding raise the base
// LanternFolioError, kInvalidEmbedding raises DimensionMismatchError, and kInvalidIndexFormat and
// kUnsupportedEncoding both raise UnsupportedFormatError. kInvalidQueryParameter raises the
// built-in ValueError.
PyObject* py_error(const LanternFolioError& error) {
  const std::string message = error.to_string();
  PyObject* type = nullptr;
  switch (error.kind()) {
    case ErrorKind::kInvalidIdentifier: type = exception_class(ExceptionClass::kInvalidIdentityError); break;
    case ErrorKind::kInvalidRecordValue: type = exception_class(ExceptionClass::kLanternFolioError); break;
    case ErrorKind::kDimensionMismatch: type = exception_class(ExceptionClass::kDimensionMismatchError); break;
    case ErrorKind::kMissingEmbedding: type = exception_class(ExceptionClass::kLanternFolioError); break;
    case ErrorKind::kInvalidRangeFilter: type = exception_class(ExceptionClass::kFilterError); break;
    case ErrorKind::kUnsupportedEncoding: type = exception_class(ExceptionClass::kUnsupportedFormatError); break;
    case ErrorKind::kCapabilityUnavailable:
      type = exception_class(ExceptionClass::kRetrievalCapabilityUnavailableError);
      break;
    case ErrorKind::kPersistence: type = exception_class(ExceptionClass::kPersistenceError); break;
    case ErrorKind::kInvalidQueryParameter: type = PyExc_ValueError; break;
    case ErrorKind::kInvalidIndexFormat: type = exception_class(ExceptionClass::kUnsupportedFormatError); break;
    case ErrorKind::kCorruptIndex: type = exception_class(ExceptionClass::kCorruptIndexError); break;
    case ErrorKind::kInvalidEmbedding: type = exception_class(ExceptionClass::kDimensionMismatchError); break;
  }
  // exception_class returns null only after setting an error, and that error is left pending.
  if (type == nullptr) return nullptr;
  // Setting a str value lets the interpreter create the instance only when it is needed.
  raise_text(type, message);
  // The only encoding the engine refuses is the one that parsing accepts but nothing implements.
  if (error.kind() == ErrorKind::kUnsupportedEncoding) add_note(kBinaryEncodingNote);
  return nullptr;
}

// A std::bad_alloc becomes MemoryError, and any other std::exception becomes InternalError
// carrying what(). Anything else becomes InternalError with fixed text. Without a module state,
// SystemError is used instead, and it replaces the SystemError that module_state() set.
void set_error_from_current_exception() {
  ModuleState* state = module_state();  // sets SystemError when missing, replaced below
  PyObject* internal = state != nullptr && state->internal_error != nullptr ? state->internal_error : PyExc_SystemError;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal, e.what());
  } catch (...) {
    PyErr_SetString(internal, "internal error");
  }
}

}  // namespace lanternfolio::py
