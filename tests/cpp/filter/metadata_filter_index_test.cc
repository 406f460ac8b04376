/*
 * Tests MetadataFilterIndex, which is given chunk offsets with their metadata and answers
 * candidate_set(filter) with an error, with nullopt when the filter cannot be planned from its
 * keys, or with the sorted offsets of live chunks. A five-chunk fixture pins each filter kind by
 * hand, along with the byte estimate before and after removals. Randomized rounds and a dense run
 * compare every answer with Reference, a brute-force reading of the same set rules over the live
 * chunks. A many-key range test checks wide and narrow ranges. Removal is always given the
 * metadata the offset was inserted with.
 */
#include "core/filter/metadata_filter_index.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace lanternfolio {
namespace {

using V = MetadataValue;
using Offsets = std::vector<std::size_t>;
using Answer = Result<std::optional<Offsets>>;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Short builders for Integer and String values keep the tables narrow.
V i(std::int64_t v) { return V(v); }
V s(const char* v) { return V(std::string(v)); }

// some() wraps a planned list of offsets; none() is the nullopt answer for a filter the index
// cannot plan.
Answer some(Offsets offsets) { return std::optional<Offsets>(std::move(offsets)); }
Answer none() { return std::optional<Offsets>(); }

// Five chunks whose answers can be worked out by hand.
class MetadataFilterIndexTest : public ::testing::Test {
 protected:
  // Field n holds Integer 1, Float 1.0 and Timestamp 1 in chunks 0 to 2, which share a number but
  // not a key. score holds 0.5, -0.0, +inf and 0.0. Chunk 3 has no kind, and only chunks 2 and 4
  // have flag.
  void SetUp() override {
    chunks_ = {
        {{"kind", s("a")}, {"n", i(1)}, {"score", V(0.5)}},
        {{"kind", s("b")}, {"n", V(1.0)}, {"score", V(-0.0)}},
        {{"kind", s("a")}, {"n", V(TimestampMillis{1})}, {"flag", V(true)}},
        {{"n", i(7)}, {"score", V(kInf)}},
        {{"kind", s("c")}, {"score", V(0.0)}, {"flag", V(false)}},
    };
    // Offsets are positions in chunks_, so expected answers are vector indices.
    for (std::size_t offset = 0; offset < chunks_.size(); ++offset) index_.insert(offset, chunks_[offset]);
  }

  std::vector<MetadataMap> chunks_;
  MetadataFilterIndex index_;
};

// Eq and In look up exact (variant, value) keys, with -0.0 folded into 0.0 and non-finite floats
// unkeyed. Ne is every live chunk minus the Eq matches, so chunks lacking the field count. Range
// numbers its bounds and gives nullopt for a non-finite one. And intersects only its plannable
// children, starting from all live chunks. Or gives nullopt if any child is unplannable.
TEST_F(MetadataFilterIndexTest, PlansEachVariant) {
  struct Case {
    const char* name;
    Filter filter;
    Answer expected;
  };
  const Filter eq_a = Filter::eq("kind", s("a"));
  // A -inf lower bound is unplannable, so this filter gives nullopt alone and is skipped inside
  // And.
  const Filter infinite_range = Filter::range("n", V(-kInf), std::nullopt);
  const Case cases[] = {
      {"eq", Filter::eq("kind", s("a")), some({0, 2})},
      {"eq keys per variant", Filter::eq("n", i(1)), some({0})},
      {"eq float key", Filter::eq("n", V(1.0)), some({1})},
      {"eq timestamp key", Filter::eq("n", V(TimestampMillis{1})), some({2})},
      {"eq zero folds", Filter::eq("score", V(0.0)), some({1, 4})},
      {"eq infinite float not indexed", Filter::eq("score", V(kInf)), some({})},
      {"eq unknown field", Filter::eq("missing", i(1)), some({})},
      {"ne includes chunks without the field", Filter::ne("kind", s("a")), some({1, 3, 4})},
      {"in union", Filter::in("kind", {s("c"), s("a"), s("a")}), some({0, 2, 4})},
      {"in empty", Filter::in("kind", {}), some({})},
      {"exists", Filter::exists("flag"), some({2, 4})},
      {"exists unknown", Filter::exists("missing"), some({})},
      {"range across numeric variants", Filter::range("n", i(1), V(1.0)), some({0, 1, 2})},
      {"range open upper", Filter::range("n", V(1.5), std::nullopt), some({3})},
      {"range zero bounds", Filter::range("score", V(-0.0), V(0.0)), some({1, 4})},
      {"range reversed", Filter::range("n", i(5), i(1)), some({})},
      {"range unknown field", Filter::range("missing", i(0), i(9)), some({})},
      {"range infinite bound", infinite_range, none()},
      {"range nan bound", Filter::range("n", std::nullopt, V(kNaN)), none()},
      {"and no children", Filter::all_of({}), some({0, 1, 2, 3, 4})},
      {"and intersects", Filter::all_of({eq_a, Filter::exists("flag")}), some({2})},
      {"and ignores unplannable child", Filter::all_of({infinite_range, eq_a}), some({0, 2})},
      {"and of only unplannable", Filter::all_of({infinite_range}), some({0, 1, 2, 3, 4})},
      {"or no children", Filter::any_of({}), some({})},
      {"or unites", Filter::any_of({Filter::eq("kind", s("c")), eq_a, Filter::exists("flag")}), some({0, 2, 4})},
      {"or with unplannable child", Filter::any_of({eq_a, infinite_range}), none()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_.candidate_set(c.filter), c.expected) << c.name;
  }
}

// Unlike Filter::matches, which fails only once a stored number meets the bound, the index rejects
// a non-numeric bound at once, even for a field no chunk holds.
TEST_F(MetadataFilterIndexTest, NonNumericRangeBoundFailsEvenWithoutTheField) {
  const Answer expected = std::unexpected(LanternFolioError::invalid_range_filter("missing"));
  EXPECT_EQ(index_.candidate_set(Filter::range("missing", s("a"), std::nullopt)), expected);
  EXPECT_EQ(index_.candidate_set(Filter::range("missing", std::nullopt, V(false))), expected);
  // Reversed or infinite bounds do not hide a bad bound: conversion comes first.
  EXPECT_EQ(index_.candidate_set(Filter::range("missing", V(kInf), s("a"))), expected);
  // Errors surface from inside And and Or in child order, before any unplannable child decides.
  const Filter bad_n = Filter::range("n", V(true), std::nullopt);
  const Filter bad_m = Filter::range("missing", s("x"), std::nullopt);
  // The first child's +inf bound is unplannable, not an error, so And moves on, and bad_m, which
  // comes before bad_n, gives the error.
  EXPECT_EQ(index_.candidate_set(Filter::all_of({Filter::range("n", V(kInf), std::nullopt), bad_m, bad_n})),
            expected);
  // exists(n) plans; Or then meets bad_n first.
  EXPECT_EQ(index_.candidate_set(Filter::any_of({Filter::exists("n"), bad_n, bad_m})),
            Answer(std::unexpected(LanternFolioError::invalid_range_filter("n"))));
  // An unplannable child does not end the Or: the children after it are still planned.
  EXPECT_EQ(index_.candidate_set(Filter::any_of({Filter::range("n", V(kInf), std::nullopt), Filter::exists("n"), bad_m})),
            expected);
  // With no bad child, the unplannable first child makes the whole Or nullopt.
  EXPECT_EQ(index_.candidate_set(Filter::any_of({Filter::range("n", V(kInf), std::nullopt), Filter::exists("n")})),
            Answer(std::nullopt));
}

// The estimate as the text counts it, recomputed from scratch.
std::size_t expected_estimate(const std::map<std::size_t, MetadataMap>& live, const std::set<std::string>& fields) {
  std::size_t total = 8 * live.size();
  for (const std::string& field : fields) {
    total += field.size();
    // Value keys are told apart by variant index as well as rendered form, so Integer 1 and
    // Timestamp 1 stay distinct.
    std::map<std::pair<std::size_t, std::string>, std::size_t> values;  // (kind, rendered key) -> count
    std::map<std::int64_t, std::size_t> numbers;
    for (const auto& [offset, metadata] : live) {
      auto it = metadata.find(field);
      if (it == metadata.end()) continue;
      total += 8;
      const V& value = it->second;
      std::string key;
      std::size_t key_size = 8;
      switch (metadata_kind(value)) {
        case MetadataKind::kString: key = std::get<std::string>(value); key_size = key.size(); break;
        case MetadataKind::kBoolean: key = std::get<bool>(value) ? "1" : "0"; key_size = 1; break;
        case MetadataKind::kInteger: key = std::to_string(std::get<std::int64_t>(value)); break;
        case MetadataKind::kTimestampMillis: key = std::to_string(std::get<TimestampMillis>(value).millis); break;
        case MetadataKind::kFloat: {
          const double d = std::get<double>(value);
          // -0.0 renders as 0.0, so both zeros share one key; non-finite floats get no key at all
          // (see has_key).
          key = std::isfinite(d) ? std::to_string(d == 0 ? 0.0 : d) : "";
          break;
        }
      }
      const bool has_key = metadata_kind(value) != MetadataKind::kFloat || std::isfinite(std::get<double>(value));
      // The postfix ++ returns zero only for the key's first member, so its size is paid once.
      if (has_key && values[{value.index(), key}]++ == 0) total += key_size;
      if (has_key) total += 8;
      if (auto number = metadata_number(value); number && std::isfinite(*number)) {
        // Numbers are keyed by the bits of the double after folding -0.0 to 0.0, so equal numbers
        // from any numeric variant share one key; NaN and infinities were filtered out by
        // isfinite.
        const double folded = *number == 0 ? 0.0 : *number;
        if (numbers[std::bit_cast<std::int64_t>(folded)]++ == 0) total += 8;
        total += 8;
      }
    }
  }
  return total;
}

TEST_F(MetadataFilterIndexTest, TombstonedChunksLeaveEveryAnswerAndTheEstimate) {
  std::map<std::size_t, MetadataMap> live;
  for (std::size_t offset = 0; offset < chunks_.size(); ++offset) live[offset] = chunks_[offset];
  const std::set<std::string> fields = {"flag", "kind", "n", "score"};
  // The helper and the hand count must both agree with the index before any removal.
  EXPECT_EQ(index_.estimated_payload_bytes(), expected_estimate(live, fields));
  // offsets 5*8; flag 4+16+(1+8)*2; kind 4+32+(1+16)+(1+8)*2; n 1+32+16*4+(8+24)+(8+8);
  // score 5+32+16+(8+16)+(8+8)+(8+16), the infinite score having no value or number key.
  EXPECT_EQ(index_.estimated_payload_bytes(), std::size_t{40 + 38 + 71 + 145 + 117});

  // Removing chunks 2 and 4 leaves flag with no members and drops chunk 4's zero score.
  for (std::size_t offset : {2u, 4u}) {
    index_.remove(offset, chunks_[offset]);
    live.erase(offset);
  }
  EXPECT_EQ(index_.candidate_set(Filter::exists("flag")), some({}));
  EXPECT_EQ(index_.candidate_set(Filter::ne("kind", s("a"))), some({1, 3}));
  // And with no children now lists only the three live chunks.
  EXPECT_EQ(index_.candidate_set(Filter::all_of({})), some({0, 1, 3}));
  EXPECT_EQ(index_.candidate_set(Filter::range("score", V(-1.0), V(1.0))), some({0, 1}));
  EXPECT_EQ(index_.candidate_set(Filter::range("n", std::nullopt, std::nullopt)), some({0, 1, 3}));
  // "flag" is held by no chunk now, yet its name still counts.
  EXPECT_EQ(index_.estimated_payload_bytes(), expected_estimate(live, fields));
  // Two fewer chunks remove 16 bytes of offsets and their field entries, while flag keeps its
  // 4-byte name.
  EXPECT_EQ(index_.estimated_payload_bytes(), std::size_t{24 + 4 + 38 + 113 + 93});
  // Removing what is not there changes nothing.
  index_.remove(2, chunks_[2]);
  // Offset 9 was never inserted and the field unknown is not indexed; neither may change the
  // estimate.
  index_.remove(9, {{"unknown", i(1)}, {"kind", s("a")}, {"n", i(7)}});
  EXPECT_EQ(index_.estimated_payload_bytes(), expected_estimate(live, fields));
}

// ---- Randomized comparison with a brute-force reading of the set rules over live chunks ----

const V kValuePool[] = {
    s("x"), s("y"), s(""), i(-2), i(0), i(1), i(3), V(-0.0), V(0.0), V(1.0), V(2.5), V(-1.5), V(kInf), V(-kInf),
    V(kNaN), V(true), V(false), V(TimestampMillis{0}), V(TimestampMillis{1}), V(TimestampMillis{3})};
// Four field names keep collisions between random chunks and filters frequent; the value pool
// spans every variant, both zeros, both infinities, NaN and an empty String.
const char* const kFields[] = {"a", "b", "c", "d"};

// Only non-float values and finite floats get a value key.
bool indexable(const V& v) { return metadata_kind(v) != MetadataKind::kFloat || std::isfinite(std::get<double>(v)); }
// std::variant equality compares the alternative first, so Integer 0 never equals Float 0.0 and
// NaN never equals itself; an unkeyed wanted value matches nothing.
bool same_key(const V& stored, const V& wanted) { return indexable(wanted) && stored == wanted; }

// Answers a filter by scanning the live chunks, in the same Result shape as candidate_set; it
// holds a reference, so the map must outlive it.
struct Reference {
  const std::map<std::size_t, MetadataMap>& live;

  // live is walked in key order, so every output is sorted and unique.
  Offsets where(auto&& keep) const {
    Offsets out;
    for (const auto& [offset, metadata] : live) if (keep(metadata)) out.push_back(offset);
    return out;
  }
  Offsets equals(const std::string& field, const V& value) const {
    return where([&](const MetadataMap& m) { auto it = m.find(field); return it != m.end() && same_key(it->second, value); });
  }
  Answer plan(const Filter& filter) const {
    if (auto* f = std::get_if<Filter::Eq>(&filter.node)) return some(equals(f->field, f->value));
    // Ne keeps every live chunk outside the sorted Eq answer, including chunks missing the field
    // or holding another variant.
    if (auto* f = std::get_if<Filter::Ne>(&filter.node)) {
      const Offsets eq = equals(f->field, f->value);
      Offsets out;
      for (const auto& [offset, metadata] : live) {
        if (!std::binary_search(eq.begin(), eq.end(), offset)) out.push_back(offset);
      }
      return some(std::move(out));
    }
    if (auto* f = std::get_if<Filter::In>(&filter.node)) {
      return some(where([&](const MetadataMap& m) {
        auto it = m.find(f->field);
        if (it == m.end()) return false;
        for (const V& v : f->values) if (same_key(it->second, v)) return true;
        return false;
      }));
    }
    if (auto* f = std::get_if<Filter::Exists>(&filter.node)) {
      return some(where([&](const MetadataMap& m) { return m.count(f->field) == 1; }));
    }
    if (auto* f = std::get_if<Filter::Range>(&filter.node)) {
      std::optional<double> lo, hi;
      // Each bound is converted before anything else, so a String or Boolean bound errors even
      // when no chunk has the field.
      if (f->lower && !(lo = metadata_number(*f->lower))) return std::unexpected(LanternFolioError::invalid_range_filter(f->field));
      if (f->upper && !(hi = metadata_number(*f->upper))) return std::unexpected(LanternFolioError::invalid_range_filter(f->field));
      // A non-finite bound, NaN included, makes the range unplannable.
      if ((lo && !std::isfinite(*lo)) || (hi && !std::isfinite(*hi))) return none();
      return some(where([&](const MetadataMap& m) {
        auto it = m.find(f->field);
        if (it == m.end()) return false;
        auto number = metadata_number(it->second);
        // Non-finite stored numbers never qualify, since they have no number key.
        return number && std::isfinite(*number) && (!lo || *lo <= *number) && (!hi || *number <= *hi);
      }));
    }
    // And returns the first child error, skips unplannable children and intersects the rest in
    // order; with no planned child the answer is every live chunk.
    if (auto* f = std::get_if<Filter::And>(&filter.node)) {
      std::optional<std::set<std::size_t>> result;
      for (const Filter& child : f->children) {
        Answer answer = plan(child);
        if (!answer) return answer;
        if (!*answer) continue;
        std::set<std::size_t> next;
        for (std::size_t o : **answer) if (!result || result->count(o)) next.insert(o);
        result = std::move(next);
      }
      if (!result) return some(where([](const MetadataMap&) { return true; }));
      return some(Offsets(result->begin(), result->end()));
    }
    // Or unites child answers in a std::set, which sorts them and drops duplicates.
    const auto& children = std::get<Filter::Or>(filter.node).children;
    std::set<std::size_t> result;
    for (const Filter& child : children) {
      Answer answer = plan(child);
      if (!answer || !*answer) return answer;
      result.insert((*answer)->begin(), (*answer)->end());
    }
    return some(Offsets(result.begin(), result.end()));
  }
};

// Each field is present with chance 2/3, with a value drawn from the pool.
MetadataMap random_metadata(std::mt19937_64& rng) {
  MetadataMap metadata;
  for (const char* field : kFields) {
    if (rng() % 3 != 0) metadata[field] = kValuePool[rng() % std::size(kValuePool)];
  }
  return metadata;
}

// At depth 0 only the five leaf kinds are drawn; above it draws of 5, 6 and 7 give And or Or with
// up to three children one level shallower. In may get an empty list.
Filter random_filter(std::mt19937_64& rng, int depth) {
  const std::string field = kFields[rng() % std::size(kFields)];
  auto value = [&] { return kValuePool[rng() % std::size(kValuePool)]; };
  // A bound is absent a quarter of the time; otherwise usually an Integer in -3..3 or a Float in
  // -3..3 by steps of 0.5, and sometimes any pool value, which may be non-numeric (an error) or
  // non-finite (unplannable).
  auto bound = [&]() -> std::optional<V> {
    if (rng() % 4 == 0) return std::nullopt;
    // Mostly numeric bounds so that ranges usually plan; sometimes anything from the pool.
    if (rng() % 6 != 0) return rng() % 2 ? i(static_cast<std::int64_t>(rng() % 7) - 3) : V((static_cast<double>(rng() % 13) - 6) / 2);
    return value();
  };
  switch (rng() % (depth > 0 ? 8 : 5)) {
    case 0: return Filter::eq(field, value());
    case 1: return Filter::ne(field, value());
    case 2: {
      std::vector<V> values(rng() % 4);
      for (V& v : values) v = value();
      return Filter::in(field, std::move(values));
    }
    case 3: return Filter::range(field, bound(), bound());
    case 4: return Filter::exists(field);
    default: {
      std::vector<Filter> children(rng() % 4);
      for (Filter& child : children) child = random_filter(rng, depth - 1);
      return rng() % 2 ? Filter::all_of(std::move(children)) : Filter::any_of(std::move(children));
    }
  }
}

// True when any field holds a non-finite float, which has no key in the index.
bool has_non_finite(const MetadataMap& metadata) {
  for (const auto& [name, value] : metadata) if (!indexable(value)) return true;
  return false;
}

// Each round applies random inserts and removals, then checks size, the estimate, and 60 random
// filters against Reference; a planned answer must also hold every live chunk that Filter::matches
// accepts.
TEST(MetadataFilterIndexProperty, PlansEqualTheSetRulesAndCoverEveryMatch) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 60; ++round) {
    MetadataFilterIndex index;
    std::map<std::size_t, MetadataMap> live;
    std::map<std::size_t, MetadataMap> retired;
    std::set<std::string> fields;
    std::size_t next_offset = static_cast<std::size_t>(rng() % 70000);  // sometimes across a block edge
    const int operations = 20 + static_cast<int>(rng() % 150);
    for (int op = 0; op < operations; ++op) {
      const auto pick = rng() % 10;
      // Inserts are about 60% of operations, and the only choice while nothing is live.
      if (pick < 6 || live.empty()) {
        MetadataMap metadata = random_metadata(rng);
        for (const auto& [name, value] : metadata) fields.insert(name);
        // Usually the next offset; sometimes a retired one comes back with new metadata.
        std::size_t offset = next_offset++;
        // With pick 0 a retired offset comes back with fresh random metadata, so old keys left by
        // the earlier removal would show up as wrong answers.
        if (pick == 0 && !retired.empty()) {
          offset = retired.begin()->first;
          retired.erase(retired.begin());
        }
        index.insert(offset, metadata);
        live[offset] = std::move(metadata);
      } else {
        auto it = live.begin();
        std::advance(it, static_cast<long>(rng() % live.size()));
        index.remove(it->first, it->second);
        // Retired chunks are kept only as a pool of offsets to reuse.
        retired.insert(*it);
        live.erase(it);
      }
    }
    ASSERT_EQ(index.size(), live.size());
    // fields keeps names of removed chunks too, since a name still counts once no chunk holds it.
    ASSERT_EQ(index.estimated_payload_bytes(), expected_estimate(live, fields)) << "round " << round;
    const Reference reference{live};
    for (int q = 0; q < 60; ++q) {
      const Filter filter = random_filter(rng, 3);
      const Answer answer = index.candidate_set(filter);
      ASSERT_EQ(answer, reference.plan(filter)) << "round " << round << " query " << q;
      if (!answer || !*answer) continue;
      for (const auto& [offset, metadata] : live) {
        auto matched = filter.matches(metadata);
        // Chunks holding a non-finite value are skipped: matches() can accept them through that
        // value, as a range accepts a NaN, yet the index has no key for it.
        if (!matched || !*matched || has_non_finite(metadata)) continue;
        EXPECT_TRUE(std::binary_search((*answer)->begin(), (*answer)->end(), offset))
            << "round " << round << " query " << q << " offset " << offset;
      }
    }
  }
}

}  // namespace
}  // namespace lanternfolio

namespace lanternfolio {
namespace {

// Enough chunks that postings turn into bitmaps, with a third tombstoned at random, so the
// dense paths (bitmap blocks, block-wise difference, bitmap unions) are compared as well.
TEST(MetadataFilterIndexProperty, DenseIndexAgreesWithTheSetRules) {
  // Field a is on every chunk with five Integer values, b is on about three quarters with Floats
  // from -100 to 399.75 by steps of 0.25, and c is on a third as "x" or a Boolean, so many keys
  // cover large shares of 150,000 offsets.
  std::mt19937_64 rng(99);
  MetadataFilterIndex index;
  std::map<std::size_t, MetadataMap> live;
  std::set<std::string> fields;
  for (std::size_t offset = 0; offset < 150000; ++offset) {
    MetadataMap metadata;
    metadata["a"] = i(static_cast<std::int64_t>(rng() % 5));
    if (rng() % 4 != 0) metadata["b"] = V(static_cast<double>(rng() % 2000) / 4 - 100);
    if (rng() % 3 == 0) metadata["c"] = rng() % 2 ? s("x") : V(rng() % 2 == 0);
    for (const auto& [name, value] : metadata) fields.insert(name);
    index.insert(offset, metadata);
    live[offset] = std::move(metadata);
  }
  // About a third of the chunks are removed, spread over all offsets.
  for (auto it = live.begin(); it != live.end();) {
    if (rng() % 3 == 0) {
      index.remove(it->first, it->second);
      it = live.erase(it);
    } else {
      ++it;
    }
  }
  ASSERT_EQ(index.estimated_payload_bytes(), expected_estimate(live, fields));
  const Reference reference{live};
  // Ne, In, wide ranges and mixed And/Or make difference and union run over many members.
  const Filter filters[] = {
      Filter::ne("a", i(2)),
      Filter::ne("c", V(true)),
      Filter::in("a", {i(4), i(1), i(1)}),
      Filter::range("b", V(-50.0), V(250.0)),
      Filter::range("b", i(0), std::nullopt),
      Filter::all_of({Filter::eq("a", i(3)), Filter::exists("c"), Filter::range("b", std::nullopt, i(10))}),
      Filter::any_of({Filter::eq("c", s("x")), Filter::range("b", i(300), i(400)), Filter::eq("a", i(0))}),
      Filter::all_of({Filter::ne("a", i(0)), Filter::in("c", {V(false), s("x")})}),
  };
  for (const Filter& filter : filters) {
    EXPECT_EQ(index.candidate_set(filter), reference.plan(filter));
  }
}

}  // namespace
}  // namespace lanternfolio

namespace lanternfolio {
namespace {

// A range is planned from whichever side has fewer distinct keys: the keys inside the bounds,
// or the field's numeric members minus the keys outside. Members with a String, Boolean or
// non-finite value (some removed again) must never enter the second form.
TEST(MetadataFilterIndexRange, WideAndNarrowRangesOverManyKeysEqualTheMatches) {
  // Field t gets one numeric key per chunk across 3000 offsets, overridden by residue with
  // Strings, Booleans, infinities, NaNs and half-step Floats; the later assignments win where
  // several rules hit.
  MetadataFilterIndex index;
  std::map<std::size_t, MetadataMap> live;
  for (std::size_t offset = 0; offset < 3000; ++offset) {
    V value = i(static_cast<std::int64_t>(offset));  // one key per chunk, like a timestamp
    if (offset % 7 == 3) value = s("text");
    if (offset % 11 == 5) value = V(offset % 2 == 0);
    if (offset % 13 == 6) value = V(offset % 2 == 0 ? kInf : kNaN);
    if (offset % 17 == 8) value = V(static_cast<double>(offset) + 0.5);
    live[offset] = {{"t", value}};
    index.insert(offset, live[offset]);
  }
  // Every fifth offset is removed, taking some of the non-numeric members with it.
  for (std::size_t offset = 0; offset < 3000; offset += 5) {
    index.remove(offset, live[offset]);
    live.erase(offset);
  }
  // Past 1024 keys the field keeps a key per offset as well: offsets that come back with another
  // value, numeric or not, and new offsets beyond the old end must read their new value there.
  for (std::size_t offset = 0; offset < 3400; offset += offset < 3000 ? 10 : 1) {
    const V value = offset % 20 == 0 ? s("back") : offset % 30 == 10 ? V(-0.0) : i(static_cast<std::int64_t>(5999 - offset));
    live[offset] = {{"t", value}};
    index.insert(offset, live[offset]);
  }
  // Bounds include both zeros, a half step, values near and beyond the end of the key range, and
  // absence; the double loop tries every ordered and reversed pair.
  const std::optional<V> bounds[] = {std::nullopt, i(-1), V(-0.0), i(0), i(1), i(150), V(1499.5), i(2850), i(2999), i(5000)};
  for (const auto& lower : bounds) {
    for (const auto& upper : bounds) {
      const Filter filter = Filter::range("t", lower, upper);
      Offsets expected;
      for (const auto& [offset, metadata] : live) {
        // Expected offsets are those matches() accepts with a finite stored number; every bound is
        // numeric, so value() never meets an error, and the NaN values matches() accepts are
        // dropped here.
        if (filter.matches(metadata).value() && std::isfinite(*metadata_number(metadata.at("t")))) {
          expected.push_back(offset);
        }
      }
      EXPECT_EQ(index.candidate_set(filter), some(expected))
          << (lower ? *metadata_number(*lower) : -1e300) << " .. " << (upper ? *metadata_number(*upper) : 1e300);
    }
  }
}

}  // namespace
}  // namespace lanternfolio
