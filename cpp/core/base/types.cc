#include "core/base/types.h"

#include <cmath>

#include "core/base/utf8.h"

namespace lanternfolio {
std::string_view serialized_name(VectorMetric metric) {
  return metric == VectorMetric::kCosine ? "Cosine" : "DotProduct";
}

std::string_view serialized_name(VectorEncoding encoding) {
  switch (encoding) {
    case VectorEncoding::kF32: return "F32";
    case VectorEncoding::kF16: return "F16";
    case VectorEncoding::kBF16: return "BF16";
    case VectorEncoding::kI8ScalarQuantized: return "I8ScalarQuantized";
    case VectorEncoding::kBinaryQuantized: return "BinaryQuantized";
  }
  return "F32";
}

std::optional<VectorMetric> metric_from_serialized_name(std::string_view name) {
  if (name == "DotProduct") return VectorMetric::kDotProduct;
  if (name == "Cosine") return VectorMetric::kCosine;
  return std::nullopt;
}

std::optional<VectorEncoding> encoding_from_serialized_name(std::string_view name) {
  for (auto e : {VectorEncoding::kF32, VectorEncoding::kF16, VectorEncoding::kBF16,
                 VectorEncoding::kI8ScalarQuantized, VectorEncoding::kBinaryQuantized}) {
    if (serialized_name(e) == name) return e;
  }
  return std::nullopt;
}

std::optional<VectorMetric> parse_metric_name(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "cosine") return VectorMetric::kCosine;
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

Result<HybridFusion> fusion_from_alpha(float alpha) {
  if (!std::isfinite(alpha) || alpha < 0.0f || alpha > 1.0f) {
    return fail(LanternFolioError::invalid_query_parameter("alpha", kAlphaRangeMessage));
  }
  return HybridFusion{alpha, 1.0f - alpha};
}

}  // namespace lanternfolio
