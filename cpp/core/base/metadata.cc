/*
 * Estimates the payload size of metadata: the key bytes plus a fixed or length-based size for each
 * value, summed over a map.
 */
#include "core/base/metadata.h"

namespace lanternfolio {

std::size_t estimated_metadata_value_bytes(MetadataValueView value) {
  switch (value.kind()) {
    case MetadataKind::kString:
      return value.as_string().size();
    case MetadataKind::kBoolean:
      return 1;
    // Covers Integer, Float and TimestampMillis, each counted as 8 bytes.
    default:
      return 8;
  }
}

std::size_t estimated_metadata_payload_bytes(const MetadataMap& metadata) {
  std::size_t total = 0;
  // Example: {"a": true, "tag": "xy"} gives (1 + 1) + (3 + 2) = 7.
  for (const auto& [key, value] : metadata) total += key.size() + estimated_metadata_value_bytes(value);
  return total;
}

}  // namespace lanternfolio
