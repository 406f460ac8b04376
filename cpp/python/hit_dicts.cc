/*
 * Converts engine search hits and index file size reports into plain Python dicts. Every hit dict
 * starts with the same four keys from hit_head and then adds the fields of its own kind. Vector
 * and hybrid hits also get a nested "trace" dict. Each function returns a new reference, or
 * nullptr with the Python error set, and a partly built dict is released through its PyRef.
 */
#include "python/hit_dicts.h"

#include "python/convert.h"

namespace lanternfolio::py {
namespace {

// An absent rank becomes None; a present one becomes a non-negative int.
PyObject* optional_rank_to_py(const std::optional<std::size_t>& rank) {
  if (!rank) Py_RETURN_NONE;
  return PyLong_FromSize_t(*rank);
}

// The four keys every hit starts with: chunk_id, document_id, text, metadata.
PyRef hit_head(std::uint64_t chunk_id, const std::string& document_id, const StoredChunk& chunk) {
  // The || chain stops at the first failed insertion. The empty PyRef tells the caller to give up,
  // and the partly filled dict is released here.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !dict_set_steal(dict.get(), "chunk_id", PyLong_FromUnsignedLongLong(chunk_id)) ||
      !dict_set_steal(dict.get(), "document_id", text_to_py(document_id)) ||
      !dict_set_steal(dict.get(), "text", text_to_py(chunk.text)) ||
      !dict_set_steal(dict.get(), "metadata", metadata_to_py(chunk.metadata))) {
    return PyRef();
  }
  return dict;
}

}  // namespace

PyObject* vector_hit_to_py(const SearchHit& hit, const StoredChunk& chunk) {
  PyRef dict = hit_head(hit.chunk_id, hit.document_id, chunk);
  if (!dict || !dict_set_steal(dict.get(), "score", PyFloat_FromDouble(hit.score))) return nullptr;
  // For a vector hit, the trace holds only vector_score, next to the top-level score.
  PyRef trace = PyRef::steal(PyDict_New());
  if (!trace || !dict_set_steal(trace.get(), "vector_score", PyFloat_FromDouble(hit.vector_score)) ||
      !dict_set_steal(dict.get(), "trace", trace.release())) {
    return nullptr;
  }
  return dict.release();
}

PyObject* keyword_hit_to_py(const KeywordHit& hit, const StoredChunk& chunk) {
  PyRef dict = hit_head(hit.chunk_id, hit.document_id, chunk);
  if (!dict || !dict_set_steal(dict.get(), "score", PyFloat_FromDouble(hit.score)) ||
      !dict_set_steal(dict.get(), "matched_terms", strings_to_py_list(hit.matched_terms))) {
    return nullptr;
  }
  return dict.release();
}

// alpha is not part of the hit; the caller supplies it, and it is only recorded in the trace.
// matched_terms appears both at the top level and in the trace, as two separately built lists.
PyObject* hybrid_hit_to_py(const HybridHit& hit, const StoredChunk& chunk, float alpha) {
  PyRef dict = hit_head(hit.chunk_id, hit.document_id, chunk);
  if (!dict || !dict_set_steal(dict.get(), "score", PyFloat_FromDouble(hit.score)) ||
      !dict_set_steal(dict.get(), "vector_score", optional_float_to_py(hit.vector_score)) ||
      !dict_set_steal(dict.get(), "keyword_score", optional_float_to_py(hit.keyword_score)) ||
      !dict_set_steal(dict.get(), "matched_terms", strings_to_py_list(hit.matched_terms))) {
    return nullptr;
  }
  PyRef trace = PyRef::steal(PyDict_New());
  if (!trace || !dict_set_steal(trace.get(), "alpha", PyFloat_FromDouble(alpha)) ||
      !dict_set_steal(trace.get(), "vector_rank", optional_rank_to_py(hit.vector_rank)) ||
      !dict_set_steal(trace.get(), "keyword_rank", optional_rank_to_py(hit.keyword_rank)) ||
      !dict_set_steal(trace.get(), "normalized_vector_score", optional_float_to_py(hit.normalized_vector_score)) ||
      !dict_set_steal(trace.get(), "normalized_keyword_score", optional_float_to_py(hit.normalized_keyword_score)) ||
      !dict_set_steal(trace.get(), "matched_terms", strings_to_py_list(hit.matched_terms)) ||
      !dict_set_steal(dict.get(), "trace", trace.release())) {
    return nullptr;
  }
  return dict.release();
}

PyObject* file_size_report_to_py(const IndexFileSizeReport& report) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::uint64_t> entries[] = {
      {"manifest_bytes", report.manifest_bytes}, {"vectors_bytes", report.vectors_bytes},
      {"chunks_bytes", report.chunks_bytes},     {"records_bytes", report.records_bytes},
      {"bm25_bytes", report.bm25_bytes},         {"tombstones_bytes", report.tombstones_bytes},
  };
  // total_bytes is the sum of the six fields. For example, manifest 100, vectors 4096 and all
  // others 0 give 4196.
  std::uint64_t total = 0;
  for (const auto& [key, value] : entries) {
    if (!dict_set_steal(dict.get(), key, PyLong_FromUnsignedLongLong(value))) return nullptr;
    total += value;
  }
  if (!dict_set_steal(dict.get(), "total_bytes", PyLong_FromUnsignedLongLong(total))) return nullptr;
  return dict.release();
}

}  // namespace lanternfolio::py
