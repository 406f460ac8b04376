// MetadataValue: the typed value of one metadata field, and MetadataMap, the metadata of one
// document or chunk, ordered by the keys' UTF-8 bytes. Plain owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace lanternfolio {

// A point in time in milliseconds; a kind of its own, never equal to an Integer.
struct TimestampMillis {
  std::int64_t millis = 0;
  friend bool operator==(const TimestampMillis&, const TimestampMillis&) = default;
};

// Alternatives in declaration order: String, Integer, Float, Boolean, TimestampMillis.
using MetadataValue = std::variant<std::string, std::int64_t, double, bool, TimestampMillis>;

enum class MetadataKind { kString = 0, kInteger = 1, kFloat = 2, kBoolean = 3, kTimestampMillis = 4 };

inline MetadataKind metadata_kind(const MetadataValue& value) {
  return static_cast<MetadataKind>(value.index());
}

// std::less<std::string> compares with char_traits<char>, i.e. as unsigned bytes.
using MetadataMap = std::map<std::string, MetadataValue, std::less<>>;

// Key bytes plus value size (String: its bytes; Integer, Float, TimestampMillis: 8; Boolean: 1).
std::size_t estimated_metadata_value_bytes(const MetadataValue& value);
std::size_t estimated_metadata_payload_bytes(const MetadataMap& metadata);

}  // namespace lanternfolio
