/*
 * Evaluates a Filter tree against one chunk's metadata, in either its compact or its map form. A
 * single template visitor walks the variant node and looks fields up through the two find_field
 * overloads. It recurses into And and Or children with short-circuiting. Equality goes through
 * metadata_values_equal, while Range converts the stored value and its bounds with metadata_number
 * and compares them as doubles. Converting a bound is the only step that can fail, and its error
 * passes up through every enclosing And and Or.
 */
#include "core/filter/filter.h"

namespace lanternfolio {
namespace {

// Field lookup by exact name bytes; nothing when absent.
std::optional<MetadataValueView> find_field(const CompactMetadata& metadata, const std::string& field) {
  // The compact form's own lookup already yields an optional view.
  return metadata.find(field);
}
std::optional<MetadataValueView> find_field(const MetadataMap& metadata, const std::string& field) {
  auto it = metadata.find(field);
  if (it == metadata.end()) return std::nullopt;
  // The map's value is wrapped in a view so that both forms feed the same evaluator.
  return MetadataValueView(it->second);
}

// The range rules: a non-numeric stored value is simply out of range; a non-numeric bound is
// an error, met only after the stored value converted and only for bounds actually examined.
Result<bool> range_matches(const Filter::Range& range, MetadataValueView stored) {
  const std::optional<double> value = metadata_number(stored);
  // Example: a stored String against the range [1, 10] yields false, not an error.
  if (!value) return false;
  if (range.lower) {
    const std::optional<double> lower = metadata_number(*range.lower);
    if (!lower) return fail(LanternFolioError::invalid_range_filter(range.field));
    // Inclusive lower end: value 3 with lower bound 3 passes.
    if (*value < *lower) return false;
  }
  if (range.upper) {
    const std::optional<double> upper = metadata_number(*range.upper);
    if (!upper) return fail(LanternFolioError::invalid_range_filter(range.field));
    // Written as upper < value so that the upper end is inclusive too: value 10 with upper bound
    // 10 passes.
    if (*upper < *value) return false;
  }
  return true;
}

}  // namespace

bool metadata_values_equal(MetadataValueView a, MetadataValueView b) {
  // The kind first, then the values with their own ==, which for double is IEEE equality.
  return a == b;
}

std::optional<double> metadata_number(MetadataValueView value) {
  switch (value.kind()) {
    case MetadataKind::kInteger: return static_cast<double>(value.as_integer());
    case MetadataKind::kFloat: return value.as_float();
    case MetadataKind::kTimestampMillis: return static_cast<double>(value.as_timestamp_millis());
    case MetadataKind::kString:
    // String and Boolean yield nothing, so a range never reads true as 1.
    case MetadataKind::kBoolean: break;
  }
  return std::nullopt;
}

namespace {

// One evaluator for both forms of a chunk's metadata.
template <typename Metadata>
Result<bool> evaluate(const Filter& filter, const Metadata& metadata) {
  struct Visitor {
    const Metadata& metadata;
    Result<bool> operator()(const Filter::Eq& f) const {
      const std::optional<MetadataValueView> stored = find_field(metadata, f.field);
      // An absent field never counts as equal, which makes Eq and Ne exact complements of each
      // other.
      return stored && metadata_values_equal(*stored, f.value);
    }
    Result<bool> operator()(const Filter::Ne& f) const {
      const std::optional<MetadataValueView> stored = find_field(metadata, f.field);
      return !stored || !metadata_values_equal(*stored, f.value);
    }
    Result<bool> operator()(const Filter::In& f) const {
      const std::optional<MetadataValueView> stored = find_field(metadata, f.field);
      if (!stored) return false;
      // The scan stops at the first equal element.
      for (const MetadataValue& value : f.values) {
        if (metadata_values_equal(*stored, value)) return true;
      }
      return false;
    }
    Result<bool> operator()(const Filter::Range& f) const {
      const std::optional<MetadataValueView> stored = find_field(metadata, f.field);
      // A missing field fails the range before any bound is converted, so a String bound raises no
      // error for chunks that lack the field.
      if (!stored) return false;
      return range_matches(f, *stored);
    }
    // Presence alone counts, whatever the kind of the value.
    Result<bool> operator()(const Filter::Exists& f) const { return find_field(metadata, f.field).has_value(); }
    Result<bool> operator()(const Filter::And& f) const {
      for (const Filter& child : f.children) {
        // An error from any child aborts the whole evaluation rather than counting as a non-match.
        LF_ASSIGN_OR_RETURN(const bool matched, evaluate(child, metadata));
        if (!matched) return false;
      }
      return true;
    }
    Result<bool> operator()(const Filter::Or& f) const {
      for (const Filter& child : f.children) {
        LF_ASSIGN_OR_RETURN(const bool matched, evaluate(child, metadata));
        // Children after the first match are not evaluated, so an invalid range placed after it
        // raises no error.
        if (matched) return true;
      }
      return false;
    }
  };
  // The visitor holds a reference to the metadata, valid for the duration of this call.
  return std::visit(Visitor{metadata}, filter.node);
}

}  // namespace

Result<bool> Filter::matches(const CompactMetadata& metadata) const { return evaluate(*this, metadata); }
Result<bool> Filter::matches(const MetadataMap& metadata) const { return evaluate(*this, metadata); }

}  // namespace lanternfolio
