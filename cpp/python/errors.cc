#include "python/errors.h"

#include <cstdarg>
#include <exception>
#include <new>
#include <string>

#include "python/py_ref.h"

namespace lanternfolio::py {
namespace {

struct ClassInfo {
  const char* qualified_name;
  bool derives_from_base;  // derives from LanternFolioError rather than Exception
};

constexpr ClassInfo kClasses[] = {
    {"_native.LanternFolioError", false},
    {"_native.DimensionMismatchError", true},
    {"_native.PersistenceError", true},
    {"_native.FilterError", true},
    {"_native.UnsupportedFormatError", true},
    {"_native.CorruptIndexError", true},
    {"_native.InvalidIdentityError", true},
    {"_native.RetrievalCapabilityUnavailableError", true},
};

PyObject* g_classes[8] = {};
PyObject* g_internal_error = nullptr;

}  // namespace

const char* const kBinaryEncodingNote =
    "the 'binary' encoding is not implemented yet; use encoding 'i8' (the default), 'f32', 'f16' or 'bf16'";

PyObject* exception_class(ExceptionClass which) {
  const auto i = static_cast<int>(which);
  if (g_classes[i] == nullptr) {
    PyObject* base = PyExc_Exception;
    if (kClasses[i].derives_from_base) {
      base = exception_class(ExceptionClass::kLanternFolioError);
      if (base == nullptr) return nullptr;
    }
    g_classes[i] = PyErr_NewException(kClasses[i].qualified_name, base, nullptr);
  }
  return g_classes[i];
}

PyObject* internal_error_class() {
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewException("_native.InternalError", PyExc_BaseException, nullptr);
  }
  return g_internal_error;
}

PyObject* raise(ExceptionClass cls, const char* message) {
  PyObject* type = exception_class(cls);
  if (type != nullptr) PyErr_SetString(type, message);
  return nullptr;
}

void add_note(const char* format, ...) {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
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
  }
  if (type == nullptr) return nullptr;
  // Setting a str value lets the interpreter create the instance only when it is needed.
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  // The only encoding the engine refuses is the one that parsing accepts but nothing implements.
  if (error.kind() == ErrorKind::kUnsupportedEncoding) add_note(kBinaryEncodingNote);
  return nullptr;
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    if (PyObject* cls = internal_error_class()) PyErr_SetString(cls, e.what());
  } catch (...) {
    if (PyObject* cls = internal_error_class()) PyErr_SetString(cls, "internal error");
  }
}

}  // namespace lanternfolio::py
