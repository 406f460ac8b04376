// Conversions between Python objects and plain engine values, shared by every method of the
// module. Each returns nothing (std::nullopt / nullptr) with a Python exception set on failure.
// All run with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/metadata.h"
#include "core/base/types.h"

namespace lanternfolio::py {

// Argument conversions (a failure is a TypeError unless the text says otherwise).
std::optional<std::uint64_t> to_size(PyObject* object);       // int in 0..2^64-1; OverflowError outside
std::optional<std::string> to_text(PyObject* object);         // str only, UTF-8 encodable
std::optional<bool> to_flag(PyObject* object);                // bool or numpy.bool_ only
std::optional<float> to_float32(PyObject* object);            // any real number, narrowed
std::optional<std::vector<float>> to_embedding(PyObject* object);  // sequence of reals, not str
std::optional<std::string> to_path(PyObject* object);         // str or os.PathLike of str

// Re-raises a pending TypeError as TypeError "argument '{name}': {message}" (cause kept).
void rewrap_argument_error(const char* name);

// Runs a conversion for the parameter `name`; a TypeError it raises is re-raised as
// TypeError "argument '{name}': {message}" with the original as its cause.
template <typename Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
  auto value = convert();
  if (!value) rewrap_argument_error(name);
  return value;
}

// An unsigned size parameter: to_size through convert_argument; an OverflowError (a negative
// or too large int) gets a note saying which values `name` takes.
std::optional<std::uint64_t> convert_size_argument(const char* name, PyObject* object);

// The kind of a numpy bool, integer or floating scalar; kNone for anything else (and always
// when numpy has not been imported, since no such scalar can then exist).
enum class NumpyScalar { kNone, kBool, kInteger, kFloating };
NumpyScalar numpy_scalar_kind(PyObject* object);

// The qualified name of an object's type ("int", "datetime.date"), a new reference or nullptr.
PyObject* type_name_of(PyObject* object);

// ValueError "unsupported metric '{}'; expected 'cosine' or 'dot_product'" on failure.
std::optional<VectorMetric> parse_metric(const std::string& text);
// ValueError "unsupported encoding '{}'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'".
std::optional<VectorEncoding> parse_encoding(const std::string& text);

// The optional `metric` and `encoding` constructor arguments as texts (defaults "cosine" and
// "i8"), converted in that order; then, separately, parsed in that order.
struct MetricAndEncodingTexts {
  std::string metric = "cosine";
  std::string encoding = "i8";
};
std::optional<MetricAndEncodingTexts> convert_metric_and_encoding(PyObject* metric, PyObject* encoding);
std::optional<std::pair<VectorMetric, VectorEncoding>> parse_metric_and_encoding(const MetricAndEncodingTexts& texts);

// A failing value conversion gets a note naming the field and the value's type.
std::optional<MetadataMap> parse_metadata(PyObject* object);
// Notes on the pending exception that a value of `field` (a str) failed: "{where} 'f' has a
// value of type 't'"; `where` is "metadata field" or "where field".
void add_value_note(const char* where, PyObject* field, PyObject* value);
// str, int, float, bool, TimestampMillis, and numpy bool, integer and floating scalars.
std::optional<MetadataValue> parse_metadata_value(PyObject* object);
// New reference to a dict in key order, or nullptr.
PyObject* metadata_to_py(const MetadataMap& metadata);

// Small builders returning new references (nullptr on failure).
PyObject* text_to_py(std::string_view text);
PyObject* optional_float_to_py(const std::optional<float>& value);
PyObject* strings_to_py_list(const std::vector<std::string>& values);
PyObject* ids_to_py_list(const std::vector<std::uint64_t>& values);
// Inserts `value` (a new reference, stolen) under `key`; false on failure.
bool dict_set_steal(PyObject* dict, const char* key, PyObject* value);

}  // namespace lanternfolio::py
