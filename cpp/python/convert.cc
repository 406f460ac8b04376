/*
 * Converts between Python objects and plain engine values for the bindings; every failure is
 * reported as a set Python exception together with an empty optional or nullptr. The bindings run
 * the argument converters through convert_argument, whose TypeError rewrap is done by
 * rewrap_argument_error. Metadata dicts pass entry by entry through parse_metadata_value, with
 * add_value_note labelling a failure, and come back through metadata_to_py. numpy scalars are
 * recognised only once numpy has been imported. The list and dict builders return new references
 * and take ownership of each item they insert.
 */
#include "python/convert.h"

#include <cstring>
#include <string_view>

#include "core/base/str_cat.h"
#include "python/errors.h"
#include "python/names.h"
#include "python/py_ref.h"

namespace lanternfolio::py {
namespace {

// Copies the str's UTF-8 bytes with their size, so embedded NULs are kept. A str that cannot be
// encoded, such as one with a lone surrogate, leaves the encoding error set.
std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// The message names the actual type; for example, to_text(5) gives "expected str, got 'int'".
bool set_type_error_for(PyObject* object, const char* expected) {
  PyErr_Format(PyExc_TypeError, "expected %s, got '%s'", expected, Py_TYPE(object)->tp_name);
  return false;
}

// Reads a 1-D float32 or float64 buffer without a Python call per item. Returns false when the
// object does not offer such a buffer (no error set), so the caller falls back to the sequence.
bool read_float_buffer(PyObject* object, std::vector<float>& out) {
  // bytes and bytearray are left to the sequence path. A failed buffer request is cleared, because
  // this is only a fast path.
  if (PyBytes_Check(object) || PyByteArray_Check(object) || !PyObject_CheckBuffer(object)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  bool handled = false;
  // A missing format means unsigned bytes by buffer convention. Only a leading '<', '=' or '@' is
  // dropped, so an item format such as '>f' falls back to the sequence path.
  const char* format = view.format != nullptr ? view.format : "B";
  if (*format == '<' || *format == '=' || *format == '@') ++format;
  const bool is_f32 = std::strcmp(format, "f") == 0 && view.itemsize == 4;
  const bool is_f64 = std::strcmp(format, "d") == 0 && view.itemsize == 8;
  if (view.ndim == 1 && (is_f32 || is_f64)) {
    const Py_ssize_t n = view.shape[0];
    // Without strides the buffer is contiguous and the item size is the step. Sliced arrays can
    // have larger or negative strides, which the per-item loop handles through byte arithmetic.
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    out.resize(static_cast<std::size_t>(n));
    const char* base = static_cast<const char*>(view.buf);
    // Contiguous float32 data is copied as one block. Strided float32 data and all float64 data
    // are read item by item, and float64 values are narrowed to float.
    if (is_f32 && stride == 4) {
      std::memcpy(out.data(), base, static_cast<std::size_t>(n) * 4);
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) {
        const char* item = base + i * stride;
        if (is_f32) {
          float v;
          std::memcpy(&v, item, 4);
          out[static_cast<std::size_t>(i)] = v;
        } else {
          double v;
          std::memcpy(&v, item, 8);
          out[static_cast<std::size_t>(i)] = static_cast<float>(v);
        }
      }
    }
    handled = true;
  }
  PyBuffer_Release(&view);
  return handled;
}

}  // namespace

// Only a TypeError is rewrapped; other errors pass through unchanged. The original is normalised
// and given its traceback so it can serve as __cause__. For example, a failed to_text(5) for
// "text" becomes TypeError "argument 'text': expected str, got 'int'".
void rewrap_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  PyRef cause = PyRef::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef message = PyRef::steal(cause ? PyObject_Str(cause.get()) : nullptr);
  if (!message) return;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
  // PyErr_Format sets only the type and the message. The new error is therefore fetched and
  // normalised into an instance before its cause is attached, and then restored.
  PyObject *new_type, *new_value, *new_traceback;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (new_value != nullptr) PyException_SetCause(new_value, cause.release());  // steals
  PyErr_Restore(new_type, new_value, new_traceback);
}

std::optional<std::uint64_t> to_size(PyObject* object) {
  // PyNumber_Index accepts int and objects with __index__, but raises TypeError for float or str.
  // PyLong_AsUnsignedLongLong then raises OverflowError for negative values and for values of
  // 2**64 or more.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is a valid result (2**64 - 1), so only a pending error marks a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::string> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    set_type_error_for(object, "str");
    return std::nullopt;
  }
  return utf8_of(object);
}

std::optional<bool> to_flag(PyObject* object) {
  // Only True, False and numpy bool_ pass. The int 1 gives TypeError "expected bool, got 'int'".
  // numpy bool_ is not a Python bool, so its truth is read through PyObject_IsTrue.
  if (PyBool_Check(object)) return object == Py_True;
  if (numpy_scalar_kind(object) == NumpyScalar::kBool) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  set_type_error_for(object, "bool");
  return std::nullopt;
}

std::optional<std::uint64_t> convert_size_argument(const char* name, PyObject* object) {
  auto value = convert_argument(name, [&] { return to_size(object); });
  // An OverflowError is not rewrapped, so it keeps its message and only gains the note. For
  // example, max_characters=-1 gets the note "argument 'max_characters' takes an int from 0 ...".
  if (!value && PyErr_ExceptionMatches(PyExc_OverflowError)) {
    add_note("argument '%s' takes an int from 0 to 18446744073709551615 (2**64 - 1), got %R", name, object);
  }
  return value;
}

NumpyScalar numpy_scalar_kind(PyObject* object) {
  // numpy is looked up in sys.modules and never imported, so this returns kNone until numpy has
  // been loaded. The classes are fetched again on each call.
  PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
  if (numpy == nullptr) return NumpyScalar::kNone;
  constexpr std::pair<const char*, NumpyScalar> kKinds[] = {
      {"bool_", NumpyScalar::kBool}, {"integer", NumpyScalar::kInteger}, {"floating", NumpyScalar::kFloating}};
  // The kinds are tried in the order bool_, integer, floating, and the first isinstance match
  // wins. An attribute that is missing, or that is not a type, is skipped and its error cleared.
  for (const auto& [name, kind] : kKinds) {
    PyRef cls = PyRef::steal(PyObject_GetAttrString(numpy, name));
    if (!cls || !PyType_Check(cls.get())) {
      PyErr_Clear();
      continue;
    }
    if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(cls.get()))) return kind;
  }
  return NumpyScalar::kNone;
}

PyObject* type_name_of(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyRef qualname = PyRef::steal(PyType_GetQualName(type));
  if (!qualname) return nullptr;
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) return nullptr;
  // Builtins and types whose __module__ is not a str get the bare qualname, such as "int". All
  // others get "module.qualname", such as "datetime.date".
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) {
    return qualname.release();
  }
  return PyUnicode_FromFormat("%U.%U", module.get(), qualname.get());
}

std::optional<float> to_float32(PyObject* object) {
  // Exact floats are read directly; anything else goes through PyFloat_AsDouble, so a str fails
  // with TypeError. Because -1.0 is a valid value, only a pending error counts as failure.
  const double value = PyFloat_Check(object) ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return static_cast<float>(value);
}

std::optional<std::vector<float>> to_embedding(PyObject* object) {
  std::vector<float> out;
  // str is a sequence, so it is refused here before the sequence path could walk its characters.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of floats, got 'str'");
    return std::nullopt;
  }
  if (read_float_buffer(object, out)) return out;
  if (!PySequence_Check(object)) {
    set_type_error_for(object, "a sequence of floats");
    return std::nullopt;
  }
  // For [0.5, "x"] the result is TypeError "sequence item 1: expected a real number, got 'str'".
  PyRef fast = PyRef::steal(PySequence_Fast(object, "expected a sequence of floats"));
  if (!fast) return std::nullopt;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get())));
  // The size is re-read each step and each item held: a number's __float__ may change the list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyRef held = PyRef::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
    PyObject* item = held.get();
    double value;
    if (PyFloat_Check(item)) {
      value = PyFloat_AS_DOUBLE(item);
    } else if (PyUnicode_Check(item) || PyBytes_Check(item)) {
      PyErr_Format(PyExc_TypeError, "sequence item %zd: expected a real number, got '%s'", i, Py_TYPE(item)->tp_name);
      return std::nullopt;
    } else {
      value = PyFloat_AsDouble(item);
      if (value == -1.0 && PyErr_Occurred()) {
        // Only a TypeError is replaced by the message that names the item. Other errors, such as
        // an OverflowError from a huge int, stay as raised.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
          PyErr_Clear();
          PyErr_Format(PyExc_TypeError, "sequence item %zd: expected a real number, got '%s'", i,
                       Py_TYPE(item)->tp_name);
        }
        return std::nullopt;
      }
    }
    out.push_back(static_cast<float>(value));
  }
  return out;
}

std::optional<std::string> to_path(PyObject* object) {
  // PyOS_FSPath accepts str, bytes and os.PathLike. A bytes result is refused here, so only str
  // paths reach the engine.
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) return std::nullopt;
  if (!PyUnicode_Check(path.get())) {
    PyErr_Format(PyExc_TypeError, "expected a str path, got '%s'", Py_TYPE(path.get())->tp_name);
    return std::nullopt;
  }
  std::optional<std::string> text = utf8_of(path.get());
  // The system would silently cut the path at a NUL and work on another file: refuse it before
  // anything touches the file system, as os.open does.
  if (text && text->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return text;
}

std::optional<VectorMetric> parse_metric(const std::string& text) {
  // The ValueError quotes the text as given; for example, "euclid" gives "unsupported metric
  // 'euclid'; expected 'cosine' or 'dot_product'".
  if (auto metric = parse_metric_name(text)) return metric;
  raise_text(PyExc_ValueError, cat("unsupported metric '", text, "'; expected 'cosine' or 'dot_product'"));
  return std::nullopt;
}

std::optional<VectorEncoding> parse_encoding(const std::string& text) {
  if (auto encoding = parse_encoding_name(text)) return encoding;
  raise_text(PyExc_ValueError,
             cat("unsupported encoding '", text, "'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'"));
  add_note(kBinaryEncodingNote);
  return std::nullopt;
}

// A null argument keeps the struct default. Only the str type is checked here, so a wrong type is
// reported before any value is parsed.
std::optional<MetricAndEncodingTexts> convert_metric_and_encoding(PyObject* metric, PyObject* encoding) {
  MetricAndEncodingTexts texts;
  if (metric != nullptr) {
    auto text = convert_argument("metric", [&] { return to_text(metric); });
    if (!text) return std::nullopt;
    texts.metric = std::move(*text);
  }
  if (encoding != nullptr) {
    auto text = convert_argument("encoding", [&] { return to_text(encoding); });
    if (!text) return std::nullopt;
    texts.encoding = std::move(*text);
  }
  return texts;
}

std::optional<std::pair<VectorMetric, VectorEncoding>> parse_metric_and_encoding(const MetricAndEncodingTexts& texts) {
  // The metric is parsed before the encoding, so when both are invalid only the metric error is
  // raised.
  auto metric = parse_metric(texts.metric);
  if (!metric) return std::nullopt;
  auto encoding = parse_encoding(texts.encoding);
  if (!encoding) return std::nullopt;
  return std::pair{*metric, *encoding};
}

std::optional<MetadataValue> parse_metadata_value(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  // Built-in str, int, float and bool never carry the timestamp attribute, so the lookup
  // (and the AttributeError it would raise) is skipped for them.
  const bool plain_builtin =
      type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type;
  if (!plain_builtin) {
    // Any other object that has this attribute is read as a timestamp, including subclasses of str
    // or int. A failed lookup of any kind is cleared, and the value is then classified by its
    // type.
    PyRef millis = PyRef::steal(PyObject_GetAttrString(value, "__lanternfolio_timestamp_millis__"));
    if (millis) {
      // The attribute must be an int; a bool also passes, because bool is an int subclass. A value
      // outside the long long range raises OverflowError.
      if (!PyLong_Check(millis.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(millis.get())->tp_name);
        return std::nullopt;
      }
      const long long v = PyLong_AsLongLong(millis.get());
      if (v == -1 && PyErr_Occurred()) return std::nullopt;
      return MetadataValue(TimestampMillis{v});
    }
    PyErr_Clear();
  }
  // The exact bool type is tested first: bool is an int subclass and would otherwise become an
  // integer value.
  if (type == &PyBool_Type) return MetadataValue(value == Py_True);
  if (PyUnicode_Check(value)) {
    auto text = utf8_of(value);
    if (!text) return std::nullopt;
    return MetadataValue(std::move(*text));
  }
  if (PyLong_Check(value)) {
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return MetadataValue(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(value)) return MetadataValue(PyFloat_AS_DOUBLE(value));
  // numpy scalars are checked last. np.float64 is a float subclass and was handled above, while
  // types such as np.int64 and np.float32 reach this switch.
  switch (numpy_scalar_kind(value)) {
    case NumpyScalar::kBool: {
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) return std::nullopt;
      return MetadataValue(truth == 1);
    }
    case NumpyScalar::kInteger: {
      // Integers go through __index__, so a large unsigned numpy value fails with OverflowError
      // instead of wrapping.
      PyRef index = PyRef::steal(PyNumber_Index(value));
      if (!index) return std::nullopt;
      const long long v = PyLong_AsLongLong(index.get());
      if (v == -1 && PyErr_Occurred()) return std::nullopt;
      return MetadataValue(static_cast<std::int64_t>(v));
    }
    case NumpyScalar::kFloating: {
      const double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
      return MetadataValue(v);
    }
    case NumpyScalar::kNone: break;
  }
  PyErr_SetString(PyExc_TypeError, "metadata values must be str, int, float, bool, or TimestampMillis");
  return std::nullopt;
}

void add_value_note(const char* where, PyObject* field, PyObject* value) {
  // The name is looked up with the conversion's exception set aside, then the note added to it.
  PyObject *type, *exception, *traceback;
  PyErr_Fetch(&type, &exception, &traceback);
  // type_name_of may fail; that error is cleared so the conversion's exception stays the one
  // raised. The note is added only if a name was built, for example "metadata field 'year' has a
  // value of type 'datetime.date'".
  PyRef type_name = PyRef::steal(type_name_of(value));
  PyErr_Clear();
  PyErr_Restore(type, exception, traceback);
  if (type_name) add_note("%s %R has a value of type '%U'", where, field, type_name.get());
}

std::optional<MetadataMap> parse_metadata(PyObject* object) {
  if (!PyDict_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "metadata must be a dictionary");
    return std::nullopt;
  }
  // Collected in the dictionary's order and ordered once by key.
  std::vector<MetadataMap::value_type> entries;
  entries.reserve(static_cast<std::size_t>(PyDict_Size(object)));
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(object, &position, &key, &value)) {
    // Strong references: converting a value may run Python code that changes the dictionary.
    PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
    // Keys are checked as they are reached, so a bad value can be reported before a later key that
    // is not a str.
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "metadata keys must be strings");
      return std::nullopt;
    }
    auto name = utf8_of(key);
    if (!name) return std::nullopt;
    auto converted = parse_metadata_value(value);
    if (!converted) {
      add_value_note("metadata field", key, value);
      return std::nullopt;
    }
    entries.emplace_back(std::move(*name), std::move(*converted));
  }
  return MetadataMap::from_entries(std::move(entries));
}

// The bytes are decoded as UTF-8; invalid UTF-8 returns nullptr with UnicodeDecodeError set.
PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* optional_float_to_py(const std::optional<float>& value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(static_cast<double>(*value));
}

PyObject* strings_to_py_list(const std::vector<std::string>& values) {
  // PyList_New leaves the slots NULL, and PyList_SET_ITEM takes ownership of each item. On a
  // failure, the PyRef releases the list together with its unfilled slots.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = text_to_py(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* ids_to_py_list(const std::vector<std::uint64_t>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Takes ownership of value on every path. A nullptr value, from a failed constructor, returns
// false with that constructor's error still set, which lets calls be chained with ||.
bool dict_set_steal(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* metadata_to_py(const MetadataMap& metadata) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : metadata) {
    PyRef item;
    switch (metadata_kind(value)) {
      case MetadataKind::kString: item = PyRef::steal(text_to_py(std::get<std::string>(value))); break;
      case MetadataKind::kInteger: item = PyRef::steal(PyLong_FromLongLong(std::get<std::int64_t>(value))); break;
      case MetadataKind::kFloat: item = PyRef::steal(PyFloat_FromDouble(std::get<double>(value))); break;
      // True and False are shared singletons, so they are borrowed rather than created.
      case MetadataKind::kBoolean: item = PyRef::borrow(std::get<bool>(value) ? Py_True : Py_False); break;
      // Each timestamp is rebuilt by calling lanternfolio.types.TimestampMillis(millis). The
      // module is imported for each such value, and comes from sys.modules after the first import.
      case MetadataKind::kTimestampMillis: {
        PyRef module = PyRef::steal(PyImport_ImportModule("lanternfolio.types"));
        if (!module) return nullptr;
        PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "TimestampMillis"));
        if (!cls) return nullptr;
        PyRef millis = PyRef::steal(PyLong_FromLongLong(std::get<TimestampMillis>(value).millis));
        if (!millis) return nullptr;
        item = PyRef::steal(PyObject_CallOneArg(cls.get(), millis.get()));
        break;
      }
    }
    if (!item) return nullptr;
    PyRef py_key = PyRef::steal(text_to_py(key));
    // If inserting a key fails, or a key cannot be decoded, the partly built dict is dropped.
    if (!py_key || PyDict_SetItem(dict.get(), py_key.get(), item.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace lanternfolio::py
