// The Python object shape shared by Index, _RetrievalDatabaseBuilder and _RetrievalDatabase:
// a borrow flag and an owned engine value, or none once a builder is consumed or a database
// closed. Creation, deallocation and the conversion from PyObject* are written once here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <new>

#include "python/borrow.h"

namespace lanternfolio::py {

template <typename Engine>
struct EngineObject {
  PyObject_HEAD
  BorrowFlag borrow;
  Engine* engine;  // owned; nullptr once consumed or closed

  static EngineObject* of(PyObject* self) { return reinterpret_cast<EngineObject*>(self); }

  // A new object of `type` owning `engine` (new reference, or nullptr with an error set).
  static PyObject* wrap(PyTypeObject* type, std::unique_ptr<Engine> engine) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&of(self)->borrow) BorrowFlag();
    of(self)->engine = engine.release();
    return self;
  }

  // tp_dealloc of a heap type: frees the engine value, then the object, then the type reference.
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete of(self)->engine;
    of(self)->borrow.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
  }
};

}  // namespace lanternfolio::py
