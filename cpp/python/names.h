// The metric and encoding spellings the Python API accepts, ASCII case-insensitive ("cosine",
// "dot_product", "i8", ...). Python-free, so the C++ tests reach it; the binding's parse_metric
// and parse_encoding turn a miss into the ValueError. Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/types.h"

namespace lanternfolio {

std::optional<VectorMetric> parse_metric_name(std::string_view text);
std::optional<VectorEncoding> parse_encoding_name(std::string_view text);

}  // namespace lanternfolio
