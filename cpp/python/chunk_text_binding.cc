// chunk_text(text, *, max_characters, overlap_characters=0, strategy="sentence")
#include "python/module.h"

#include "ingest/chunker.h"
#include "core/base/str_cat.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace lanternfolio::py {

// The "$" in the format makes every parameter after text keyword-only. The parser treats all of
// them as optional, so the required max_characters is checked by hand, using the same TypeError
// wording Python itself uses.
PyObject* chunk_text_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"text", "max_characters", "overlap_characters", "strategy", nullptr};
    PyObject *text_obj = nullptr, *max_obj = nullptr, *overlap_obj = nullptr, *strategy_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:chunk_text", const_cast<char**>(keywords), &text_obj,
                                     &max_obj, &overlap_obj, &strategy_obj)) {
      return nullptr;
    }
    if (max_obj == nullptr) {
      PyErr_SetString(PyExc_TypeError, "chunk_text() missing required keyword-only argument: 'max_characters'");
      return nullptr;
    }
    // Arguments are converted in the order text, max_characters, overlap_characters, strategy. Any
    // TypeError therefore comes before the ValueErrors for a bad strategy name or bad option
    // values. A negative size, or one of 2**64 or more, raises OverflowError with a note.
    auto text = convert_argument("text", [&] { return to_text(text_obj); });
    if (!text) return nullptr;
    auto max_characters = convert_size_argument("max_characters", max_obj);
    if (!max_characters) return nullptr;
    std::uint64_t overlap = 0;
    if (overlap_obj != nullptr) {
      auto value = convert_size_argument("overlap_characters", overlap_obj);
      if (!value) return nullptr;
      overlap = *value;
    }
    std::string strategy_text = "sentence";
    if (strategy_obj != nullptr) {
      auto value = convert_argument("strategy", [&] { return to_text(strategy_obj); });
      if (!value) return nullptr;
      strategy_text = std::move(*value);
    }
    // The match ignores ASCII case, so "Fixed" is accepted, while "word" raises ValueError
    // "unsupported chunking strategy 'word'; expected 'fixed' or 'sentence'".
    auto strategy = parse_chunking_strategy(strategy_text);
    if (!strategy) {
      return raise_text(PyExc_ValueError,
                        cat("unsupported chunking strategy '", strategy_text, "'; expected 'fixed' or 'sentence'"));
    }
    ChunkingOptions options{static_cast<std::size_t>(*max_characters), static_cast<std::size_t>(overlap), *strategy};
    // chunk_text requires validated options. For example, max_characters=100 with
    // overlap_characters=100 raises ValueError "overlap_characters (100) must be smaller than
    // max_characters (100)".
    if (auto message = validate_chunking_options(options)) {
      PyErr_SetString(PyExc_ValueError, message->c_str());
      return nullptr;
    }
    // text is the UTF-8 encoding of a Python str, which meets chunk_text's requirement for valid
    // UTF-8.
    const std::vector<TextChunk> chunks = chunk_text(*text, options);
    // Each chunk becomes a dict with text, start_byte and end_byte. The offsets count UTF-8 bytes,
    // not str indexes, so a chunk holding just "é" has end_byte 2. On any failure the partly
    // filled list is dropped.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(chunks.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      PyRef item = PyRef::steal(PyDict_New());
      if (!item || !dict_set_steal(item.get(), "text", text_to_py(chunks[i].text)) ||
          !dict_set_steal(item.get(), "start_byte", PyLong_FromSize_t(chunks[i].start_byte)) ||
          !dict_set_steal(item.get(), "end_byte", PyLong_FromSize_t(chunks[i].end_byte))) {
        return nullptr;
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
  });
}

}  // namespace lanternfolio::py
