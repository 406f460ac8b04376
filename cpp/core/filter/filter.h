// Filter: the tree form of a `where` restriction on chunk metadata. Seven variants; each owns
// its field name, values and children, so a Filter is a plain value built per query.
// `matches` evaluates the tree against one chunk's metadata; only a range with a String or
// Boolean bound can fail. Immutable once built; safe to evaluate from several threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/compact_metadata.h"
#include "core/base/error.h"
#include "core/base/metadata.h"

namespace lanternfolio {

struct Filter {
  // The stored value has the same variant as `value` and is equal to it.
  struct Eq {
    std::string field;
    MetadataValue value;
  };
  // The field is absent, or its variant or value differs.
  struct Ne {
    std::string field;
    MetadataValue value;
  };
  // Some element has the stored value's variant and equals it; an empty list matches nothing.
  struct In {
    std::string field;
    std::vector<MetadataValue> values;
  };
  // Numeric, inclusive on both ends, compared as doubles across Integer, Float and
  // TimestampMillis. A missing bound leaves that side open.
  struct Range {
    std::string field;
    std::optional<MetadataValue> lower;
    std::optional<MetadataValue> upper;
  };
  struct Exists {
    std::string field;
  };
  // Children in order, short-circuiting; no children is true.
  struct And {
    std::vector<Filter> children;
  };
  // Children in order, short-circuiting; no children is false.
  struct Or {
    std::vector<Filter> children;
  };

  using Node = std::variant<Eq, Ne, In, Range, Exists, And, Or>;
  Node node;

  static Filter eq(std::string field, MetadataValue value) { return {Eq{std::move(field), std::move(value)}}; }
  static Filter ne(std::string field, MetadataValue value) { return {Ne{std::move(field), std::move(value)}}; }
  static Filter in(std::string field, std::vector<MetadataValue> values) {
    return {In{std::move(field), std::move(values)}};
  }
  static Filter range(std::string field, std::optional<MetadataValue> lower, std::optional<MetadataValue> upper) {
    return {Range{std::move(field), std::move(lower), std::move(upper)}};
  }
  static Filter exists(std::string field) { return {Exists{std::move(field)}}; }
  static Filter all_of(std::vector<Filter> children) { return {And{std::move(children)}}; }
  static Filter any_of(std::vector<Filter> children) { return {Or{std::move(children)}}; }

  // True when the chunk metadata satisfies the tree. Fails with InvalidRangeFilter (naming the
  // range's field) when a range compares a numeric stored value with a String or Boolean bound.
  [[nodiscard]] Result<bool> matches(const CompactMetadata& metadata) const;
  [[nodiscard]] Result<bool> matches(const MetadataMap& metadata) const;
};

// Equality within one variant only: String by bytes, Integer and TimestampMillis as integers,
// Boolean by truth value, Float by IEEE equality (NaN never equal, -0.0 == +0.0).
bool metadata_values_equal(MetadataValueView a, MetadataValueView b);

// Integer and TimestampMillis as the nearest double, Float as is; nothing for String/Boolean.
std::optional<double> metadata_number(MetadataValueView value);

}  // namespace lanternfolio
