/*
 * Maps the metric and encoding enumerations to the names written into manifests and back,
 * returning nullopt for a name that is not one of them.
 */
#include "core/base/types.h"

namespace lanternfolio {
std::string_view serialized_name(VectorMetric metric) {
  // Any metric other than kCosine is named "DotProduct".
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
  // Reached only by a value outside the listed enumerators.
  return "F32";
}

std::optional<VectorMetric> metric_from_serialized_name(std::string_view name) {
  if (name == "DotProduct") return VectorMetric::kDotProduct;
  if (name == "Cosine") return VectorMetric::kCosine;
  return std::nullopt;
}

std::optional<VectorEncoding> encoding_from_serialized_name(std::string_view name) {
  // Each encoding's serialized_name is compared exactly, so a name parses only as it is written.
  for (auto e : {VectorEncoding::kF32, VectorEncoding::kF16, VectorEncoding::kBF16,
                 VectorEncoding::kI8ScalarQuantized, VectorEncoding::kBinaryQuantized}) {
    if (serialized_name(e) == name) return e;
  }
  return std::nullopt;
}

}  // namespace lanternfolio
