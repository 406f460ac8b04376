/*
 * Maps accepted spellings to metric and encoding values: the text is lowered in ASCII and compared
 * with a fixed list, and anything outside the list gives an empty optional for the caller to
 * report.
 */
#include "python/names.h"

#include <string>

#include "core/base/utf8.h"

namespace lanternfolio {

std::optional<VectorMetric> parse_metric_name(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "cosine") return VectorMetric::kCosine;
  // Three spellings name the dot product, so 'Dot-Product' and 'DOTPRODUCT' both match after
  // lowering.
  if (lower == "dot_product" || lower == "dot-product" || lower == "dotproduct") return VectorMetric::kDotProduct;
  return std::nullopt;
}

std::optional<VectorEncoding> parse_encoding_name(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "f32") return VectorEncoding::kF32;
  if (lower == "f16") return VectorEncoding::kF16;
  if (lower == "bf16") return VectorEncoding::kBF16;
  if (lower == "i8" || lower == "i8scalarquantized" || lower == "i8_scalar_quantized")
    return VectorEncoding::kI8ScalarQuantized;
  if (lower == "binary" || lower == "binaryquantized" || lower == "binary_quantized")
    return VectorEncoding::kBinaryQuantized;
  return std::nullopt;
}

}  // namespace lanternfolio
