/*
 * Turns a where dictionary into a Filter tree by recursive descent. parse_filter handles one
 * dictionary: "$or"/"$and" keys go to parse_filter_list, which calls parse_filter again on each
 * element. A dict value goes to parse_operators, and any other value becomes an equality. The
 * filters of one level are joined by combine. Every function stops at the first failure and
 * returns nothing, with the Python exception set; nothing built up to that point is kept.
 */
#include "python/filter_parse.h"

#include <string>
#include <utility>

#include "python/convert.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace lanternfolio::py {
namespace {

// Raises FilterError with a message built from a format and a Python object.
void raise_filter_error_format(const char* format, PyObject* argument) {
  // If the message cannot be formatted, that formatting error stays pending and no FilterError is
  // raised.
  PyRef message = PyRef::steal(PyUnicode_FromFormat(format, argument));
  if (!message) return;
  PyObject* type = exception_class(ExceptionClass::kFilterError);
  if (type != nullptr) PyErr_SetObject(type, message.get());
}

// Copies the UTF-8 bytes with their length, so a field name containing NUL is kept whole. A str
// with lone surrogates cannot be encoded, so it returns nothing with the error set.
std::optional<std::string> utf8_text(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// Callers check PyUnicode_Check first. The match is exact and case-sensitive.
bool is_key(PyObject* key, const char* name) { return PyUnicode_CompareWithASCIIString(key, name) == 0; }

// Nesting guard: a hostile, deeply nested where raises RecursionError instead of exhausting
// the C stack.
class RecursionGuard {
 public:
  // Py_EnterRecursiveCall sets RecursionError and returns nonzero at the depth limit; entered_
  // records this so the destructor only leaves a level it actually entered. The guard sits in
  // parse_filter, so each nested $or/$and dictionary counts one level.
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" while parsing a where filter") == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// Several filters become an And in order; one is itself.
Filter combine(std::vector<Filter> filters) {
  // For example, {"a": 1} gives the bare Eq, while {"a": 1, "b": 2} gives And[Eq a, Eq b]. Callers
  // raise on an empty vector before they reach this.
  if (filters.size() == 1) return std::move(filters.front());
  return Filter::all_of(std::move(filters));
}

// A value compared with `field`; a failure gets a note naming the field and the value's type.
std::optional<MetadataValue> parse_field_value(PyObject* field, PyObject* value) {
  auto converted = parse_metadata_value(value);
  if (!converted) add_value_note("where field", field, value);
  return converted;
}

// Stops at the first element that fails to convert. Reading the size afresh keeps PyList_GET_ITEM
// in bounds if converting an element shrinks the list.
std::optional<std::vector<MetadataValue>> parse_value_list(PyObject* field, PyObject* list) {
  std::vector<MetadataValue> values;
  // The list is re-measured every step: converting an element may run Python code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // A strong reference, so the item survives even if the list drops it during conversion.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    auto value = parse_field_value(field, item.get());
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

// field_key is the original Python key, used only in notes; `field` is its UTF-8 copy stored in
// the filters. $eq, $ne, $in and $exists add filters in dictionary order. $gte and $lte are only
// collected and become one Range appended last, so {"$gte": 1, "$ne": 5, "$lte": 9} gives And[Ne
// 5, Range(1, 9)].
std::optional<Filter> parse_operators(PyObject* field_key, std::string field, PyObject* operators) {
  std::vector<Filter> filters;
  std::optional<MetadataValue> lower;
  std::optional<MetadataValue> upper;
  Py_ssize_t position = 0;
  PyObject* borrowed_key;
  PyObject* borrowed_value;
  while (PyDict_Next(operators, &position, &borrowed_key, &borrowed_value)) {
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    if (!PyUnicode_Check(key.get())) {
      PyErr_SetString(PyExc_TypeError, "filter operators must be strings");
      return std::nullopt;
    }
    if (is_key(key.get(), "$eq") || is_key(key.get(), "$ne")) {
      auto converted = parse_field_value(field_key, value.get());
      if (!converted) return std::nullopt;
      filters.push_back(is_key(key.get(), "$eq") ? Filter::eq(field, std::move(*converted))
                                                 : Filter::ne(field, std::move(*converted)));
    } else if (is_key(key.get(), "$in")) {
      if (!PyList_Check(value.get())) {
        raise(ExceptionClass::kFilterError, "$in value must be a list");
        return std::nullopt;
      }
      auto values = parse_value_list(field_key, value.get());
      if (!values) return std::nullopt;
      filters.push_back(Filter::in(field, std::move(*values)));
    } else if (is_key(key.get(), "$gte") || is_key(key.get(), "$lte")) {
      auto converted = parse_field_value(field_key, value.get());
      if (!converted) return std::nullopt;
      (is_key(key.get(), "$gte") ? lower : upper) = std::move(*converted);
    } else if (is_key(key.get(), "$exists")) {
      // Accepts a Python bool or a numpy bool scalar. An int such as 1 is refused here.
      if (!PyBool_Check(value.get()) && numpy_scalar_kind(value.get()) != NumpyScalar::kBool) {
        raise(ExceptionClass::kFilterError, "$exists value must be a boolean");
        return std::nullopt;
      }
      // PyObject_IsTrue returns -1 with an error set.
      const int truth = PyObject_IsTrue(value.get());
      if (truth < 0) return std::nullopt;
      if (truth == 0) {
        raise(ExceptionClass::kFilterError, "$exists: false is not supported by LanternFolio V1 filters");
        return std::nullopt;
      }
      filters.push_back(Filter::exists(field));
    } else {
      raise_filter_error_format("unsupported filter operator '%U'", key.get());
      return std::nullopt;
    }
  }
  // A missing bound stays empty, so {"$gte": 3} gives Range(3, none).
  if (lower || upper) filters.push_back(Filter::range(field, std::move(lower), std::move(upper)));
  // Reached by an empty operator dictionary such as {"a": {}}.
  if (filters.empty()) {
    raise(ExceptionClass::kFilterError, "field filter cannot be empty");
    return std::nullopt;
  }
  return combine(std::move(filters));
}

}  // namespace

// Each key adds one filter in iteration order. An "$and" key is nested as it stands, so {"a": 1,
// "$and": [{"b": 2}]} gives And[Eq a, And[Eq b]].
std::optional<Filter> parse_filter(PyObject* where) {
  if (!PyDict_Check(where)) {
    PyErr_SetString(PyExc_TypeError, "where must be a dictionary");
    return std::nullopt;
  }
  RecursionGuard guard;
  // RecursionError is already pending here.
  if (!guard.entered()) return std::nullopt;
  std::vector<Filter> filters;
  Py_ssize_t position = 0;
  PyObject* borrowed_key;
  PyObject* borrowed_value;
  while (PyDict_Next(where, &position, &borrowed_key, &borrowed_value)) {
    // Strong references: converting a value may run Python code that changes the dictionary.
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef value = PyRef::borrow(borrowed_value);
    if (!PyUnicode_Check(key.get())) {
      PyErr_SetString(PyExc_TypeError, "filter keys must be strings");
      return std::nullopt;
    }
    if (is_key(key.get(), "$or") || is_key(key.get(), "$and")) {
      const bool is_or = is_key(key.get(), "$or");
      auto children = parse_filter_list(value.get(), is_or ? "$or" : "$and");
      if (!children) return std::nullopt;
      filters.push_back(is_or ? Filter::any_of(std::move(*children)) : Filter::all_of(std::move(*children)));
      continue;
    }
    auto field = utf8_text(key.get());
    if (!field) return std::nullopt;
    if (PyDict_Check(value.get())) {
      auto filter = parse_operators(key.get(), std::move(*field), value.get());
      if (!filter) return std::nullopt;
      filters.push_back(std::move(*filter));
    } else {
      auto converted = parse_field_value(key.get(), value.get());
      if (!converted) {
        // When a bare list is refused as a value, the note points to the $in form.
        if (PyList_Check(value.get())) add_note("to match any of several values, write {%R: {'$in': [...]}}", key.get());
        return std::nullopt;
      }
      filters.push_back(Filter::eq(std::move(*field), std::move(*converted)));
    }
  }
  // Reached by {} at the top level or as an element of an "$or"/"$and" list.
  if (filters.empty()) {
    raise(ExceptionClass::kFilterError, "where filter cannot be empty");
    return std::nullopt;
  }
  return combine(std::move(filters));
}

// A non-list gets a FilterError naming `key`. An element that is not a dictionary fails in
// parse_filter with TypeError. An empty list is returned as an empty vector.
std::optional<std::vector<Filter>> parse_filter_list(PyObject* value, const char* key) {
  if (!PyList_Check(value)) {
    PyRef message = PyRef::steal(PyUnicode_FromFormat("%s must be a list", key));
    if (message) {
      PyObject* type = exception_class(ExceptionClass::kFilterError);
      if (type != nullptr) PyErr_SetObject(type, message.get());
    }
    return std::nullopt;
  }
  std::vector<Filter> filters;
  // The size is read each step because parsing an element may run Python code that changes the
  // list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(value, i));
    auto filter = parse_filter(item.get());
    if (!filter) return std::nullopt;
    filters.push_back(std::move(*filter));
  }
  return filters;
}

}  // namespace lanternfolio::py
