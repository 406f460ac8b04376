/*
 * Constructors for the scoped borrows. On a conflict each one keeps a null flag, so its destructor
 * releases nothing and ok() is false, and it sets the Python RuntimeError.
 */
#include "python/borrow.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lanternfolio::py {

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_shared()) {
    flag_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_exclusive()) {
    flag_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
}

}  // namespace lanternfolio::py
