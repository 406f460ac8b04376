#include "core/filter/filter.h"

namespace lanternfolio {
namespace {

// Field lookup by exact name bytes; nullptr when absent.
const MetadataValue* find_field(const MetadataMap& metadata, const std::string& field) {
  auto it = metadata.find(field);
  return it == metadata.end() ? nullptr : &it->second;
}

// The range rules: a non-numeric stored value is simply out of range; a non-numeric bound is
// an error, met only after the stored value converted and only for bounds actually examined.
Result<bool> range_matches(const Filter::Range& range, const MetadataValue& stored) {
  const std::optional<double> value = metadata_number(stored);
  if (!value) return false;
  if (range.lower) {
    const std::optional<double> lower = metadata_number(*range.lower);
    if (!lower) return fail(LanternFolioError::invalid_range_filter(range.field));
    if (*value < *lower) return false;
  }
  if (range.upper) {
    const std::optional<double> upper = metadata_number(*range.upper);
    if (!upper) return fail(LanternFolioError::invalid_range_filter(range.field));
    if (*upper < *value) return false;
  }
  return true;
}

}  // namespace

bool metadata_values_equal(const MetadataValue& a, const MetadataValue& b) {
  // std::variant equality compares the alternative first, then the values with their own ==,
  // which for double is IEEE equality.
  return a == b;
}

std::optional<double> metadata_number(const MetadataValue& value) {
  switch (metadata_kind(value)) {
    case MetadataKind::kInteger: return static_cast<double>(std::get<std::int64_t>(value));
    case MetadataKind::kFloat: return std::get<double>(value);
    case MetadataKind::kTimestampMillis: return static_cast<double>(std::get<TimestampMillis>(value).millis);
    case MetadataKind::kString:
    case MetadataKind::kBoolean: break;
  }
  return std::nullopt;
}

Result<bool> Filter::matches(const MetadataMap& metadata) const {
  struct Visitor {
    const MetadataMap& metadata;
    Result<bool> operator()(const Eq& f) const {
      const MetadataValue* stored = find_field(metadata, f.field);
      return stored != nullptr && metadata_values_equal(*stored, f.value);
    }
    Result<bool> operator()(const Ne& f) const {
      const MetadataValue* stored = find_field(metadata, f.field);
      return stored == nullptr || !metadata_values_equal(*stored, f.value);
    }
    Result<bool> operator()(const In& f) const {
      const MetadataValue* stored = find_field(metadata, f.field);
      if (stored == nullptr) return false;
      for (const MetadataValue& value : f.values) {
        if (metadata_values_equal(*stored, value)) return true;
      }
      return false;
    }
    Result<bool> operator()(const Range& f) const {
      const MetadataValue* stored = find_field(metadata, f.field);
      if (stored == nullptr) return false;
      return range_matches(f, *stored);
    }
    Result<bool> operator()(const Exists& f) const { return find_field(metadata, f.field) != nullptr; }
    Result<bool> operator()(const And& f) const {
      for (const Filter& child : f.children) {
        LF_ASSIGN_OR_RETURN(const bool matched, child.matches(metadata));
        if (!matched) return false;
      }
      return true;
    }
    Result<bool> operator()(const Or& f) const {
      for (const Filter& child : f.children) {
        LF_ASSIGN_OR_RETURN(const bool matched, child.matches(metadata));
        if (matched) return true;
      }
      return false;
    }
  };
  return std::visit(Visitor{metadata}, node);
}

}  // namespace lanternfolio
