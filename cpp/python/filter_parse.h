// Parsing of a `where` dictionary into a Filter. Runs with the interpreter lock held; on
// failure returns nothing with the Python exception set (TypeError for wrong shapes,
// FilterError for the grammar, conversion errors of metadata values unchanged).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "core/filter/filter.h"

namespace lanternfolio::py {

// One where dictionary (dict subclasses accepted), walked in its iteration order.
std::optional<Filter> parse_filter(PyObject* where);
// The list under "$and" or "$or" (`key` names it in the message); each element is a where
// dictionary. An empty list gives an empty sequence.
std::optional<std::vector<Filter>> parse_filter_list(PyObject* value, const char* key);

}  // namespace lanternfolio::py
