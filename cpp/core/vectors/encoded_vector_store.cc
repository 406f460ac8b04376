/*
 * Keeps vectors of one dimension as rows in one flat buffer per encoding: raw floats for F32,
 * 16-bit patterns for F16 and BF16, and for I8 one byte code per value plus one float scale per
 * row. The dimension is never stored; each call passes it, and row r occupies values r*dimension
 * up to (r+1)*dimension. Queries are turned into the store's variant by encode_query_owned, then
 * scored one row at a time through score_at or in batches through score_batch, using the active
 * kernel table unless a table is passed in. Payloads are little-endian: to_payload_bytes writes
 * them, and from_payload_bytes or sized_for_payload followed by writable_payload_parts reads them
 * back, both after check_payload_size has accepted the row count, dimension and byte length.
 */
#include "core/vectors/encoded_vector_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/base/str_cat.h"
#include "core/vectors/kernels/kernel_table.h"

namespace lanternfolio {
namespace {

// Name given in the unsupported-encoding error, since kBinaryQuantized is the only encoding with
// no storage variant.
constexpr std::string_view kBinaryQuantized = "BinaryQuantized";

// Returns nullopt only for kBinaryQuantized; each public entry point below turns that into an
// unsupported_encoding error.
std::optional<StoreVariant> variant_of(VectorEncoding encoding) {
  switch (encoding) {
    case VectorEncoding::kF32: return StoreVariant::kF32;
    case VectorEncoding::kF16: return StoreVariant::kF16;
    case VectorEncoding::kBF16: return StoreVariant::kBF16;
    case VectorEncoding::kI8ScalarQuantized: return StoreVariant::kI8;
    case VectorEncoding::kBinaryQuantized: break;
  }
  return std::nullopt;
}

// Inverse of variant_of; kI8 leaves the switch so that every path ends in a return.
VectorEncoding encoding_of(StoreVariant variant) {
  switch (variant) {
    case StoreVariant::kF32: return VectorEncoding::kF32;
    case StoreVariant::kF16: return VectorEncoding::kF16;
    case StoreVariant::kBF16: return VectorEncoding::kBF16;
    case StoreVariant::kI8: break;
  }
  return VectorEncoding::kI8ScalarQuantized;
}

// Offset and end of a row; nullopt when either overflows.
inline std::optional<std::size_t> row_offset(std::size_t row, std::size_t dimension) {
  std::size_t offset = 0;
  std::size_t end = 0;
  // The end is checked as well, so callers may then add dimension to the offset without overflow;
  // row 3 at dimension 4 gives offset 12 and end 16.
  if (__builtin_mul_overflow(row, dimension, &offset) || __builtin_add_overflow(offset, dimension, &end)) {
    return std::nullopt;
  }
  return offset;
}

// Sequential float sum from -0.0 over the first n elements, in element order.
float f32_sequential_dot(const float* q, const float* r, std::size_t n) {
  // Starting from -0.0 returns -0.0 for n == 0 or when every product is -0.0, where a +0.0 start
  // would return +0.0.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float product = q[i] * r[i];
    sum = sum + product;
  }
  return sum;
}

// Whether none of the n floats is infinite or NaN (all exponent bits set); branch-free so the
// compiler turns it into a vector loop.
bool all_finite(const float* values, std::size_t n) {
  std::uint32_t non_finite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Ors one flag per element instead of returning early, so the loop has no branch.
    non_finite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(values[i]) & 0x7f800000u) == 0x7f800000u);
  }
  return non_finite == 0;
}

inline float f32_score(const kernels::KernelTable& k, std::span<const float> query, const float* row,
                       std::size_t dimension) {
  // The kernel result is a double rounded to float. If it is infinite or NaN, or the lengths
  // differ, the sequential float sum is used and may itself be non-finite; a query of length 3
  // against dimension 5 sums only the first 3 products.
  if (query.size() == dimension) {
    const auto rounded = static_cast<float>(k.dot_f32(query.data(), row, dimension));
    if (std::isfinite(rounded)) return rounded;
  }
  return f32_sequential_dot(query.data(), row, std::min(dimension, query.size()));
}

// `query` is the widened query; the kernel refuses (score 0.0) when its length differs.
inline float patterns_score(double (*dot)(const std::uint16_t*, const float*, std::size_t),
                            std::span<const float> query, const std::uint16_t* row, std::size_t dimension) {
  // A length mismatch or a non-finite result still scores 0.0, so score_at reports the row as
  // present rather than returning nullopt.
  if (query.size() != dimension) return 0.0f;
  const auto rounded = static_cast<float>(dot(row, query.data(), dimension));
  return std::isfinite(rounded) ? rounded : 0.0f;
}

// Reserving is only a hint: a request beyond what a vector can hold (a saturated product) is
// dropped, as is one the allocator refuses, and pushes then grow the buffer as they go.
// Growth is at least geometric, so one call per appended document stays amortized.
template <typename Vector>
void reserve_more(Vector& v, std::size_t more) {
  std::size_t wanted = 0;
  // A sum that wraps or passes max_size drops the hint instead of reserving a wrapped, smaller
  // amount.
  if (__builtin_add_overflow(v.size(), more, &wanted) || wanted > v.max_size()) return;
  if (wanted <= v.capacity()) return;
  // Capacity is at least doubled: size 10, capacity 16 and more 10 want 20 and reserve 32; more 4
  // wants 14, which fits, so nothing happens.
  const std::size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : v.capacity() * 2;
  try {
    v.reserve(std::max(wanted, doubled));
  } catch (const std::exception&) {
    // The exact amount is retried when the doubled reservation throws, and a second failure is
    // ignored.
    try {
      v.reserve(wanted);
    } catch (const std::exception&) {
    }
  }
}

template <typename T>
void append_le(std::vector<std::uint8_t>& out, std::span<const T> values) {
  // The output is always little-endian: a plain copy on little-endian hosts, and otherwise each
  // element's bits written low byte first.
  const std::size_t start = out.size();
  out.resize(start + values.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data() + start, values.data(), values.size() * sizeof(T));
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>;
      const U bits = std::bit_cast<U>(values[i]);
      for (std::size_t b = 0; b < sizeof(T); ++b) out[start + i * sizeof(T) + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
}

template <typename T, typename Alloc>
void read_le(std::span<const std::uint8_t> bytes, std::vector<T, Alloc>& out) {
  // The element count is bytes.size() / sizeof(T), so a trailing partial element is dropped;
  // callers check the size beforehand.
  out.resize(bytes.size() / sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  } else {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>;
    for (std::size_t i = 0; i < out.size(); ++i) {
      U bits = 0;
      for (std::size_t b = 0; b < sizeof(T); ++b) bits |= static_cast<U>(static_cast<U>(bytes[i * sizeof(T) + b]) << (8 * b));
      out[i] = std::bit_cast<T>(bits);
    }
  }
}

LanternFolioError invalid_row(std::size_t row, std::size_t dimension) {
  return LanternFolioError::invalid_index_format(
      cat("vector row ", row, " is unavailable for compaction at dimension ", dimension,
          "; reload the index from its last saved snapshot before retrying compaction"));
}

}  // namespace

// ---- EncodedQuery ----

VectorEncoding EncodedQuery::encoding() const { return encoding_of(variant_); }

// Counts values in whichever buffer the variant uses; for F16 and BF16, widened_ is filled to the
// same length as patterns_.
std::size_t EncodedQuery::size() const {
  switch (variant_) {
    case StoreVariant::kF32: return f32_.size();
    case StoreVariant::kF16:
    case StoreVariant::kBF16: return patterns_.size();
    case StoreVariant::kI8: break;
  }
  return codes_.size();
}

// F16 and BF16 queries keep both the rounded patterns and their exact widened floats, so kernels
// take the dot product of stored rows with the query as it was actually rounded. An I8 query gets
// its own scale, and its code sum is computed once here so that every later scoring call can reuse
// it.
Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> values) {
  const auto variant = variant_of(encoding);
  if (!variant) return fail(LanternFolioError::unsupported_encoding(kBinaryQuantized));
  EncodedQuery query(*variant);
  switch (*variant) {
    case StoreVariant::kF32:
      query.f32_ = std::move(values);
      break;
    case StoreVariant::kF16:
      query.patterns_.resize(values.size());
      query.widened_.resize(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        query.patterns_[i] = f32_to_f16_bits(values[i]);
        query.widened_[i] = f16_bits_to_f32(query.patterns_[i]);
      }
      break;
    case StoreVariant::kBF16:
      query.patterns_.resize(values.size());
      query.widened_.resize(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        query.patterns_[i] = f32_to_bf16_bits(values[i]);
        query.widened_[i] = bf16_bits_to_f32(query.patterns_[i]);
      }
      break;
    case StoreVariant::kI8:
      query.codes_.resize(values.size());
      query.scale_ = quantize_i8(values, query.codes_.data());
      query.code_sum_ = sum_i8_codes(query.codes_.data(), query.codes_.size());
      break;
  }
  return query;
}

std::optional<I8PreparedQuery> prepare_i8_query(const EncodedQuery& query) {
  return prepare_i8_query(query, kernels::active_kernels());
}

std::optional<I8PreparedQuery> prepare_i8_query(const EncodedQuery& query, const kernels::KernelTable& table) {
  // Returns nullopt for a query of another variant; the prepared query points into the query's own
  // codes, so the query must outlive it.
  if (query.variant() != StoreVariant::kI8) return std::nullopt;
  const auto codes = query.i8_codes();
  return I8PreparedQuery{codes.data(), codes.size(), query.i8_scale(), query.i8_code_sum(), table.dot_i8_prepared};
}

float i8_sequential_dot(const std::int8_t* query, const std::int8_t* row, std::size_t n) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Each product is exact in float (at most 128 * 128 = 16384 in magnitude), while the running
    // sum is rounded in element order from -0.0, as in f32_sequential_dot.
    const float product = static_cast<float>(query[i]) * static_cast<float>(row[i]);
    sum = sum + product;
  }
  return sum;
}

// ---- EncodedVectorStore ----

Result<EncodedVectorStore> EncodedVectorStore::empty(VectorEncoding encoding) {
  const auto variant = variant_of(encoding);
  // Fails only for kBinaryQuantized.
  if (!variant) return fail(LanternFolioError::unsupported_encoding(kBinaryQuantized));
  return EncodedVectorStore(*variant);
}

VectorEncoding EncodedVectorStore::encoding() const { return encoding_of(variant_); }

void EncodedVectorStore::reserve_rows(std::size_t rows, std::size_t dimension) {
  std::size_t values = 0;
  // On overflow the count saturates, so reserve_more drops the hint instead of reserving a
  // wrapped, smaller count.
  if (__builtin_mul_overflow(rows, dimension, &values)) values = std::numeric_limits<std::size_t>::max();
  switch (variant_) {
    case StoreVariant::kF32: reserve_more(f32_, values); break;
    case StoreVariant::kF16:
    case StoreVariant::kBF16: reserve_more(patterns_, values); break;
    case StoreVariant::kI8: {
      reserve_more(codes_, values);
      // I8 also needs one scale per row.
      reserve_more(scales_, rows);
      break;
    }
  }
}

// Nothing checks the row length: rows are located only by row * dimension, so every pushed row
// must have exactly the dimension that later calls pass.
void EncodedVectorStore::push(std::span<const float> row) {
  switch (variant_) {
    case StoreVariant::kF32: f32_.insert(f32_.end(), row.begin(), row.end()); break;
    case StoreVariant::kF16:
      for (float x : row) patterns_.push_back(f32_to_f16_bits(x));
      break;
    case StoreVariant::kBF16:
      for (float x : row) patterns_.push_back(f32_to_bf16_bits(x));
      break;
    case StoreVariant::kI8: {
      const std::size_t start = codes_.size();
      // The codes buffer is grown first so that quantize_i8 writes straight into the new tail, and
      // the row's scale is then appended in the same order as its codes.
      codes_.resize(start + row.size());
      scales_.push_back(quantize_i8(row, codes_.data() + start));
      break;
    }
  }
}

std::optional<float> EncodedVectorStore::score_at(const EncodedQuery& query, std::size_t row,
                                                  std::size_t dimension) const {
  return score_at(query, row, dimension, kernels::active_kernels());
}

std::optional<float> EncodedVectorStore::score_at(const EncodedQuery& query, std::size_t row, std::size_t dimension,
                                                  const kernels::KernelTable& k) const {
  // Gives nullopt when the offset overflows, the variants differ, or the row ends past the buffer;
  // at dimension 4 with 10 values, row 1 ends at 8 and is scored, while row 2 ends at 12 and is
  // absent.
  const auto offset = row_offset(row, dimension);
  if (!offset) return std::nullopt;
  if (query.variant() != variant_) return std::nullopt;
  const std::size_t end = *offset + dimension;
  switch (variant_) {
    case StoreVariant::kF32:
      if (end > f32_.size()) return std::nullopt;
      return f32_score(k, query.f32_values(), f32_.data() + *offset, dimension);
    case StoreVariant::kF16:
      if (end > patterns_.size()) return std::nullopt;
      return patterns_score(k.dot_f16_widened, query.widened_patterns(), patterns_.data() + *offset, dimension);
    case StoreVariant::kBF16:
      if (end > patterns_.size()) return std::nullopt;
      return patterns_score(k.dot_bf16_widened, query.widened_patterns(), patterns_.data() + *offset, dimension);
    case StoreVariant::kI8: break;
  }
  // For I8, the range checks, including whether the row has a scale, are left to score_i8_row,
  // which receives the full lengths of both the code and scale buffers.
  const I8RowsView view{codes_.data(), codes_.size(), scales_.data(), scales_.size()};
  const auto codes = query.i8_codes();
  const I8PreparedQuery prepared{codes.data(), codes.size(), query.i8_scale(), query.i8_code_sum(), k.dot_i8_prepared};
  return score_i8_row(view, prepared, row, dimension);
}

void EncodedVectorStore::score_rows(const EncodedQuery& query, std::span<const std::size_t> rows,
                                    std::size_t dimension, float* out_scores, bool* out_present) const {
  score_rows(query, rows, dimension, out_scores, out_present, kernels::active_kernels());
}

void EncodedVectorStore::score_rows(const EncodedQuery& query, std::span<const std::size_t> rows,
                                    std::size_t dimension, float* out_scores, bool* out_present,
                                    const kernels::KernelTable& k) const {
  // Rows come from the list; the first_row argument is unused when a list is given.
  score_batch(query, rows.data(), 0, rows.size(), dimension, out_scores, out_present, k);
}

void EncodedVectorStore::score_row_range(const EncodedQuery& query, std::size_t first_row, std::size_t count,
                                         std::size_t dimension, float* out_scores, bool* out_present) const {
  score_row_range(query, first_row, count, dimension, out_scores, out_present, kernels::active_kernels());
}

void EncodedVectorStore::score_row_range(const EncodedQuery& query, std::size_t first_row, std::size_t count,
                                         std::size_t dimension, float* out_scores, bool* out_present,
                                         const kernels::KernelTable& k) const {
  // Row numbers past the largest size_t do not exist: the run stops short of them.
  const std::size_t room = std::numeric_limits<std::size_t>::max() - first_row;
  const std::size_t n = count == 0 || count - 1 <= room ? count : room + 1;
  score_batch(query, nullptr, first_row, n, dimension, out_scores, out_present, k);
  // The remaining count - n slots read as absent with score 0.0; both output arrays must hold
  // count entries.
  std::fill(out_scores + n, out_scores + count, 0.0f);
  std::fill(out_present + n, out_present + count, false);
}

void EncodedVectorStore::score_batch(const EncodedQuery& query, const std::size_t* rows, std::size_t first_row,
                                     std::size_t n, std::size_t dimension, float* out_scores, bool* out_present,
                                     const kernels::KernelTable& k) const {
  // A null rows pointer stands for the contiguous run that starts at first_row.
  auto row_at = [&](std::size_t i) { return rows != nullptr ? rows[i] : first_row + i; };
  // A query of another variant leaves every row absent, as score_at does.
  if (query.variant() != variant_) {
    std::fill(out_scores, out_scores + n, 0.0f);
    std::fill(out_present, out_present + n, false);
    return;
  }
  // Rows are scored one at a time, so an F32 row gets its sequential sum over the shorter length,
  // while an F16 or BF16 row gets 0.0 and is still present.
  if (query.size() != dimension) {
    // The kernels refuse: every row takes the fallback, which score_at defines.
    for (std::size_t i = 0; i < n; ++i) {
      const auto score = score_at(query, row_at(i), dimension, k);
      out_scores[i] = score.value_or(0.0f);
      out_present[i] = score.has_value();
    }
    return;
  }
  auto batch = [&](const void* data, std::size_t value_count) {
    return kernels::RowBatch{data, value_count, dimension, rows, n, out_scores, out_present, first_row};
  };
  switch (variant_) {
    case StoreVariant::kF32: {
      k.dot_f32_rows(batch(f32_.data(), f32_.size()), query.f32_values().data());
      // Non-finite kernel results are recomputed sequentially, as score_at does. Absent rows
      // hold 0.0, so one pass over the scores finds whether there is any.
      if (!all_finite(out_scores, n)) {
        for (std::size_t i = 0; i < n; ++i) {
          if (out_present[i] && !std::isfinite(out_scores[i])) {
            // A present row lay inside the buffer, so row_at(i) * dimension cannot overflow here.
            out_scores[i] = f32_sequential_dot(query.f32_values().data(), f32_.data() + row_at(i) * dimension, dimension);
          }
        }
      }
      return;
    }
    case StoreVariant::kF16:
    case StoreVariant::kBF16: {
      // Both pattern variants share this path and differ only in the kernel that widens the row.
      const auto scan = variant_ == StoreVariant::kF16 ? k.dot_f16_rows : k.dot_bf16_rows;
      scan(batch(patterns_.data(), patterns_.size()), query.widened_patterns().data());
      if (!all_finite(out_scores, n)) {
        for (std::size_t i = 0; i < n; ++i) {
          // Unlike F32, a non-finite result becomes 0.0 here without being recomputed, matching
          // patterns_score.
          if (!std::isfinite(out_scores[i])) out_scores[i] = 0.0f;
        }
      }
      return;
    }
    case StoreVariant::kI8: break;
  }
  // The scale count is passed so that the kernel can bound-check each row's scale as well as its
  // codes.
  k.score_i8_rows(batch(codes_.data(), codes_.size()), scales_.data(), scales_.size(), query.i8_codes().data(),
                  query.i8_code_sum(), query.i8_scale());
}

Result<EncodedVectorStore> EncodedVectorStore::select_rows(std::span<const std::size_t> rows,
                                                          std::size_t dimension) const {
  EncodedVectorStore out(variant_);
  // The output is reserved for every requested row up front, so copying does not grow the buffer
  // row by row.
  out.reserve_rows(rows.size(), dimension);
  const std::size_t available = value_count();
  for (const std::size_t r : rows) {
    const auto offset = row_offset(r, dimension);
    // One out-of-range row fails the whole selection and discards what was already copied; for I8
    // the row also needs its own scale.
    if (!offset || *offset + dimension > available || (variant_ == StoreVariant::kI8 && r >= scales_.size())) {
      return fail(invalid_row(r, dimension));
    }
    // Rows may repeat or come in any order: output row i is input row rows[i], so rows {2, 0} at
    // dimension 3 copy values 6 to 8 and then 0 to 2.
    const std::size_t begin = *offset;
    switch (variant_) {
      case StoreVariant::kF32:
        out.f32_.insert(out.f32_.end(), f32_.begin() + begin, f32_.begin() + begin + dimension);
        break;
      case StoreVariant::kF16:
      case StoreVariant::kBF16:
        out.patterns_.insert(out.patterns_.end(), patterns_.begin() + begin, patterns_.begin() + begin + dimension);
        break;
      case StoreVariant::kI8:
        out.codes_.insert(out.codes_.end(), codes_.begin() + begin, codes_.begin() + begin + dimension);
        out.scales_.push_back(scales_[r]);
        break;
    }
  }
  return out;
}

std::vector<std::uint8_t> EncodedVectorStore::to_payload_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(estimated_payload_bytes());
  switch (variant_) {
    case StoreVariant::kF32: append_le<float>(out, f32_); break;
    case StoreVariant::kF16:
    case StoreVariant::kBF16: append_le<std::uint16_t>(out, patterns_); break;
    // The I8 layout is all codes first (single bytes, so byte order does not matter), then all
    // scales as little-endian floats.
    case StoreVariant::kI8:
      out.resize(codes_.size());
      if (!codes_.empty()) std::memcpy(out.data(), codes_.data(), codes_.size());
      append_le<float>(out, scales_);
      break;
  }
  return out;
}

Status EncodedVectorStore::check_payload_size(VectorEncoding encoding, std::uint64_t rows, std::uint64_t dimension,
                                              std::size_t byte_count) {
  std::uint64_t values = 0;
  // The overflow check runs before the encoding check, so overflowing sizes report the overflow
  // even for an unsupported encoding.
  if (__builtin_mul_overflow(rows, dimension, &values) || values > std::numeric_limits<std::size_t>::max()) {
    return fail_format("vector count and dimension overflow");
  }
  const auto variant = variant_of(encoding);
  if (!variant) return fail(LanternFolioError::unsupported_encoding(kBinaryQuantized));
  // Computed in 128 bits so that the expected size itself cannot overflow.
  using Wide = unsigned __int128;
  Wide expected = 0;
  switch (*variant) {
    case StoreVariant::kF32: expected = Wide{values} * 4; break;
    case StoreVariant::kF16:
    case StoreVariant::kBF16: expected = Wide{values} * 2; break;
    // I8 needs one byte per value plus four per row: 2 rows at dimension 3 expect 6 + 8 = 14
    // bytes.
    case StoreVariant::kI8: expected = Wide{values} + Wide{rows} * 4; break;
  }
  if (expected != Wide{byte_count}) {
    return fail_format(cat("vector payload size mismatch: expected ", expected, " bytes, got ", byte_count));
  }
  return {};
}

Result<EncodedVectorStore> EncodedVectorStore::from_payload_bytes(VectorEncoding encoding, std::uint64_t rows,
                                                                  std::uint64_t dimension,
                                                                  std::span<const std::uint8_t> bytes) {
  LF_TRY(check_payload_size(encoding, rows, dimension, bytes.size()));
  // The size check passed, so rows * dimension cannot wrap and the variant is set.
  const std::uint64_t values = rows * dimension;
  const auto variant = variant_of(encoding);
  EncodedVectorStore store(*variant);
  switch (*variant) {
    case StoreVariant::kF32: read_le(bytes, store.f32_); break;
    case StoreVariant::kF16:
    case StoreVariant::kBF16: read_le(bytes, store.patterns_); break;
    case StoreVariant::kI8: {
      const auto count = static_cast<std::size_t>(values);
      store.codes_.resize(count);
      if (count != 0) std::memcpy(store.codes_.data(), bytes.data(), count);
      // The scales take exactly the remaining 4 * rows bytes, as check_payload_size required.
      read_le(bytes.subspan(count), store.scales_);
      break;
    }
  }
  return store;
}

Result<EncodedVectorStore> EncodedVectorStore::sized_for_payload(VectorEncoding encoding, std::uint64_t rows,
                                                                 std::uint64_t dimension, std::uint64_t payload_bytes) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "payload sizes are 64-bit");
  // The static_assert makes this cast lossless.
  LF_TRY(check_payload_size(encoding, rows, dimension, static_cast<std::size_t>(payload_bytes)));
  const auto values = static_cast<std::size_t>(rows * dimension);
  const auto variant = variant_of(encoding);
  EncodedVectorStore store(*variant);
  switch (*variant) {
    // Buffers are value-initialized to zero and sized exactly, ready for a caller to fill them
    // through writable_payload_parts.
    case StoreVariant::kF32: store.f32_.resize(values); break;
    case StoreVariant::kF16:
    case StoreVariant::kBF16: store.patterns_.resize(values); break;
    case StoreVariant::kI8:
      store.codes_.resize(values);
      store.scales_.resize(static_cast<std::size_t>(rows));
      break;
  }
  return store;
}

std::array<std::span<std::uint8_t>, 2> EncodedVectorStore::writable_payload_parts() {
  // The spans expose native-order bytes, which match the little-endian payload layout only on a
  // little-endian host; any later resize of a buffer makes its span dangle.
  auto bytes_of = [](auto& values) {
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(values[0]));
  };
  switch (variant_) {
    case StoreVariant::kF32: return {bytes_of(f32_), {}};
    case StoreVariant::kF16:
    case StoreVariant::kBF16: return {bytes_of(patterns_), {}};
    case StoreVariant::kI8: break;
  }
  // The second span is empty for every variant except I8, where it covers the scales.
  return {bytes_of(codes_), bytes_of(scales_)};
}

// Counts stored values, not rows; the row count also depends on the dimension.
std::size_t EncodedVectorStore::value_count() const {
  switch (variant_) {
    case StoreVariant::kF32: return f32_.size();
    case StoreVariant::kF16:
    case StoreVariant::kBF16: return patterns_.size();
    case StoreVariant::kI8: break;
  }
  return codes_.size();
}

std::size_t EncodedVectorStore::estimated_payload_bytes() const {
  std::size_t total = 0;
  switch (variant_) {
    case StoreVariant::kF32:
      // Saturates at the largest size_t instead of wrapping.
      if (__builtin_mul_overflow(f32_.size(), std::size_t{4}, &total)) return std::numeric_limits<std::size_t>::max();
      return total;
    case StoreVariant::kF16:
    case StoreVariant::kBF16:
      if (__builtin_mul_overflow(patterns_.size(), std::size_t{2}, &total)) return std::numeric_limits<std::size_t>::max();
      return total;
    case StoreVariant::kI8: break;
  }
  if (__builtin_mul_overflow(scales_.size(), std::size_t{4}, &total) ||
      __builtin_add_overflow(total, codes_.size(), &total)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return total;
}

std::size_t EncodedVectorStore::row_count(std::size_t dimension) const {
  if (variant_ == StoreVariant::kI8) {
    // With dimension 0 each scale counts as one row; otherwise a trailing partial row or a missing
    // scale is left out, so 10 codes at dimension 4 with 3 scales give min(2, 3) = 2 rows.
    return dimension == 0 ? scales_.size() : std::min(codes_.size() / dimension, scales_.size());
  }
  // Non-I8 variants have no rows at dimension 0, which also avoids dividing by zero.
  return dimension == 0 ? 0 : value_count() / dimension;
}

std::optional<I8RowsView> EncodedVectorStore::i8_rows() const {
  // The view points into the store's buffers, so any push or reserve can leave it dangling.
  if (variant_ != StoreVariant::kI8) return std::nullopt;
  return I8RowsView{codes_.data(), codes_.size(), scales_.data(), scales_.size()};
}

}  // namespace lanternfolio
