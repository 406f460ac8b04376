/*
 * Checks Filter::matches on single chunks. A table of cases pins the equality, membership,
 * existence, range and And/Or rules across the metadata variants. Two further tests pin when a
 * non-numeric range bound becomes an error and how And/Or stop early. Every result is also taken
 * from the CompactMetadata block built from the same map, and both must agree, down to which error
 * comes first.
 */
#include "core/filter/filter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lanternfolio {
namespace {

using V = MetadataValue;
constexpr double kInf = std::numeric_limits<double>::infinity();
// A quiet NaN never compares equal to itself, so Eq on it fails and Ne succeeds even against the
// same stored NaN.
const double kNaN = std::nan("");

// Builds a MetadataMap from brace-listed field/value pairs so each table row can write its chunk
// inline; an empty list gives a chunk with no fields.
MetadataMap chunk(std::initializer_list<std::pair<const std::string, MetadataValue>> entries) {
  return MetadataMap(entries);
}

// Searches evaluate a chunk's stored block; it must answer as the map does.
bool matches(const Filter& filter, const MetadataMap& metadata) {
  auto result = filter.matches(metadata);
  // The stored-block path must return the same Result, value or error, as the map path before the
  // map result is used.
  EXPECT_EQ(filter.matches(CompactMetadata::from_map(metadata)), result);
  // Table cases must never error; gtest evaluates the streamed message, and so error(), only when
  // the expectation fails.
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  // An error, already reported above, reads as no match so the table comparison still runs.
  return result.value_or(false);
}

// A label printed on failure, the filter, the chunk it runs against, and the expected answer.
struct MatchCase {
  const char* name;
  Filter filter;
  MetadataMap metadata;
  bool expected;
};

// Eq, Ne and In compare variant and value together, so Integer 1 never equals Float 1.0, Boolean
// true or a TimestampMillis. Range instead turns Integer, Float and Timestamp values into one
// number, so an Integer bound accepts a Float or Timestamp value.
TEST(FilterMatches, VariantsAndCrossVariantRules) {
  // Worked example for the 2^53 row: the bound 2^53+1 has no exact double and rounds to 2^53,
  // which equals the stored value, so the lower bound holds. The reversed range has no value
  // between its bounds and matches nothing.
  const MatchCase cases[] = {
      {"eq same integer", Filter::eq("n", V(std::int64_t{1})), chunk({{"n", V(std::int64_t{1})}}), true},
      {"eq int vs float", Filter::eq("n", V(std::int64_t{1})), chunk({{"n", V(1.0)}}), false},
      {"eq int vs bool", Filter::eq("n", V(std::int64_t{1})), chunk({{"n", V(true)}}), false},
      {"eq int vs timestamp", Filter::eq("n", V(std::int64_t{5})), chunk({{"n", V(TimestampMillis{5})}}), false},
      {"eq timestamp", Filter::eq("n", V(TimestampMillis{5})), chunk({{"n", V(TimestampMillis{5})}}), true},
      {"eq string bytes", Filter::eq("s", V(std::string("a"))), chunk({{"s", V(std::string("a"))}}), true},
      {"eq string case", Filter::eq("s", V(std::string("a"))), chunk({{"s", V(std::string("A"))}}), false},
      {"eq neg zero", Filter::eq("f", V(-0.0)), chunk({{"f", V(0.0)}}), true},
      {"eq nan", Filter::eq("f", V(kNaN)), chunk({{"f", V(kNaN)}}), false},
      {"eq absent", Filter::eq("x", V(std::int64_t{1})), chunk({{"n", V(std::int64_t{1})}}), false},
      {"eq field name exact", Filter::eq("N", V(std::int64_t{1})), chunk({{"n", V(std::int64_t{1})}}), false},
      {"ne absent", Filter::ne("x", V(std::int64_t{1})), chunk({}), true},
      {"ne other variant", Filter::ne("n", V(std::int64_t{1})), chunk({{"n", V(1.0)}}), true},
      {"ne equal", Filter::ne("n", V(std::int64_t{1})), chunk({{"n", V(std::int64_t{1})}}), false},
      {"ne nan", Filter::ne("f", V(kNaN)), chunk({{"f", V(kNaN)}}), true},
      {"in hit", Filter::in("n", {V(std::int64_t{2}), V(std::int64_t{1})}), chunk({{"n", V(std::int64_t{1})}}), true},
      {"in variant", Filter::in("n", {V(1.0), V(true)}), chunk({{"n", V(std::int64_t{1})}}), false},
      {"in empty", Filter::in("n", {}), chunk({{"n", V(std::int64_t{1})}}), false},
      {"in absent", Filter::in("x", {V(std::int64_t{1})}), chunk({}), false},
      {"exists any value", Filter::exists("b"), chunk({{"b", V(false)}}), true},
      {"exists absent", Filter::exists("b"), chunk({}), false},
      {"range int bounds on float", Filter::range("v", V(std::int64_t{1}), std::nullopt), chunk({{"v", V(1.0)}}), true},
      {"range int bounds on timestamp", Filter::range("v", V(std::int64_t{0}), V(std::int64_t{10})),
       chunk({{"v", V(TimestampMillis{5})}}), true},
      {"range inclusive upper", Filter::range("v", std::nullopt, V(2.5)), chunk({{"v", V(2.5)}}), true},
      {"range below", Filter::range("v", V(std::int64_t{3}), V(std::int64_t{4})), chunk({{"v", V(std::int64_t{2})}}), false},
      {"range above", Filter::range("v", V(std::int64_t{3}), V(std::int64_t{4})), chunk({{"v", V(std::int64_t{5})}}), false},
      {"range reversed", Filter::range("v", V(std::int64_t{5}), V(std::int64_t{1})), chunk({{"v", V(std::int64_t{3})}}), false},
      {"range string value", Filter::range("v", V(std::int64_t{0}), std::nullopt), chunk({{"v", V(std::string("5"))}}), false},
      {"range bool value", Filter::range("v", V(std::int64_t{0}), std::nullopt), chunk({{"v", V(true)}}), false},
      {"range absent", Filter::range("v", V(std::string("a")), std::nullopt), chunk({}), false},
      {"range nan value", Filter::range("v", V(std::int64_t{0}), V(std::int64_t{1})), chunk({{"v", V(kNaN)}}), true},
      {"range nan bound", Filter::range("v", V(kNaN), V(kNaN)), chunk({{"v", V(std::int64_t{7})}}), true},
      {"range infinite value", Filter::range("v", V(std::int64_t{0}), std::nullopt), chunk({{"v", V(kInf)}}), true},
      {"range beyond 2^53 rounds", Filter::range("v", V(std::int64_t{9007199254740993}), std::nullopt),
       chunk({{"v", V(std::int64_t{9007199254740992})}}), true},
      {"range lower fails first",
       // The value is below the lower bound, so the String upper bound is never examined.
       Filter::range("v", V(std::int64_t{10}), V(std::string("z"))), chunk({{"v", V(std::int64_t{1})}}), false},
      {"and empty", Filter::all_of({}), chunk({}), true},
      {"or empty", Filter::any_of({}), chunk({}), false},
      {"and both", Filter::all_of({Filter::exists("a"), Filter::exists("b")}),
       chunk({{"a", V(true)}, {"b", V(true)}}), true},
      {"and one false", Filter::all_of({Filter::exists("a"), Filter::exists("c")}), chunk({{"a", V(true)}}), false},
      {"or one true", Filter::any_of({Filter::exists("c"), Filter::exists("a")}), chunk({{"a", V(true)}}), true},
  };
  // Each row goes through matches(), so it is also checked against the stored block and for
  // errors; the row name tags any failure.
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matches(c.filter, c.metadata), c.expected) << c.name;
  }
}

// A String or Boolean bound is converted only when a stored numeric value is compared with it, so
// whether it errors depends on the chunk.
TEST(FilterMatches, NonNumericBoundFailsOnlyWhenExamined) {
  const MetadataMap numeric = chunk({{"v", V(std::int64_t{3})}});
  const MetadataMap text = chunk({{"v", V(std::string("3"))}});
  for (const V& bad : {V(std::string("1")), V(true)}) {
    auto lower = Filter::range("v", bad, std::nullopt).matches(numeric);
    ASSERT_FALSE(lower.has_value());
    // The error names the field, and its text is fixed.
    EXPECT_EQ(lower.error(), LanternFolioError::invalid_range_filter("v"));
    EXPECT_EQ(lower.error().to_string(), "invalid range filter for metadata field 'v'");
    // Here the lower bound 0 passes against 3, so the bad upper bound is reached and fails the
    // same way.
    auto upper = Filter::range("v", V(std::int64_t{0}), bad).matches(numeric);
    ASSERT_FALSE(upper.has_value());
    EXPECT_EQ(upper.error(), LanternFolioError::invalid_range_filter("v"));
    // A non-numeric stored value or an absent field never reaches the bounds.
    EXPECT_EQ(Filter::range("v", bad, bad).matches(text), Result<bool>(false));
    EXPECT_EQ(Filter::range("w", bad, bad).matches(numeric), Result<bool>(false));
  }
}

// And evaluates children left to right and returns false at the first false child. Or returns true
// at the first true child. When neither stops early, the first child error in order is the result.
TEST(FilterMatches, AndOrShortCircuitInOrder) {
  const MetadataMap metadata = chunk({{"v", V(std::int64_t{3})}, {"w", V(std::int64_t{1})}});
  const Filter bad_v = Filter::range("v", V(std::string("a")), std::nullopt);
  const Filter bad_w = Filter::range("w", V(true), std::nullopt);
  // And stops at the first false child, so a later error is not met.
  EXPECT_EQ(Filter::all_of({Filter::exists("x"), bad_v}).matches(metadata), Result<bool>(false));
  // Or stops at the first true child.
  EXPECT_EQ(Filter::any_of({Filter::exists("v"), bad_v}).matches(metadata), Result<bool>(true));
  // Otherwise the first error in child order is returned.
  auto and_error = Filter::all_of({Filter::exists("v"), bad_w, bad_v}).matches(metadata);
  // exists(v) is true, so And goes on to bad_w, whose Boolean bound errors before bad_v is tried.
  ASSERT_FALSE(and_error.has_value());
  EXPECT_EQ(and_error.error(), LanternFolioError::invalid_range_filter("w"));
  // exists(x) is false, so Or goes on and bad_v errors before bad_w.
  auto or_error = Filter::any_of({Filter::exists("x"), bad_v, bad_w}).matches(metadata);
  ASSERT_FALSE(or_error.has_value());
  EXPECT_EQ(or_error.error(), LanternFolioError::invalid_range_filter("v"));
  // The stored block gives the same results and the same first error.
  const CompactMetadata stored = CompactMetadata::from_map(metadata);
  // Each filter is rerun on the stored block and must equal the map result, value or error.
  for (const Filter& filter : {Filter::all_of({Filter::exists("x"), bad_v}), Filter::any_of({Filter::exists("v"), bad_v}),
                               Filter::all_of({Filter::exists("v"), bad_w, bad_v}),
                               Filter::any_of({Filter::exists("x"), bad_v, bad_w})}) {
    EXPECT_EQ(filter.matches(stored), filter.matches(metadata));
  }
}

}  // namespace
}  // namespace lanternfolio
